// The call-trace recorder's signal hooks: on a fatal or terminating signal
// the buffered records are written out with write(2), then the handler that
// was in place before the hook runs with the original signal information
// and context (a virtual machine's own handlers need both), or the signal's
// default action ends the process as it would have without the hook.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/base/trace.h"
#include "core/base/trace_internal.h"

KUVTraceSavedSignal _gPreviousSignals[32];

namespace {

// In the order of installation.
const int kHookedSignals[] = {SIGFPE, SIGILL, SIGBUS, SIGABRT, SIGHUP, SIGINT, SIGQUIT, SIGTERM};

constexpr int kTableSize = static_cast<int>(sizeof _gPreviousSignals / sizeof _gPreviousSignals[0]);

std::atomic<bool> g_keep_foreign{false};

bool IsFunction(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
}

void Hook(int signal, siginfo_t* info, void* context);

bool IsOurHook(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == Hook;
}

// Runs the saved handler as the system would have: with its own mask, and
// with the signal information when it asked for it.
void Chain(int signal, siginfo_t* info, void* context) {
  if (signal <= 0 || signal >= kTableSize || !_gPreviousSignals[signal].hooked) return;
  const struct sigaction& previous = _gPreviousSignals[signal].action;
  if (!(previous.sa_flags & SA_SIGINFO)) {
    if (previous.sa_handler == SIG_IGN) return;
    if (previous.sa_handler == SIG_DFL) {
      // The signal is blocked while its handler runs, so it arrives again
      // under the default action as soon as this handler returns.
      struct sigaction fallback;
      std::memset(&fallback, 0, sizeof fallback);
      fallback.sa_handler = SIG_DFL;
      sigemptyset(&fallback.sa_mask);
      sigaction(signal, &fallback, nullptr);
      raise(signal);
      return;
    }
  }
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &previous.sa_mask, &old_mask);
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) previous.sa_sigaction(signal, info, context);
  } else {
    previous.sa_handler(signal);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

void Handle(int signal, siginfo_t* info, void* context) {
  int saved = errno;
  kuvcore::trace::internal::WriteOutFromSignal();
  Chain(signal, info, context);
  errno = saved;
}

void Hook(int signal, siginfo_t* info, void* context) { Handle(signal, info, context); }

}  // namespace

namespace kuvcore {
namespace trace {
namespace internal {

void InstallHooksLocked() {
  for (int signal : kHookedSignals) {
    KUVTraceSavedSignal& saved = _gPreviousSignals[signal];
    if (saved.hooked) continue;
    // The table entry is filled before the hook can run.
    struct sigaction current;
    if (sigaction(signal, nullptr, &current) != 0) continue;
    if (g_keep_foreign.load(std::memory_order_relaxed) && IsFunction(current)) continue;
    saved.action = current;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    saved.hooked = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    struct sigaction hook;
    std::memset(&hook, 0, sizeof hook);
    hook.sa_sigaction = Hook;
    // Interrupted system calls behave as under the handler being replaced.
    bool function = IsFunction(current);
    hook.sa_flags = SA_SIGINFO | SA_ONSTACK | (function ? (current.sa_flags & SA_RESTART) : SA_RESTART);
    sigemptyset(&hook.sa_mask);
    struct sigaction replaced;
    if (sigaction(signal, &hook, &replaced) != 0) {
      saved.hooked = false;
      continue;
    }
    if (!IsOurHook(replaced)) saved.action = replaced;  // changed meanwhile by another thread
  }
}

}  // namespace internal
}  // namespace trace
}  // namespace kuvcore

void KUVTRACE_SetSignals() {
  kuvcore::MutexLock hold(_gTraceLock);
  kuvcore::trace::internal::InstallHooksLocked();
}

void KUVTRACE_KeepForeignHandlers(bool keep) { g_keep_foreign.store(keep, std::memory_order_relaxed); }

void KUVTRACE_SignalCallback(int signal) {
  // Called directly there is no system information: chain with a minimal one.
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  info.si_signo = signal;
  info.si_code = SI_USER;
  Handle(signal, &info, nullptr);
}

void KUVTRACE_RestoreSignals() {
  int saved_errno = errno;
  kuvcore::MutexLock hold(_gTraceLock);
  for (int signal : kHookedSignals) {
    KUVTraceSavedSignal& saved = _gPreviousSignals[signal];
    if (!saved.hooked) continue;
    struct sigaction current;
    if (sigaction(signal, nullptr, &current) != 0) continue;
    // A handler installed over the hook stays; it may still chain to it.
    if (!IsOurHook(current)) continue;
    if (sigaction(signal, &saved.action, nullptr) == 0) saved.hooked = false;
  }
  errno = saved_errno;
}
