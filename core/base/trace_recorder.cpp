// The call-trace recorder: its exported state, the trace file and its two
// buffers, the record writers and the control operations.
//
// Every append is bounded by the current buffer. Small records (thread,
// pause, resume, flush) make room first the way a full buffer does; a
// record larger than the room left is written on in stream mode after a
// write-out of the part already buffered, and in ring mode the current
// buffer grows to hold it (the record is dropped whole if memory runs out).
// Write-outs go through write(2) on the file's descriptor, so that the
// signal hook, which may only use write(2), continues at the same position.
#include "core/base/trace.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "core/base/system_path.h"
#include "core/base/platform.h"
#include "core/base/record.h"
#include "core/base/string.h"
#include "core/base/trace_internal.h"
#include "core/base/utf8.h"
#include "core/base/value.h"

static_assert(sizeof(std::atomic<bool>) == sizeof(bool) && std::atomic<bool>::is_always_lock_free,
              "the exported flags keep the layout of a bool");
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free,
              "the exported settings keep the layout of a 32-bit number");

namespace {

// The lock lives in static storage and is never destroyed: threads that
// still trace while the process exits must find it intact.
kuvcore::Mutex& TheLock() {
  alignas(kuvcore::Mutex) static unsigned char storage[sizeof(kuvcore::Mutex)];
  static kuvcore::Mutex* lock = new (storage) kuvcore::Mutex();
  return *lock;
}

}  // namespace

std::atomic<bool> _gTraceEnabled{true};
std::atomic<bool> _gTraceActive{false};
std::atomic<uint32_t> _gTraceLevel{0xFFFFFFFFu};
std::atomic<uint32_t> _gTraceGroup{0xFFFFu};
std::atomic<uint32_t> _gTraceFunctionMode{1u};
std::atomic<int32_t> _gTraceMode{0};
size_t _gTraceBufferSize = 0;
FILE* _gTrace = nullptr;
unsigned char* _gTraceBuffer = nullptr;
unsigned char* _gTracePtr = nullptr;
unsigned char* _gTraceSpareBuffer = nullptr;
unsigned char* _gTraceSparePtr = nullptr;
int64_t _gTraceClock = 0;
int64_t _gTracePrevClock = 0;
pthread_t _gTraceThread = (pthread_t)-1;
kuvcore::Mutex& _gTraceLock = TheLock();

namespace kuvcore {
namespace trace {
namespace {

using rec::PutBase128;

// Largest timed control record: type, 10-byte delta, reason.
constexpr size_t kMaxTimedRecord = 12;
// Largest thread record: type and a 32-bit number.
constexpr size_t kMaxThreadRecord = 6;

size_t g_cap = 0;        // bytes of _gTraceBuffer
size_t g_spare_cap = 0;  // bytes of _gTraceSpareBuffer
// Descriptor of the open trace file for the signal hook; -1 when closed.
std::atomic<int> g_fd{-1};
// Set while the signal hook writes; a close waits for it.
std::atomic<bool> g_hook_writing{false};
std::atomic<int64_t (*)()> g_clock{nullptr};

// Keeps the caller's errno: traced operations set it before their return
// record is written.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }

