// What the call-trace recorder and its signal hook share besides the
// exported state. Not for other callers.
#ifndef KUVCORE_BASE_TRACE_INTERNAL_H_
#define KUVCORE_BASE_TRACE_INTERNAL_H_

#include <cstddef>

namespace kuvcore {
namespace trace {
namespace internal {

// Installs the signal hooks not installed yet; the caller holds the lock.
void InstallHooksLocked();

// The hook's write-out: takes no lock and only calls write(2). Writes the
// buffered records (the spare's first) whenever a file is open, also while
// tracing is paused, and empties the buffers.
void WriteOutFromSignal();

// write(2) until all bytes are written or the system refuses; async-signal
// safe, errno left as it was.
void WriteAll(int fd, const unsigned char* bytes, size_t n);

}  // namespace internal
}  // namespace trace
}  // namespace kuvcore

#endif  // KUVCORE_BASE_TRACE_INTERNAL_H_
