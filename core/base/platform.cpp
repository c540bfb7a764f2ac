// System calls behind Platform. Everything here is POSIX except the
// processor and memory figures, which come from sysctl and the host's
// virtual-memory statistics on macOS, and the semaphores, which are Mach
// semaphores there (POSIX unnamed semaphores do not exist on macOS). The
// macOS branches are not compiled on the Linux build machines.
#include "core/base/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#if defined(__APPLE__)
#include <mach/mach.h>
#include <sys/sysctl.h>
#else
#include <sys/sysinfo.h>
#endif

namespace kuvcore {

namespace {

// Wraps POSIX, Linux and Mach calls so that callers see plain results: 64-bit numbers, and 0, -1,
// false or null for failure. Calls that a signal can interrupt are repeated until they finish.
// Files are opened as descriptors and then wrapped in stdio streams; the lock, truncate and file
// type calls go back to the descriptor through fileno. GetStatistics gathers its figures from the
// other methods, some of which have one body for macOS and one for other systems.
int64_t Micros(const struct timeval& tv) {
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + static_cast<int64_t>(tv.tv_usec);
}

}  // namespace

FILE* Platform::OpenStream(const char* path, OpenMode mode, bool noFollow) {
  // The flags alone decide whether a file is created or emptied, because fdopen never truncates,
  // not even for "wb". The mode string only has to match the access the flags ask for, which is
  // why kOpenCreateKeep can use "r+b".
  int flags = 0;
  const char* fmode = "rb";
  switch (mode) {
    case kOpenRead:       flags = O_RDONLY;                     fmode = "rb";  break;
    case kOpenReadWrite:  flags = O_RDWR;                       fmode = "r+b"; break;
    case kOpenCreate:     flags = O_RDWR | O_CREAT | O_TRUNC;   fmode = "w+b"; break;
    case kOpenCreateKeep: flags = O_RDWR | O_CREAT;             fmode = "r+b"; break;
    case kOpenAppend:     flags = O_WRONLY | O_CREAT | O_APPEND; fmode = "ab"; break;
    case kOpenTruncate:   flags = O_WRONLY | O_CREAT | O_TRUNC; fmode = "wb";  break;
  }
  int fd;
  do {
    // O_CLOEXEC is given to open itself, since setting it afterwards would leave a moment in which
    // another thread could fork and exec with the descriptor inherited. The umask still reduces
    // the 0666 permissions.
    fd = ::open(path, flags | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0), 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, fmode);
  if (!f) {
    // The descriptor has no stream to own it, so it is closed here; close may overwrite the errno
    // of fdopen that the caller is to see.
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return f;
}

bool Platform::IsDirectory(FILE* stream) {
  struct stat st;
  return ::fstat(::fileno(stream), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Platform::IsRegularFile(FILE* stream) {
  struct stat st;
  return ::fstat(::fileno(stream), &st) == 0 && S_ISREG(st.st_mode);
}

int Platform::LockExclusiveNoWait(FILE* stream) {
  int rc;
  do {
    // A lock held elsewhere fails at once with EWOULDBLOCK, which the loop does not retry. The
    // lock belongs to the open file description, so a second open of the same file conflicts even
    // within one process.
    rc = ::flock(::fileno(stream), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int Platform::Unlock(FILE* stream) { return ::flock(::fileno(stream), LOCK_UN); }

int Platform::Truncate(FILE* stream, int64_t length) {
  // Bytes still in the buffer would otherwise be written after the cut and could make the file
  // longer again.
  if (::fflush(stream) != 0) return -1;
  int rc;
  do {
    rc = ::ftruncate(::fileno(stream), static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int64_t Platform::Tell(FILE* stream) { return static_cast<int64_t>(::ftello(stream)); }

int Platform::Seek(FILE* stream, int64_t offset, int whence) {
  return ::fseeko(stream, static_cast<off_t>(offset), whence);
}

int Platform::Unlink(const char* path) { return ::unlink(path); }

bool Platform::FileIdentity(const char* path, uint64_t& device, uint64_t& inode) {
  struct stat st;
  // On failure device and inode keep the values the caller had in them.
  if (::stat(path, &st) != 0) return false;
  device = static_cast<uint64_t>(st.st_dev);
  inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

int64_t Platform::NowMicros() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  return Micros(tv);
}

int64_t Platform::NowMillis() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  // Seconds are widened before the product, which would overflow a 32-bit time type. 5 s and
  // 678901 us give 5678; the rest of the millisecond is dropped.
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

bool Platform::LocalTime(int64_t seconds, struct tm* out) {
  std::memset(out, 0, sizeof *out);
  time_t t = static_cast<time_t>(seconds);
  // With a 32-bit time_t, 2147483648 would come back as a negative number and be converted to a
  // date in 1901.
  if (static_cast<int64_t>(t) != seconds) return false;  // narrower time type
  if (::localtime_r(&t, out) == nullptr) {
    std::memset(out, 0, sizeof *out);
    return false;
  }
  return true;
}

int64_t Platform::MakeLocalTime(struct tm* fields) { return static_cast<int64_t>(::mktime(fields)); }

// 1500 ms becomes 1 s and 500000000 ns. nanosleep rejects a nanosecond part of a full second or
// more, hence the split.
struct timespec Platform::ToTimespec(uint64_t ms) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  return ts;
}

void Platform::SleepMillis(uint64_t ms) {
  struct timespec ts = ToTimespec(ms);
  struct timespec rest;
  // An interrupted nanosleep sets errno to EINTR, which must not reach the caller once the rest
  // has been slept.
  int saved = errno;
  while (::nanosleep(&ts, &rest) != 0 && errno == EINTR) ts = rest;
  errno = saved;
}

void Platform::YieldProcessor() { ::usleep(0); }

int64_t Platform::PageSize() { return static_cast<int64_t>(::sysconf(_SC_PAGESIZE)); }

void Platform::ProcessTimes(int64_t* user, int64_t* sys) {
  struct rusage ru;
  // Zeroed first, so that both times read 0 if getrusage fails.
  std::memset(&ru, 0, sizeof ru);
  ::getrusage(RUSAGE_SELF, &ru);
  *user = Micros(ru.ru_utime);
  *sys = Micros(ru.ru_stime);
}

#if defined(__APPLE__)

namespace {
// T must have the width that sysctl writes for the name: 32 bits for HW_NCPU, 64 bits for
// HW_MEMSIZE. A failed query gives 0.
template <typename T>
T HwValue(int name) {
  int mib[2] = {CTL_HW, name};
  T value = 0;
  size_t len = sizeof value;
  if (::sysctl(mib, 2, &value, &len, nullptr, 0) != 0) return 0;
  return value;
}
}  // namespace

int32_t Platform::ProcessorCount() { return HwValue<int32_t>(HW_NCPU); }

int64_t Platform::PhysicalMemory() { return HwValue<int64_t>(HW_MEMSIZE); }

int64_t Platform::AvailableMemory() {
  int64_t page = HwValue<int32_t>(HW_PAGESIZE);
  vm_statistics_data_t vm;
  mach_msg_type_number_t count = HOST_VM_INFO_COUNT;
  // mach_host_self hands out a port right on each call; it is given back below, before the result
  // is tested, so that repeated calls do not pile up rights.
  mach_port_t host = ::mach_host_self();
  kern_return_t kr =
      ::host_statistics(host, HOST_VM_INFO, reinterpret_cast<host_info_t>(&vm), &count);
  ::mach_port_deallocate(::mach_task_self(), host);
  if (kr != KERN_SUCCESS) return 0;
  return page * static_cast<int64_t>(vm.free_count);
}

#else

int32_t Platform::ProcessorCount() { return static_cast<int32_t>(::get_nprocs()); }

int64_t Platform::PhysicalMemory() {
  // Both factors are widened first: 4096 bytes times 2097152 pages is 8589934592, which 32 bits
  // cannot hold.
  return static_cast<int64_t>(::getpagesize()) * static_cast<int64_t>(::get_phys_pages());
}

int64_t Platform::AvailableMemory() {
  return static_cast<int64_t>(::getpagesize()) * static_cast<int64_t>(::get_avphys_pages());
}

#endif

#if defined(__APPLE__)

Semaphore::Semaphore()
    : ok_(::semaphore_create(::mach_task_self(), &sem_, SYNC_POLICY_FIFO, 0) == KERN_SUCCESS) {}

Semaphore::~Semaphore() {
  // Only a semaphore that was really created may be destroyed.
  if (ok_) ::semaphore_destroy(::mach_task_self(), sem_);
}

bool Semaphore::Post() { return ok_ && ::semaphore_signal(sem_) == KERN_SUCCESS; }

bool Semaphore::Wait() {
  if (!ok_) return false;
  kern_return_t kr;
  do {
    // The Mach calls report through their return code, so errno needs no saving here, unlike in
    // the POSIX version.
    kr = ::semaphore_wait(sem_);
  } while (kr == KERN_ABORTED);  // interrupted: no count was taken
  return kr == KERN_SUCCESS;
}

#else

// The first 0 keeps the semaphore private to this process, the second is the starting count.
Semaphore::Semaphore() : ok_(::sem_init(&sem_, 0, 0) == 0) {}

Semaphore::~Semaphore() {
  if (ok_) ::sem_destroy(&sem_);
}

bool Semaphore::Post() {
  if (!ok_) return false;
  int saved = errno;
  bool posted = ::sem_post(&sem_) == 0;
  errno = saved;
  return posted;
}

bool Semaphore::Wait() {
  if (!ok_) return false;
  int saved = errno;
  int rc;
  do {
    rc = ::sem_wait(&sem_);
  } while (rc != 0 && errno == EINTR);  // interrupted: no count was taken
  errno = saved;
  return rc == 0;
}

#endif

void Platform::GetStatistics(Statistics& stats) {
  // The figures are read one after another, so they belong to slightly different moments.
  stats.cpu = ProcessorCount();
  stats.realTime = NowMicros();
  ProcessTimes(&stats.userTime, &stats.sysTime);
  stats.totalMem = PhysicalMemory();
  stats.availMem = AvailableMemory();
}

}  // namespace kuvcore