 private:
  int saved_;
};

inline void Fence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

int64_t Now() {
  int64_t (*clock)() = g_clock.load(std::memory_order_relaxed);
  return clock ? clock() : Platform::NowMicros();
}

bool RingMode() { return _gTraceMode.load(std::memory_order_relaxed) != 0; }
size_t Used() { return static_cast<size_t>(_gTracePtr - _gTraceBuffer); }
size_t Free() { return g_cap - Used(); }

// Sets the clock to now and returns the delta from the previous time.
uint64_t TakeDelta() {
  int64_t now = Now();
  uint64_t delta = static_cast<uint64_t>(now) - static_cast<uint64_t>(_gTraceClock);
  _gTracePrevClock = _gTraceClock;
  _gTraceClock = now;
  return delta;
}

// Writes the buffers out: the spare's data (ring mode), then the current
// buffer's. Positions are reset before the write so that a signal arriving
// meanwhile does not write the same bytes again.
void WriteOut() {
  int fd = g_fd.load(std::memory_order_relaxed);
  if (_gTraceSparePtr && _gTraceSparePtr != _gTraceSpareBuffer) {
    size_t n = static_cast<size_t>(_gTraceSparePtr - _gTraceSpareBuffer);
    _gTraceSparePtr = _gTraceSpareBuffer;
    Fence();
    if (fd >= 0) internal::WriteAll(fd, _gTraceSpareBuffer, n);
  }
  if (_gTracePtr && _gTracePtr != _gTraceBuffer) {
    size_t n = Used();
    _gTracePtr = _gTraceBuffer;
    Fence();
    if (fd >= 0) internal::WriteAll(fd, _gTraceBuffer, n);
  }
}

// Appends a timed record of kMaxTimedRecord bytes at most; the caller has
// made room. A negative extra writes no extra byte.
void PutTimed(uint8_t type, int extra) {
  unsigned char* p = _gTracePtr;
  *p++ = type;
  p += PutBase128(p, TakeDelta());
  if (extra >= 0) *p++ = static_cast<uint8_t>(extra);
  Fence();
  _gTracePtr = p;
}

void PutThread(pthread_t self) {
  unsigned char* p = _gTracePtr;
  *p++ = kThreadRecord;
  p += PutBase128(p, ThreadNumber(self));
  _gTraceThread = self;
  Fence();
  _gTracePtr = p;
}

// Ring mode: the full buffer becomes the spare, the former spare (its data
// dropped) the empty current buffer, which starts with a thread record.
void Exchange() {
  unsigned char* full = _gTraceBuffer;
  unsigned char* full_end = _gTracePtr;
  size_t full_cap = g_cap;
  unsigned char* empty = _gTraceSpareBuffer;
  size_t empty_cap = g_spare_cap;
  _gTraceSparePtr = nullptr;
  Fence();
  _gTraceSpareBuffer = full;
  g_spare_cap = full_cap;
  Fence();
  _gTraceSparePtr = full_end;
  _gTracePtr = nullptr;
  Fence();
  _gTraceBuffer = empty;
  g_cap = empty_cap;
  Fence();
  _gTracePtr = empty;
  _gTraceThread = (pthread_t)-1;
  PutThread(pthread_self());
}

// What a buffer without room gets: in stream mode a flush-start record
// (reason 0), a write-out and a flush-end record; in ring mode an exchange.
void MakeRoom() {
  if (RingMode()) {
    Exchange();
    return;
  }
  if (Free() < kMaxTimedRecord) WriteOut();  // only after small records filled the end
  PutTimed(kFlushStartRecord, kFlushFull);
  WriteOut();
  PutTimed(kFlushEndRecord, -1);
}

void EnsureSmall(size_t n) {
  if (Free() < n) MakeRoom();
}

// The room test before begin, return, event and pause records.
void RoomTest() {
  if (Free() < kRoomTest) MakeRoom();
}

// A thread record when the calling thread is not the one of the latest.
void ThreadRecord() {
  pthread_t self = pthread_self();
  if (pthread_equal(self, _gTraceThread)) return;
  EnsureSmall(kMaxThreadRecord);
  if (!pthread_equal(self, _gTraceThread)) PutThread(self);  // an exchange may have written it
}

// Ring mode: a current buffer of at least want bytes, its data kept.
bool Grow(size_t want) {
  size_t cap = g_cap > SIZE_MAX / 2 ? SIZE_MAX : g_cap * 2;
  if (cap < want) cap = want;
  unsigned char* bigger = new (std::nothrow) unsigned char[cap];
  if (!bigger) return false;
  size_t used = Used();
  std::memcpy(bigger, _gTraceBuffer, used);
  unsigned char* old = _gTraceBuffer;
  _gTracePtr = nullptr;
  Fence();
  _gTraceBuffer = bigger;
  g_cap = cap;
  Fence();
  _gTracePtr = bigger + used;
  delete[] old;
  return true;
}

// Writes one record of any size into the current buffer.
class RecordWriter {
 public:
  RecordWriter()
      : p_(_gTracePtr),
        end_(_gTraceBuffer + g_cap),
        start_(Used()),
        clock_(_gTraceClock),
        prev_clock_(_gTracePrevClock) {}

