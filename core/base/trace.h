// The call-trace recorder: a compact binary account of the traced engine
// operations (a begin record with the arguments, a return record with the
// results), the application's events and the recorder's own pauses and
// flushes, each with the microseconds since the record before.
//
// One recorder per process, at most one trace file at a time. Its state is
// exported under fixed names so native callers can read it and change the
// settings; _gTraceLock guards all of it. Call sites test the settings
// without the lock (the flags are relaxed atomics with the layout of a bool
// and a 32-bit number) and the recorder tests the active state again under
// the lock.
//
// File: magic 0xA7E10002 and the signed 64-bit start time in microseconds,
// both little-endian, then records. Fixed-width fields are little-endian;
// time deltas, thread identifiers, counts and lengths are big-endian
// base-128 numbers (record.h). Pointer values take this build's pointer
// width.
//
// A traced operation:
//   KUVTRACE_BEGIN(kuvcore::trace::kGraphNewNode,
//                  KUVTRACE_PTR, this, KUVTRACE_PTR, tx, KUVTRACE_U64, type,
//                  KUVTRACE_END);
//   ...
//   KUVTRACE_RETURN(kuvcore::trace::kGraphNewNode, KUVTRACE_U64, oid,
//                   KUVTRACE_END);
// Every value must have exactly the type its code names (an int for codes
// 3, 4 and 5; unsigned long long for 8; long long for 6; a pointer for 1):
// the lists are read as C variable arguments.
#ifndef KUVCORE_BASE_TRACE_H_
#define KUVCORE_BASE_TRACE_H_

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/base/mutex.h"
#include "core/base/trace_ids.h"

// Codes of the typed values in begin and return lists.
enum KUVTraceCode : int {
  KUVTRACE_END = 0,      // ends the list
  KUVTRACE_PTR = 1,      // void*: pointer-width bytes
  KUVTRACE_STRING = 2,   // kuvcore::String* (null: empty text)
  KUVTRACE_BOOL = 3,     // int: one byte, 0 or 1
  KUVTRACE_I32 = 4,      // int
  KUVTRACE_U32 = 5,      // unsigned int
  KUVTRACE_I64 = 6,      // long long
  KUVTRACE_VALUE = 7,    // kuvcore::Value* (null: a null value)
  KUVTRACE_U64 = 8,      // unsigned long long
  KUVTRACE_DOUBLE = 9,   // double
  KUVTRACE_BYTES = 10,   // int length, then const void* (negative or null: no bytes)
  KUVTRACE_UTF8 = 11,    // kuvcore::UTF8* (recorded as code 2; null: empty)
  KUVTRACE_WSTRING = 12, // const wchar_t* (recorded as code 2; null: empty)
};

namespace kuvcore {
namespace trace {

constexpr uint32_t kMagic = 0xA7E10002u;
constexpr size_t kHeaderSize = 12;
// Room kept free before every begin, return, event and pause record.
constexpr size_t kRoomTest = 1024;
constexpr size_t kMinBufferSize = 1024;

// Record types (the first byte of each record); 6 is unused.
enum RecordType : uint8_t {
  kThreadRecord = 0,
  kResumeRecord = 1,
  kPauseRecord = 2,
  kEventRecord = 3,
  kBeginRecord = 4,
  kReturnRecord = 5,
  kFlushStartRecord = 7,
  kFlushEndRecord = 8,
};

// Reasons of a flush-start record.
enum : uint8_t { kFlushFull = 0, kFlushRequested = 1 };

// _gTraceLevel bits.
enum : uint32_t { kLevelEvents = 1, kLevelCalls = 2, kLevelValues = 4 };

// The low 32 bits of a thread's system identifier, as thread records carry it.
uint32_t ThreadNumber(pthread_t thread);

// The recorder's clock (microseconds since the epoch); null restores the
// wall clock. For tests that need fixed time deltas.
void SetClockForTesting(int64_t (*clock)());

}  // namespace trace
}  // namespace kuvcore

