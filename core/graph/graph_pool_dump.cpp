// GraphPool: the storage dump (the database's figures, then the graph's)
// and the data dump, written with C stdio to a file the caller names or,
// for the storage dump, to an open stream.
#include <cstdio>

#include "core/base/date_time.h"
#include "core/base/error.h"
#include "core/base/platform.h"
#include "core/base/system_path.h"
#include "core/base/trace.h"
#include "core/graph/db_graph_impl.h"
#include "core/graph/graph_pool.h"
#include "core/graph/session.h"
#include "core/storage/buddy_mem.h"
#include "core/storage/structure_mngr_dynamic.h"

namespace kuvcore {

namespace {

int KbInt(uint64_t bytes) { return static_cast<int>((bytes + 1023) / 1024); }

}  // namespace

FILE* GraphPool::OpenDumpFile(const wchar_t* path, const char* message) {
  SystemPath sys(path != nullptr ? path : L"");
  FILE* file = path != nullptr && path[0] != 0 && sys.ok()
                   ? Platform::OpenStream(sys.c_str(), Platform::kOpenCreate)
                   : nullptr;
  if (file == nullptr) {
    LogFormat(LogLevel::kSevere, L"%s \"%ls\".", message, path != nullptr ? path : L"");
    Error::Set(Error::kCannotOpenFile);
  }
  return file;
}

bool GraphPool::CloseDumpFile(FILE* file, const wchar_t* path) {
  // A full disk shows in the stream's error flag or, for what the buffer
  // still holds, in the close.
  const bool written = std::ferror(file) == 0;
  const bool closed = std::fclose(file) == 0;
  if (written && closed) return true;
  LogFormat(LogLevel::kSevere, L"The dump file \"%ls\" could not be written.", path);
  return Error::Fail(Error::kIOError);
}

bool GraphPool::WriteStorageDump(Session* session, FILE* out) {
  String now;
  DateTime(DateTime::Now()).FormatISODateTime(now);
  std::fprintf(out, "%ls\n", now.c_str());
  std::fprintf(out, "SESSIONS = %u\n", static_cast<unsigned>(sessions_.load()));
  const BuddyMem* heap = storage_.GetDynamicMngr() != nullptr ? storage_.GetDynamicMngr()->GetHeap() : nullptr;
  const uint64_t used = heap != nullptr ? heap->Bytes() : 0;
  const uint64_t held = heap != nullptr ? heap->Allocated() : 0;
  std::fprintf(out, "DBHEADER = %dKB\n", KbInt(held));
  std::fprintf(out, "DYNMNGR = %dKB / %dKB\n", KbInt(used), KbInt(held));
  return graph_->WriteDump(session, out);
}

bool GraphPool::DumpStorage(Session* session, const wchar_t* path) {
  KUVTRACE_BEGIN(trace::kGraphPoolDumpStoragePath, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(session), KUVTRACE_WSTRING, path, KUVTRACE_END);
  bool ok = CheckSession(session) && CheckTarget(path, "dump");
  FILE* file = ok ? OpenDumpFile(path, "Error opening the dump storage file") : nullptr;
  if (file != nullptr) {
    const bool wrote = WriteStorageDump(session, file);
    const int code = errno;
    ok = CloseDumpFile(file, path) && wrote;
    // A refused lock is the first fault.
    if (!wrote) errno = code;
  } else {
    ok = false;
  }
  KUVTRACE_RETURN(trace::kGraphPoolDumpStoragePath, KUVTRACE_BOOL, ok ? 1 : 0, KUVTRACE_END);
  return ok;
}

bool GraphPool::DumpStorage(Session* session, FILE* out) {
  KUVTRACE_BEGIN(trace::kGraphPoolDumpStorageStream, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(session), KUVTRACE_PTR, static_cast<void*>(out), KUVTRACE_END);
  bool ok = CheckSession(session);
  if (ok && out == nullptr) ok = Error::Fail(Error::kNullPointer);
  // The stream's writes are the caller's to check; only a refused lock
  // fails the dump.
  if (ok) ok = WriteStorageDump(session, out);
  KUVTRACE_RETURN(trace::kGraphPoolDumpStorageStream, KUVTRACE_BOOL, ok ? 1 : 0, KUVTRACE_END);
  return ok;
}

bool GraphPool::DumpData(Session* session, const wchar_t* path) {
  KUVTRACE_BEGIN(trace::kGraphPoolDumpData, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(session), KUVTRACE_WSTRING, path, KUVTRACE_END);
  bool ok = CheckSession(session) && CheckTarget(path, "dump");
  FILE* file = ok ? OpenDumpFile(path, "Error opening the dump data file") : nullptr;
  if (file != nullptr) {
    const bool wrote = graph_->DumpData(session, file);
    const int code = errno;
    ok = CloseDumpFile(file, path) && wrote;
    // A refused lock is the first fault.
    if (!wrote) errno = code;
  } else {
    ok = false;
  }
  KUVTRACE_RETURN(trace::kGraphPoolDumpData, KUVTRACE_BOOL, ok ? 1 : 0, KUVTRACE_END);
  return ok;
}

}  // namespace kuvcore