  void Byte(uint8_t b) {
    if (p_ == end_ && !More(1)) return;
    *p_++ = b;
  }
  void Put(const void* bytes, size_t n) {
    const unsigned char* src = static_cast<const unsigned char*>(bytes);
    while (n > 0) {
      if (p_ == end_ && !More(n)) return;
      size_t k = static_cast<size_t>(end_ - p_);
      if (k > n) k = n;
      std::memcpy(p_, src, k);
      p_ += k;
      src += k;
      n -= k;
    }
  }
  void Delta() {
    uint8_t tmp[rec::kMaxBase128Bytes];
    Put(tmp, PutBase128(tmp, TakeDelta()));
  }

  // Publishes the record, or drops it whole when it could not be held.
  void Finish() {
    if (failed_) {
      _gTracePtr = _gTraceBuffer + start_;
      _gTraceClock = clock_;
      _gTracePrevClock = prev_clock_;
      return;
    }
    Fence();
    _gTracePtr = p_;
  }

 private:
  // The buffer is full in the middle of the record and n bytes are waiting.
  bool More(size_t n) {
    if (failed_) return false;
    _gTracePtr = p_;
    if (!RingMode()) {
      WriteOut();  // the file takes the part written so far
      start_ = 0;
    } else {
      size_t used = Used();
      if (n > SIZE_MAX - used - kRoomTest || !Grow(used + n + kRoomTest)) {
        failed_ = true;
        return false;
      }
    }
    p_ = _gTracePtr;
    end_ = _gTraceBuffer + g_cap;
    return true;
  }

  unsigned char* p_;
  unsigned char* end_;
  size_t start_;
  int64_t clock_;
  int64_t prev_clock_;
  bool failed_ = false;
};

// The encoder of KUVTRACE_ARGS for memory the caller sized.
class MemoryWriter {
 public:
  explicit MemoryWriter(unsigned char*& pos) : pos_(pos) {}
  void Byte(uint8_t b) { *pos_++ = b; }
  void Put(const void* bytes, size_t n) {
    if (n == 0) return;
    std::memcpy(pos_, bytes, n);
    pos_ += n;
  }

