// Signal flushing of the call-trace recorder, in forked children: the
// records reach the file, the process still ends by its signal, and a
// handler that was there before runs with its signal information.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "core/base/trace.h"
#include "trace_decoder.h"

using namespace tracetest;

namespace {

// Child exit codes for failed checks.
enum : int { kChildOk = 0, kReturnedFromSignal = 90, kHandlerNotCalled, kRecordsLate, kBadInfo };

// Shared between the handlers and the code they interrupt, hence volatile. Each forked child works
// on its own copy, so the counts start from 0 in every child and the parent never sees them
// change.
volatile sig_atomic_t g_calls = 0;
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_info_ok = 0;
volatile off_t g_size_at_handler = -1;
const char* g_watched_path = nullptr;

// Notes how large the trace file is while the handler runs, which tells whether the records were
// written before it was called. stat may be used in a signal handler.
void RecordFileSize() {
  struct stat st;
  g_size_at_handler = (g_watched_path && stat(g_watched_path, &st) == 0) ? st.st_size : -1;
}

void PlainHandler(int signal) {
  ++g_calls;
  g_signal = signal;
  RecordFileSize();
}

// Checks that the details sent by sigqueue arrive unchanged through the recorder's hook: the code,
// the value 4242, the sender and a context.
void InfoHandler(int signal, siginfo_t* info, void* context) {
  ++g_calls;
  g_signal = signal;
  g_info_ok = info && info->si_signo == signal && info->si_code == SI_QUEUE &&
              info->si_value.sival_int == 4242 && info->si_pid == getpid() && context != nullptr;
  RecordFileSize();
}

void SetAction(int signal, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(signal, &sa, nullptr);
}

void SetInfoAction(int signal) {
  struct sigaction sa = {};
  sa.sa_sigaction = InfoHandler;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(signal, &sa, nullptr);
}

// Runs body in a child with the recorder in its initial settings and the
// signal hooks of earlier tests taken back; returns the wait status.
int InChild(const std::function<void()>& body) {
  // Output still waiting in stdio buffers would be copied into the child by the fork and could
  // then appear twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Signals such as SIGABRT and SIGFPE would otherwise leave core files behind.
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    KUVTRACE_RestoreSignals();
    body();
    // _exit runs no exit handlers and flushes no stdio buffers, so what the parent finds in the
    // trace file was written by the recorder before this point.
    _exit(kChildOk);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

void OpenIn(const std::string& path, unsigned size = 65536) {
  KUVTRACE_SetTraceFile(Wide(path).c_str(), size);
}

// Numbers run from 0 to n - 1. A record takes at least 32 bytes, 17 of them text, so 300 events
// are more than two buffers of 4096 can hold.
void Events(int n) {
  for (int i = 0; i < n; ++i) KUVTRACE_Event(i, i, L"before the signal");
}

off_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

using TraceSignals = TraceTest;

TEST_F(TraceSignals, RecordsReachTheFileAndTheProcessDiesByTheSignal) {
  struct Case {
    int signal;
    bool by_abort;
  } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGFPE, false},
               {SIGABRT, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    std::string path = Path(("death" + std::to_string(c.signal) + ".trace").c_str());
    int status = InChild([&] {
      // A child inherits the signal actions of its parent, so the default is set explicitly, and
      // before the file is opened, when the hook saves what it replaces.
      SetAction(c.signal, SIG_DFL);
      OpenIn(path);
      Events(3);
      if (c.by_abort) std::abort();
      raise(c.signal);
      // Reached only if the signal did not end the process; the parent then sees a normal exit
      // with this code.
      _exit(kReturnedFromSignal);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    TraceFile f = DecodeFile(path);
    ASSERT_TRUE(f.ok) << f.error;
    // There is no pause record, because the file was never closed: the signal alone brought the
    // buffered records into the file.
    ASSERT_EQ(f.Types(false), "R E E E");
    EXPECT_EQ(f.records.back().event, 2);
  }
}

TEST_F(TraceSignals, ChainsToThePreviousHandler) {
  enum Kind { kIgnored, kPlain, kWithInfo, kDirectCall };
  for (Kind kind : {kIgnored, kPlain, kWithInfo, kDirectCall}) {
    SCOPED_TRACE(kind);
    std::string path = Path(("chain" + std::to_string(kind) + ".trace").c_str());
    int status = InChild([&] {
      g_watched_path = path.c_str();
      if (kind == kIgnored) SetAction(SIGTERM, SIG_IGN);
      if (kind == kPlain || kind == kDirectCall) SetAction(SIGTERM, PlainHandler);
      if (kind == kWithInfo) SetInfoAction(SIGTERM);
      // Opened after the handler is in place, so that the hook finds it and can pass the signal on
      // to it.
      OpenIn(path);
      Events(3);
      // The three events are still in the buffer here, so any growth beyond this size comes from
      // the signal.
      off_t buffered = SizeOf(path);
      union sigval value;
      value.sival_int = 4242;
      if (kind == kWithInfo) {
        sigqueue(getpid(), SIGTERM, value);
      } else if (kind == kDirectCall) {
        // Calling the callback as a plain function, without a real signal, must flush and chain in
        // the same way.
        KUVTRACE_SignalCallback(SIGTERM);
      } else {
        raise(SIGTERM);
      }
      // The process goes on; the records are in the file already.
      if (SizeOf(path) <= buffered) _exit(kRecordsLate);
      if (kind != kIgnored) {
        if (g_calls != 1 || g_signal != SIGTERM) _exit(kHandlerNotCalled);
        // The file had already grown when the earlier handler ran, so the flush comes before the
        // chaining and not after it.
        if (g_size_at_handler <= buffered) _exit(kRecordsLate);
        if (kind == kWithInfo && !g_info_ok) _exit(kBadInfo);
      }
      KUVTRACE_Event(99, 0, L"after");
      KUVTRACE_Close();
    });
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), kChildOk);
    TraceFile f = DecodeFile(path);
    ASSERT_TRUE(f.ok) << f.error;
    // The fourth event is number 99, recorded after the signal. Records flushed by the signal must
    // not be written again at close.
    EXPECT_EQ(f.Types(false), "R E E E E P") << "nothing written twice";
  }
}

TEST_F(TraceSignals, PausedAndRingBuffersAreWrittenToo) {
  std::string paused = Path("paused.trace"), ring = Path("ring.trace");
  int status = InChild([&] {
    OpenIn(paused);
    Events(2);
    // Pausing stops recording but leaves the records in the buffer, and the signal must still
    // write them, pause record included.
    KUVTRACE_Pause();
    raise(SIGTERM);
    _exit(kReturnedFromSignal);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  TraceFile p = DecodeFile(paused);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.Types(false), "R E E P");

  status = InChild([&] {
    _gTraceMode = 1;
    OpenIn(ring, 4096);
    Events(300);
    raise(SIGTERM);
    _exit(kReturnedFromSignal);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  TraceFile r = DecodeFile(ring);
  ASSERT_TRUE(r.ok) << r.error;
  int last = -1, count = 0;
  for (const TraceRecord& rec : r.records) {
    // Thread and other records between the events are skipped, so only the event numbers have to
    // follow on from one another.
    if (rec.type != 3) continue;
    if (last >= 0) {
      EXPECT_EQ(rec.event, last + 1) << "the spare's records come first";
    }
    last = rec.event;
    ++count;
  }
  EXPECT_EQ(last, 299);
  // Integer division gives 76, with 40 bytes allowed for an event to leave room for longer time
  // deltas.
  EXPECT_GT(count, (4096 - 1024) / 40) << "more than the current buffer";
}

TEST_F(TraceSignals, SecondFileKeepsTheFirstSavedHandler) {
  std::string f1 = Path("first.trace"), f2 = Path("second.trace");
  int status = InChild([&] {
    SetAction(SIGHUP, PlainHandler);
    OpenIn(f1);
    OpenIn(f2);  // no second hook, which would chain to itself
    Events(1);
    raise(SIGHUP);
    if (g_calls != 1) _exit(kHandlerNotCalled);
    _exit(kChildOk);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kChildOk);
  // The child leaves without closing, so the second file has the resume and the event but no
  // pause.
  EXPECT_EQ(DecodeFile(f2).Types(false), "R E");
}

TEST_F(TraceSignals, RestorePutsBackOnlyWhatTheHookReplaced) {
  int status = InChild([&] {
    std::string path = Path("restore.trace");
    SetInfoAction(SIGINT);
    SetAction(SIGQUIT, PlainHandler);
    OpenIn(path);
    struct sigaction now;
    sigaction(SIGINT, nullptr, &now);
    // The exit codes 1 to 4 tell the parent which step failed. Here the previous handler must have
    // been replaced by the hook.
    if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == InfoHandler) _exit(1);  // not hooked
    SetAction(SIGQUIT, SIG_IGN);  // the application replaces the hook
    KUVTRACE_RestoreSignals();
    sigaction(SIGINT, nullptr, &now);
    if (!(now.sa_flags & SA_SIGINFO) || now.sa_sigaction != InfoHandler) _exit(2);
    sigaction(SIGQUIT, nullptr, &now);
    // SIGQUIT no longer had the hook when the signals were restored, so the application's later
    // choice stays and PlainHandler doesn't come back.
    if (now.sa_handler != SIG_IGN) _exit(3);
    // Hooked again by the next file, over the restored handler.
    KUVTRACE_SetSignals();
    sigaction(SIGINT, nullptr, &now);
    if ((now.sa_flags & SA_SIGINFO) && now.sa_sigaction == InfoHandler) _exit(4);
    _exit(kChildOk);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kChildOk);
}

TEST_F(TraceSignals, KeepingForeignHandlersHooksOnlyDefaultAndIgnoredSignals) {
  int status = InChild([&] {
    KUVTRACE_KeepForeignHandlers(true);
    SetAction(SIGHUP, PlainHandler);
    SetInfoAction(SIGINT);
    SetAction(SIGTERM, SIG_DFL);
    SetAction(SIGQUIT, SIG_IGN);
    OpenIn(Path("keep.trace"));
    struct sigaction now;
    sigaction(SIGHUP, nullptr, &now);
    if (now.sa_handler != PlainHandler) _exit(1);
    sigaction(SIGINT, nullptr, &now);
    if (!(now.sa_flags & SA_SIGINFO) || now.sa_sigaction != InfoHandler) _exit(2);
    sigaction(SIGTERM, nullptr, &now);
    // SetAction leaves SA_SIGINFO clear, so finding it set shows that the hook has taken the place
    // of the default action.
    if (!(now.sa_flags & SA_SIGINFO)) _exit(3);  // hooked
    sigaction(SIGQUIT, nullptr, &now);
    if (!(now.sa_flags & SA_SIGINFO)) _exit(4);  // hooked, still ignores
    // The default action of SIGQUIT would end the child. Getting to the exit below shows that the
    // hooked signal is still ignored.
    raise(SIGQUIT);
    _exit(kChildOk);
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kChildOk);
}