// ---- Recorder state (guarded by _gTraceLock) ----
extern std::atomic<bool> _gTraceEnabled;          // true: tracing is allowed
extern std::atomic<bool> _gTraceActive;           // a file is open and recording
extern std::atomic<uint32_t> _gTraceLevel;        // 0xFFFFFFFF
extern std::atomic<uint32_t> _gTraceGroup;        // 0xFFFF
extern std::atomic<uint32_t> _gTraceFunctionMode; // 1: only state changes
extern std::atomic<int32_t> _gTraceMode;          // 0 stream, otherwise ring
extern size_t _gTraceBufferSize;                  // bytes of each buffer
extern FILE* _gTrace;                             // the open trace file
extern unsigned char* _gTraceBuffer;              // current buffer
extern unsigned char* _gTracePtr;                 // its write position
extern unsigned char* _gTraceSpareBuffer;         // the second buffer
extern unsigned char* _gTraceSparePtr;            // end of its data (ring mode)
extern int64_t _gTraceClock;                      // time of the latest timed record
extern int64_t _gTracePrevClock;                  // _gTraceClock before that
extern pthread_t _gTraceThread;                   // thread of the latest thread record
extern kuvcore::Mutex& _gTraceLock;               // never destroyed

// The handler each hooked signal had before the recorder's hook, and
// whether the hook is installed; indexed by signal number.
struct KUVTraceSavedSignal {
  struct sigaction action;
  bool hooked;
};
extern KUVTraceSavedSignal _gPreviousSignals[32];

// ---- Recorder ----
// Closes any open trace file (its buffered records written out first) and
// opens path, created or truncated, with two buffers of buffer_size bytes
// (at least 1024). A null path only closes. Whether tracing is now active
// shows in _gTraceActive.
void KUVTRACE_SetTraceFile(const wchar_t* path, unsigned int buffer_size);
// A begin record: the trace function id, then code/value pairs ended by 0.
void KUVTRACE_Begin(unsigned int id, ...);
// A return record: the first code, its value, further pairs, ended by 0.
void KUVTRACE_Return(int code, ...);
// An event record, when tracing is active and the level has bit 1.
void KUVTRACE_Event(int number, long long value, const wchar_t* text);
// Encodes the typed values starting with code into memory at pos (which
// must have room) and the closing 0 byte; pos ends after the last byte.
void KUVTRACE_ARGS(unsigned char*& pos, int code, va_list args);

// ---- Control ----
// Pause record when active; tracing disabled and inactive.
void KUVTRACE_Pause();
// Tracing enabled; with a file open, active again and a resume record.
void KUVTRACE_Resume();
// When active: flush-start (reason 1), write-out, flush-end.
void KUVTRACE_Flush();
// Pause record when active, write-out, close, buffers freed.
void KUVTRACE_Close();

// ---- Signals ----
// Hooks SIGFPE, SIGILL, SIGBUS, SIGABRT, SIGHUP, SIGINT, SIGQUIT and SIGTERM
// where not hooked yet, keeping the handler each had.
void KUVTRACE_SetSignals();
// The hook: writes the buffered records out, then chains to the saved
// handler (or ends the process by the signal's default action).
void KUVTRACE_SignalCallback(int signal);
// For the library's unload hook: puts back the saved action of every
// signal whose installed handler is still the recorder's hook.
void KUVTRACE_RestoreSignals();
// With keep set, later hooks go only on signals whose action is still the
// default or ignore: a handler someone else installed stays in place. A Java
// virtual machine owns its handlers and checks that nobody replaced them,
// so the library's load hook sets this.
void KUVTRACE_KeepForeignHandlers(bool keep);

// Whether a traced operation with this id records now: one relaxed load
// when tracing is off.
inline bool KUVTRACE_Selected(unsigned id) {
  if (!_gTraceActive.load(std::memory_order_relaxed)) return false;
  return (_gTraceLevel.load(std::memory_order_relaxed) & kuvcore::trace::kLevelCalls) &&
         (_gTraceFunctionMode.load(std::memory_order_relaxed) & kuvcore::trace::TraceModeOf(id)) &&
         (_gTraceGroup.load(std::memory_order_relaxed) & kuvcore::trace::TraceGroupOf(id));
}

#define KUVTRACE_BEGIN(id, ...)                                  \
  do {                                                           \
    if (KUVTRACE_Selected(id)) KUVTRACE_Begin((id), __VA_ARGS__); \
  } while (0)

#define KUVTRACE_RETURN(id, ...)                              \
  do {                                                        \
    if (KUVTRACE_Selected(id)) KUVTRACE_Return(__VA_ARGS__);  \
  } while (0)

#endif  // KUVCORE_BASE_TRACE_H_