 private:
  unsigned char*& pos_;
};

template <class W>
void PutVarint(W& w, uint64_t v) {
  uint8_t tmp[rec::kMaxBase128Bytes];
  w.Put(tmp, PutBase128(tmp, v));
}

template <class W>
void PutFixed32(W& w, uint32_t v) {
  uint8_t tmp[4];
  rec::StoreU32(tmp, 0, v);
  w.Put(tmp, 4);
}

template <class W>
void PutFixed64(W& w, uint64_t v) {
  uint8_t tmp[8];
  rec::StoreU64(tmp, 0, v);
  w.Put(tmp, 8);
}

template <class W>
void PutPointer(W& w, const void* p) {
  uint64_t v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
  uint8_t tmp[8];
  rec::StoreU64(tmp, 0, v);
  w.Put(tmp, sizeof(void*));
}

// The string form of a wide text: the count of encodable characters, then
// their UTF-8 bytes (the stored form of the engine's one codec). A null
// text is the empty text.
template <class W>
void PutWideText(W& w, const wchar_t* text) {
  uint64_t count = 0;
  if (text) {
    for (const wchar_t* q = text; *q; ++q) {
      if (utf8::EncodedSize(static_cast<uint32_t>(*q))) ++count;
    }
  }
  if (count > UINT32_MAX) count = 0;  // beyond a stored count: recorded as empty
  PutVarint(w, count);
  if (count == 0) return;
  uint8_t chunk[256];
  size_t k = 0;
  for (const wchar_t* q = text; *q; ++q) {
    if (k > sizeof chunk - utf8::kMaxSequence) {
      w.Put(chunk, k);
      k = 0;
    }
    k += utf8::EncodeOne(static_cast<uint32_t>(*q), chunk + k);
  }
  w.Put(chunk, k);
}

template <class W>
void PutValue(W& w, const Value* v) {
  if (!v) {
    PutVarint(w, kNullType);
    return;
  }
  DataType type = v->GetType();
  PutVarint(w, static_cast<uint32_t>(type));
  switch (type) {
    case kIntType:
      PutFixed32(w, static_cast<uint32_t>(v->GetInt()));
      break;
    case kStringType: {
      const String* s = v->GetString();
      PutWideText(w, s ? s->c_str() : nullptr);
      break;
    }
    case kDoubleType: {
      double d = v->GetDouble();
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      PutFixed64(w, bits);
      break;
    }
    case kBoolType:
      w.Byte(v->GetBool() ? 1 : 0);
      break;
    case kTimestampType:
      PutFixed64(w, static_cast<uint64_t>(v->GetTimestamp()));
      break;
    case kLongType:
      PutFixed64(w, static_cast<uint64_t>(v->GetLong()));
      break;
    default:  // null, text and oid carry nothing further
      break;
  }
}

// Encodes code/value pairs from the list until code 0, then the 0 byte.
template <class W>
void EncodeArgs(W& w, int code, va_list args) {
  for (;;) {
    switch (code) {
      case KUVTRACE_END:
        w.Byte(0);
        return;
      case KUVTRACE_PTR: {
        const void* p = va_arg(args, const void*);
        w.Byte(KUVTRACE_PTR);
        PutPointer(w, p);
        break;
      }
      case KUVTRACE_STRING: {
        const String* s = va_arg(args, const String*);
        w.Byte(KUVTRACE_STRING);
        PutWideText(w, s ? s->c_str() : nullptr);
        break;
      }
      case KUVTRACE_BOOL: {
        int b = va_arg(args, int);
        w.Byte(KUVTRACE_BOOL);
        w.Byte(b ? 1 : 0);
        break;
      }
      case KUVTRACE_I32: {
        int v = va_arg(args, int);
        w.Byte(KUVTRACE_I32);
        PutFixed32(w, static_cast<uint32_t>(v));
        break;
      }
      case KUVTRACE_U32: {
        unsigned v = va_arg(args, unsigned);
        w.Byte(KUVTRACE_U32);
        PutFixed32(w, v);
        break;
      }
      case KUVTRACE_I64: {
        long long v = va_arg(args, long long);
        w.Byte(KUVTRACE_I64);
        PutFixed64(w, static_cast<uint64_t>(v));
        break;
      }
      case KUVTRACE_VALUE: {
        const Value* v = va_arg(args, const Value*);
        w.Byte(KUVTRACE_VALUE);
        PutValue(w, v);
        break;
      }
      case KUVTRACE_U64: {
        unsigned long long v = va_arg(args, unsigned long long);
        w.Byte(KUVTRACE_U64);
        PutFixed64(w, v);
        break;
      }
      case KUVTRACE_DOUBLE: {
        double d = va_arg(args, double);
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        w.Byte(KUVTRACE_DOUBLE);
        PutFixed64(w, bits);
        break;
      }
      case KUVTRACE_BYTES: {
        int length = va_arg(args, int);
        const void* bytes = va_arg(args, const void*);
        if (length < 0 || !bytes) length = 0;
        w.Byte(KUVTRACE_BYTES);
        PutVarint(w, static_cast<uint64_t>(length));
        w.Put(bytes, static_cast<size_t>(length));
        break;
      }
      case KUVTRACE_UTF8: {
        const UTF8* u = va_arg(args, const UTF8*);
        w.Byte(KUVTRACE_STRING);
        int size = u ? u->Size() : 0;
        if (size > 0 && u->GetData()) {
          w.Put(u->GetData(), static_cast<size_t>(size));
        } else {
          w.Byte(0);
        }
        break;
      }
      case KUVTRACE_WSTRING: {
        const wchar_t* s = va_arg(args, const wchar_t*);
        w.Byte(KUVTRACE_STRING);
        PutWideText(w, s);
        break;
      }
      default:
        // No value follows. A code that does not fit the byte is written as
        // 0xFF, so that it never reads back as a code that carries a value
        // or as the end of the list.
        w.Byte(code > 0 && code <= 0xFF ? static_cast<uint8_t>(code) : 0xFF);
        break;
    }
    code = va_arg(args, int);
  }
}

void FreeBuffers() {
  unsigned char* a = _gTraceBuffer;
  unsigned char* b = _gTraceSpareBuffer;
  _gTracePtr = nullptr;
  _gTraceSparePtr = nullptr;
  Fence();
  _gTraceBuffer = nullptr;
  _gTraceSpareBuffer = nullptr;
  g_cap = g_spare_cap = 0;
  delete[] a;
  delete[] b;
}

// Ends the open file the way a close does: a pause record when recording,
// everything buffered written out, the file closed, the buffers freed.
void CloseLocked() {
  if (!_gTrace) return;
  if (_gTraceActive.load(std::memory_order_relaxed)) {
    EnsureSmall(kMaxTimedRecord);
    PutTimed(kPauseRecord, -1);
  }
  WriteOut();
  _gTraceActive.store(false, std::memory_order_relaxed);
  g_fd.store(-1);
  while (g_hook_writing.load()) Platform::YieldProcessor();
  std::fclose(_gTrace);
  _gTrace = nullptr;
  FreeBuffers();
}

// Appends one begin, return or event record when tracing is active (and the
// level has level_bit, when one is given): the thread record and the room
// test first, then the type, the delta and what body writes.
template <class Body>
void AppendRecord(uint8_t type, uint32_t level_bit, Body body) {
  ErrnoKeeper keep_errno;
  kuvcore::MutexLock hold(TheLock());
  if (!_gTraceActive.load(std::memory_order_relaxed)) return;
  if (level_bit != 0 && !(_gTraceLevel.load(std::memory_order_relaxed) & level_bit)) return;
  ThreadRecord();
  RoomTest();
  RecordWriter w;
  w.Byte(type);
  w.Delta();
  body(w);
  w.Finish();
}

// Whether begin and return records carry their values.
bool ValuesRecorded() { return (_gTraceLevel.load(std::memory_order_relaxed) & kLevelValues) != 0; }

}  // namespace

uint32_t ThreadNumber(pthread_t thread) {
  uint64_t v = 0;
  std::memcpy(&v, &thread, sizeof thread < sizeof v ? sizeof thread : sizeof v);
  return static_cast<uint32_t>(v);
}

void SetClockForTesting(int64_t (*clock)()) { g_clock.store(clock); }

namespace internal {

void WriteAll(int fd, const unsigned char* bytes, size_t n) {
  int saved = errno;
  while (n > 0) {
    ssize_t w = ::write(fd, bytes, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;  // write errors are not detected: the data counts as written
    }
    bytes += w;
    n -= static_cast<size_t>(w);
  }
  errno = saved;
}

void WriteOutFromSignal() {
  if (g_fd.load() < 0) return;
  if (g_hook_writing.exchange(true)) return;  // a nested or concurrent hook writes
  int fd = g_fd.load();
  if (fd >= 0) {
    unsigned char* spare = _gTraceSpareBuffer;
    unsigned char* spare_end = _gTraceSparePtr;
    if (spare && spare_end && spare_end > spare &&
        static_cast<size_t>(spare_end - spare) <= g_spare_cap) {
      _gTraceSparePtr = spare;
      WriteAll(fd, spare, static_cast<size_t>(spare_end - spare));
    }
    unsigned char* cur = _gTraceBuffer;
    unsigned char* cur_end = _gTracePtr;
    if (cur && cur_end && cur_end > cur && static_cast<size_t>(cur_end - cur) <= g_cap) {
      _gTracePtr = cur;
      WriteAll(fd, cur, static_cast<size_t>(cur_end - cur));
    }
  }
  g_hook_writing.store(false);
}

}  // namespace internal
}  // namespace trace
}  // namespace kuvcore

