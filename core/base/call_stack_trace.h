// Crash reports: on a fatal signal the call stack of the failing thread is
// written to a text stream (standard error unless changed), then the signal
// takes the course it had before. The handler is installed only where the
// signal still has its default action: inside a Java virtual machine
// SIGFPE, SIGILL and SIGBUS already belong to the machine (a Java division
// by zero arrives as SIGFPE), and their handlers are left in place.
#ifndef KUVCORE_BASE_CALL_STACK_TRACE_H_
#define KUVCORE_BASE_CALL_STACK_TRACE_H_

#include <signal.h>

#include <ostream>

namespace kuvcore {

// The frames of the calling thread, captured at construction.
class CallStackTrace {
 public:
  // Captures at most depth + 1 frames; the first is the capture itself,
  // which Print skips.
  explicit CallStackTrace(unsigned depth);
  ~CallStackTrace();
  CallStackTrace(const CallStackTrace&) = delete;
  CallStackTrace& operator=(const CallStackTrace&) = delete;

  unsigned GetCount() const { return count_; }
  // Writes one line per frame after the first, each flushed; nothing when
  // there are no descriptions or only the one frame.
  std::ostream& Print(std::ostream& os) const;

 private:
  unsigned count_;
  char** names_;  // from backtrace_symbols, released with free; may be null
};

class CallStackTraceHandler {
 public:
  // The stream of the reports; null writes none (the signal still takes
  // its course). Standard error is written without allocating.
  static void SetOutputStream(std::ostream* os);
  // Installs the handler for a signal below 32 whose action is the default
  // and saves that action; a signal that has another action keeps it.
  // Returns 0, or -1 with errno when sigaction fails or sig is out of range.
  static int SetSignal(int sig);
  // SetSignal for SIGSEGV when withSegv, then SIGABRT, SIGILL, SIGBUS and
  // SIGFPE; failures are not reported.
  static void Set(bool withSegv);
  // Whether the handler is the current action of sig.
  static bool IsInstalled(int sig);

  // Writes the report, restores the saved action and raises sig again.
  static void SignalHandler(int sig);

 private:
  static std::ostream* ostream;
  static struct sigaction propagateSignal[32];
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_CALL_STACK_TRACE_H_
