// Stack capture, and the signal handler that reports and re-raises.
#include "core/base/call_stack_trace.h"

#include <errno.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>

namespace kuvcore {

namespace {

const unsigned kMaxDepth = 4096;
const unsigned kReportDepth = 32;

const char kHeader[] = "**** CRITICAL ERROR (SIGNAL NUM ";
const char kBegin[] = "------- Begin of call stack ------";
const char kEnd[] = "-------- End of call stack -------";

// Repeats until all n bytes are out, since write may accept only part of them: if 10 of 34 bytes
// go through, p moves on by 10 and 24 remain. An interrupted call is retried; another error drops
// the rest silently.
void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteLine(int fd, const char* text) {
  WriteAll(fd, text, std::strlen(text));
  WriteAll(fd, "\n", 1);
}

// "**** CRITICAL ERROR (SIGNAL NUM <n>)" without formatting functions, which
// are not safe inside a signal handler.
void WriteSignalLine(int fd, int sig) {
  // The 16 spare bytes cover the longest tail: a sign, ten digits, the bracket and the newline
  // make 13.
  char buf[sizeof kHeader + 16];
  size_t n = sizeof kHeader - 1;
  std::memcpy(buf, kHeader, n);
  char digits[12];
  // Negating as unsigned keeps the lowest int from overflowing.
  unsigned v = sig < 0 ? 0u - static_cast<unsigned>(sig) : static_cast<unsigned>(sig);
  int k = 0;
  // Digits come out lowest first, so 15 is stored as '5', '1' and copied backwards below. The
  // do-while gives 0 its one digit.
  do {
    digits[k++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (sig < 0) buf[n++] = '-';
  while (k > 0) buf[n++] = digits[--k];
  buf[n++] = ')';
  buf[n++] = '\n';
  WriteAll(fd, buf, n);
}

// The first backtrace loads the unwinder, which allocates; do it while
// installing rather than inside a handler.
void WarmUp() {
  static std::atomic<bool> done(false);
  if (done.exchange(true)) return;
  void* frames[2];
  ::backtrace(frames, 2);
}

}  // namespace

CallStackTrace::CallStackTrace(unsigned depth) : count_(0), names_(nullptr) {
  // Capping first keeps depth + 1 from wrapping to 0 and within int for backtrace.
  if (depth > kMaxDepth) depth = kMaxDepth;
  void** frames = new (std::nothrow) void*[depth + 1];
  // Without the array the count stays 0 and the names null, so Print writes nothing.
  if (!frames) return;
  int n = ::backtrace(frames, static_cast<int>(depth + 1));
  count_ = n > 0 ? static_cast<unsigned>(n) : 0;
  // The result is one malloc block holding pointers and strings alike, so a single free in the
  // destructor releases it.
  if (count_ > 0) names_ = ::backtrace_symbols(frames, n);
  delete[] frames;
}

CallStackTrace::~CallStackTrace() { std::free(names_); }

std::ostream& CallStackTrace::Print(std::ostream& os) const {
  if (!names_ || count_ <= 1) return os;
  for (unsigned i = 1; i < count_; ++i) os << names_[i] << std::endl;
  return os;
}

std::ostream* CallStackTraceHandler::ostream = &std::cerr;
// Indexed by signal number, hence the checks for 1 to 31 before each access.
struct sigaction CallStackTraceHandler::propagateSignal[32];

void CallStackTraceHandler::SetOutputStream(std::ostream* os) { ostream = os; }

bool CallStackTraceHandler::IsInstalled(int sig) {
  struct sigaction current;
  if (sig <= 0 || sig >= 32 || ::sigaction(sig, nullptr, &current) != 0) return false;
  // The flag is tested first because sa_handler may share storage with sa_sigaction and is
  // meaningful only without SA_SIGINFO.
  return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == &SignalHandler;
}

int CallStackTraceHandler::SetSignal(int sig) {
  if (sig <= 0 || sig >= 32) {
    errno = EINVAL;
    return -1;
  }
  WarmUp();
  struct sigaction current;
  if (::sigaction(sig, nullptr, &current) != 0) return -1;
  // Ours already (the action saved first stays), or someone else's.
  if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL) return 0;
  struct sigaction act;
  std::memset(&act, 0, sizeof act);
  act.sa_handler = &SignalHandler;
  sigemptyset(&act.sa_mask);
  // Without SA_NODEFER the signal stays blocked while its handler runs, so the final raise is
  // delivered only after the handler returns.
  act.sa_flags = 0;
  struct sigaction replaced;
  int rc = ::sigaction(sig, &act, &replaced);
  // Another thread may have changed the action since the query, so what was really replaced is
  // saved. Saving SignalHandler itself would make it restore itself and raise without end.
  if (rc == 0 && ((replaced.sa_flags & SA_SIGINFO) || replaced.sa_handler != &SignalHandler))
    propagateSignal[sig] = replaced;
  return rc;
}

void CallStackTraceHandler::Set(bool withSegv) {
  if (withSegv) SetSignal(SIGSEGV);
  SetSignal(SIGABRT);
  SetSignal(SIGILL);
  SetSignal(SIGBUS);
  SetSignal(SIGFPE);
}

void CallStackTraceHandler::SignalHandler(int sig) {
  int saved = errno;
  std::ostream* os = ostream;
  if (os == &std::cerr) {
    // Standard error is unbuffered: write the descriptor directly, so the
    // report allocates nothing.
    const int fd = STDERR_FILENO;
    WriteSignalLine(fd, sig);
    WriteLine(fd, kBegin);
    void* frames[kReportDepth + 1];
    int n = ::backtrace(frames, kReportDepth + 1);
    // Skips the handler's own frame.
    if (n > 1) ::backtrace_symbols_fd(frames + 1, n - 1, fd);
    WriteLine(fd, kEnd);
  } else if (os) {
    CallStackTrace trace(kReportDepth);
    *os << kHeader << sig << ")" << std::endl;
    *os << kBegin << std::endl;
    trace.Print(*os);
    *os << kEnd << std::endl;
    os->flush();
  }
  // Must come before the raise, or the signal would enter this handler again.
  if (sig > 0 && sig < 32) ::sigaction(sig, &propagateSignal[sig], nullptr);
  errno = saved;
  ::raise(sig);
}

}  // namespace kuvcore