using namespace kuvcore::trace;

void KUVTRACE_SetTraceFile(const wchar_t* path, unsigned int buffer_size) {
  ErrnoKeeper keep_errno;
  kuvcore::MutexLock hold(TheLock());
  CloseLocked();
  _gTraceActive.store(false, std::memory_order_relaxed);
  if (!path) return;
  kuvcore::SystemPath sys_path(path);
  if (!sys_path.ok()) return;
  FILE* file = kuvcore::Platform::OpenStream(sys_path.c_str(), kuvcore::Platform::kOpenCreate);
  if (!file) return;
  size_t size = buffer_size < kMinBufferSize ? kMinBufferSize : buffer_size;
  unsigned char* a = new (std::nothrow) unsigned char[size];
  unsigned char* b = a ? new (std::nothrow) unsigned char[size] : nullptr;
  if (!b) {
    delete[] a;
    std::fclose(file);  // stays on disk, empty
    return;
  }
  _gTrace = file;
  _gTraceBufferSize = size;
  _gTraceBuffer = _gTracePtr = a;
  _gTraceSpareBuffer = _gTraceSparePtr = b;
  g_cap = g_spare_cap = size;

  kuvcore::rec::StoreU32(_gTracePtr, 0, kMagic);
  _gTracePrevClock = _gTraceClock;
  _gTraceClock = Now();
  kuvcore::rec::StoreI64(_gTracePtr, 4, _gTraceClock);
  _gTracePtr += kHeaderSize;
  ThreadRecord();
  g_fd.store(fileno(file));
  WriteOut();
  internal::InstallHooksLocked();
  if (_gTraceEnabled.load(std::memory_order_relaxed)) {
    _gTraceActive.store(true, std::memory_order_relaxed);
    PutTimed(kResumeRecord, -1);
  }
}

