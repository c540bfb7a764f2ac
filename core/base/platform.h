// The one thin layer between the engine and the operating system: opening
// streams, advisory locks, unlinking, clocks, local time, sleeping,
// processor and memory figures, process times and counting semaphores. Linux is the built
// target; the few calls that differ on macOS sit in small branches of
// platform.cpp.
#ifndef KUVCORE_BASE_PLATFORM_H_
#define KUVCORE_BASE_PLATFORM_H_

#include <cstdint>
#include <cstdio>
#include <ctime>

#if defined(__APPLE__)
#include <mach/semaphore.h>
#else
#include <semaphore.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace kuvcore {

class Platform {
 public:
  // A snapshot of the machine and the process; fields in this order.
  struct Statistics {
    int32_t cpu;       // number of processors
    int64_t realTime;  // wall-clock time, microseconds since the epoch
    int64_t userTime;  // user processor time of the process, microseconds
    int64_t sysTime;   // system processor time of the process, microseconds
    int64_t totalMem;  // physical memory, bytes
    int64_t availMem;  // free physical memory, bytes
  };

  // Fills all six fields. Products are taken in 64 bits, so totals above
  // 4 GiB are exact on the 32-bit build too.
  static void GetStatistics(Statistics& stats);

  enum OpenMode {
    kOpenRead,        // existing file, read only ("rb")
    kOpenReadWrite,   // existing file, read and write ("r+b")
    kOpenCreate,      // created when missing and emptied, read and write ("w+b")
    kOpenCreateKeep,  // created when missing, contents kept, read and write
    kOpenAppend,      // created when missing, every write at the end ("ab")
    kOpenTruncate,    // created when missing and emptied, write only ("wb")
  };

  // Opens a 64-bit-offset stream on a path given in system bytes. The
  // descriptor is closed on exec, so that a child process never inherits an
  // engine file or its lock. With noFollow a symbolic link as the last
  // component is refused (ELOOP) instead of opened. Null with the system's
  // errno on failure.
  static FILE* OpenStream(const char* path, OpenMode mode, bool noFollow = false);
  // Whether the stream is open on a directory; on a regular file.
  static bool IsDirectory(FILE* stream);
  static bool IsRegularFile(FILE* stream);
  // Exclusive, non-blocking advisory lock of the whole file; 0 or -1 (errno).
  static int LockExclusiveNoWait(FILE* stream);
  static int Unlock(FILE* stream);
  // Sets the file's length; 0 or -1 (errno). The stream's buffer is flushed
  // first and its position left as it was.
  static int Truncate(FILE* stream, int64_t length);
  // 64-bit positions; -1 (errno) on failure.
  static int64_t Tell(FILE* stream);
  static int Seek(FILE* stream, int64_t offset, int whence);
  // Removes a file; 0 or -1 with the system's errno.
  static int Unlink(const char* path);
  // The device and inode of the file a path names (symbolic links
  // followed): together they tell whether two paths name one file. False
  // with the system's errno when the path names nothing.
  static bool FileIdentity(const char* path, uint64_t& device, uint64_t& inode);

  // Wall-clock time since the epoch.
  static int64_t NowMicros();
  static int64_t NowMillis();
  // Reentrant local-time conversion of seconds since the epoch; false (and
  // *out all zero) when the system cannot convert them.
  static bool LocalTime(int64_t seconds, struct tm* out);
  // The reverse: local calendar fields (normalised in place, tm_isdst -1
  // lets the system decide) to seconds since the epoch; -1 when the system
  // cannot represent them.
  static int64_t MakeLocalTime(struct tm* fields);

  // Sleeps ms milliseconds; a signal that cuts the sleep short does not end
  // it: the rest is slept.
  static void SleepMillis(uint64_t ms);
  // ms as a valid time span (nanoseconds below one second), in 64 bits.
  static struct timespec ToTimespec(uint64_t ms);

  // Gives up the processor once.
  static void YieldProcessor();
  // A count that grows with time, cheap enough for every pin of a page:
  // the processor's time-stamp counter, which the systems built for keep
  // in step across processors. It orders events of different threads; it
  // has no unit.
  static uint64_t Ticks() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<uint64_t>(NowMicros());
#endif
  }

  static int32_t ProcessorCount();
  // Bytes of a memory page.
  static int64_t PageSize();
  static int64_t PhysicalMemory();
  static int64_t AvailableMemory();
  // User and system processor time of the process, microseconds.
  static void ProcessTimes(int64_t* user, int64_t* sys);
};

// A counting semaphore between the threads of this process, starting at 0.
// Threads of a JVM receive signals, so a wait that a signal interrupts is
// resumed: Wait returns only after a Post, and the caller's errno is left
// as it was.
class Semaphore {
 public:
  Semaphore();
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // False when the system could not create it; then Post and Wait fail.
  bool IsOk() const { return ok_; }
  // Adds one to the count, waking one waiter. False on a system failure.
  bool Post();
  // Waits until the count is above 0 and takes one. False on a system
  // failure other than an interruption (no count taken then).
  bool Wait();

 private:
#if defined(__APPLE__)
  semaphore_t sem_;
#else
  sem_t sem_;
#endif
  bool ok_;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_PLATFORM_H_