void KUVTRACE_Begin(unsigned int id, ...) {
  va_list args;
  va_start(args, id);
  AppendRecord(kBeginRecord, 0, [&](RecordWriter& w) {
    w.Byte(static_cast<uint8_t>(id));
    if (ValuesRecorded()) {
      int code = va_arg(args, int);
      EncodeArgs(w, code, args);
    } else {
      w.Byte(0);
    }
  });
  va_end(args);
}

void KUVTRACE_Return(int code, ...) {
  va_list args;
  va_start(args, code);
  AppendRecord(kReturnRecord, 0, [&](RecordWriter& w) {
    if (ValuesRecorded()) {
      EncodeArgs(w, code, args);
    } else {
      w.Byte(0);
    }
  });
  va_end(args);
}

void KUVTRACE_Event(int number, long long value, const wchar_t* text) {
  AppendRecord(kEventRecord, kLevelEvents, [&](RecordWriter& w) {
    PutFixed32(w, static_cast<uint32_t>(number));
    PutFixed64(w, static_cast<uint64_t>(value));
    PutWideText(w, text);
  });
}

void KUVTRACE_ARGS(unsigned char*& pos, int code, va_list args) {
  MemoryWriter w(pos);
  EncodeArgs(w, code, args);
}

void KUVTRACE_Pause() {
  ErrnoKeeper keep_errno;
  kuvcore::MutexLock hold(TheLock());
  if (_gTraceActive.load(std::memory_order_relaxed)) {
    ThreadRecord();
    RoomTest();
    PutTimed(kPauseRecord, -1);
  }
  _gTraceActive.store(false, std::memory_order_relaxed);
  _gTraceEnabled.store(false, std::memory_order_relaxed);
}

void KUVTRACE_Resume() {
  ErrnoKeeper keep_errno;
  kuvcore::MutexLock hold(TheLock());
  _gTraceEnabled.store(true, std::memory_order_relaxed);
  if (!_gTrace) return;
  _gTraceActive.store(true, std::memory_order_relaxed);
  EnsureSmall(kMaxTimedRecord);
  PutTimed(kResumeRecord, -1);
}

void KUVTRACE_Flush() {
  ErrnoKeeper keep_errno;
  kuvcore::MutexLock hold(TheLock());
  if (!_gTraceActive.load(std::memory_order_relaxed)) return;
  ThreadRecord();
  EnsureSmall(kMaxTimedRecord);
  PutTimed(kFlushStartRecord, kFlushRequested);
  WriteOut();
  PutTimed(kFlushEndRecord, -1);
}

void KUVTRACE_Close() {
  ErrnoKeeper keep_errno;
  kuvcore::MutexLock hold(TheLock());
  CloseLocked();
}
