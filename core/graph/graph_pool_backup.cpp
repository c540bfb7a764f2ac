// GraphPool: backup to and restore from a backup document. The database
// writes and reads the top object "kuv" ("version", then the header part
// "dbheader"); the graph writes and reads "schema".
#include <cerrno>
#include <cwchar>
#include <new>

#include "core/base/error.h"
#include "core/base/serialize/serialize.h"
#include "core/base/serialize/serialize_in_json.h"
#include "core/base/serialize/serialize_out_json.h"
#include "core/base/value.h"
#include "core/graph/db_graph_impl.h"
#include "core/graph/graph_pool.h"
#include "core/graph/session.h"
#include "core/storage/cache.h"
#include "core/storage/db_header.h"
#include "core/storage/pool_temporary.h"
#include "core/storage/restore_disposer.h"
#include "core/storage/structure_mngr_temp.h"
#include "core/structures/oid_generator.h"

namespace kuvcore {

// What the reading of "kuv" has seen.
class GraphPool::SerializeInData : public SerializeIn::Listener::Data {
 public:
  // Where the reader stands: before "kuv", directly inside it, or inside "dbheader". A whole
  // document goes kTop, kKuv, kHeader, kKuv. There is no state for "schema", whose content is
  // handed to the graph.
  enum State { kTop = 1, kKuv = 2, kHeader = 3 };

  explicit SerializeInData(SerializeIn* in) : Data(in) {}

  int state = kTop;
  // The four flags record what has been met, so that repeated, misplaced and absent members can be
  // told apart from good ones. The last one belongs to "dbheader", the others to "kuv".
  bool version = false;
  bool header = false;
  bool schema = false;
  bool name = false;
};

namespace {

// A path for a log line: a null pointer must not reach %ls.
const wchar_t* Shown(const wchar_t* path) { return path != nullptr ? path : L""; }

bool Is(const wchar_t* name, const wchar_t* element) { return std::wcscmp(name, element) == 0; }

}  // namespace

// Null is tested first because the next test calls the session. After success the callers use
// graph_ without a test of their own.
bool GraphPool::CheckSession(Session* session) {
  if (session == nullptr) {
    if (IsLoggable(LogLevel::kSevere)) LogSevere("The session is null.");
    return Error::Fail(Error::kNullPointer);
  }
  if (session->GetGraphPool() != this) {
    if (IsLoggable(LogLevel::kSevere)) LogSevere("The session belongs to another database.");
    return Error::Fail(Error::kInvalidArgument);
  }
  if (graph_ == nullptr) {
    if (IsLoggable(LogLevel::kSevere)) LogSevere("The database has no graph.");
    return Error::Fail(Error::kNullPointer);
  }
  return true;
}

// Called before the target is opened, since opening it for output could destroy the database's own
// content.
bool GraphPool::CheckTarget(const wchar_t* path, const char* what) {
  if (!storage_.IsOwnFile(path)) return true;
  LogFormat(LogLevel::kSevere, L"The %s file \"%ls\" is a file of the database itself.", what, path);
  return Error::Fail(Error::kInvalidArgument);
}

bool GraphPool::Backup(Session* session, const wchar_t* path) {
  if (!CheckSession(session) || !CheckTarget(path, "backup")) return false;
  SerializeOutJSON out(path);
  if (!out.IsOk()) {
    // Only an out-of-memory code is kept; any other reason for the failed opening is reported as
    // kCannotOpenFile.
    const int code = errno == Error::kOutOfMemory ? Error::kOutOfMemory : Error::kCannotOpenFile;
    LogFormat(LogLevel::kSevere, L"Error opening the XML export data file \"%ls\".", Shown(path));
    return Error::Fail(code);
  }
  const String alias = GetHeader()->GetAlias();
  LogFormat(LogLevel::kInfo, L"GraphPool '%ls' is being saved to '%ls' backup file...", alias.c_str(), path);
  // Cleared so that the code read after the export comes from writing this document, not from
  // earlier work.
  errno = 0;
  out.BeginObject(Serialize::KUV);
  // The restore listener accepts only version 1 and wants it before the other members, so this
  // value and its place must change together with OnSerializeAttribute.
  out.AddAttribute(Serialize::KUV_VERSION, 1u, true);
  out.BeginObject(Serialize::DBHEADER);
  out.AddAttribute(Serialize::DBHEADER_NAME, alias.c_str(), false);
  out.EndObject(true);
  const bool exported = graph_->Export(session, &out);
  // The output's state and errno are taken before the closing calls, which could change both.
  const bool written = out.IsOk();
  int code = errno;
  out.EndObject(false);
  const bool finished = out.Finish();
  // Both are needed: the export may succeed while the last of the output fails in Finish.
  if (exported && finished) {
    LogFormat(LogLevel::kInfo, L"GraphPool '%ls' backup finished.", alias.c_str());
    return true;
  }
  if (!written || !finished) {
    // Not the whole document reached the file. A structure that could not
    // be read keeps its code.
    if (code != Error::kInvalidDatabaseFormat && code != Error::kOutOfMemory) code = Error::kIOError;
    LogFormat(LogLevel::kSevere, L"The backup file \"%ls\" could not be written.", path);
  } else {
    LogFormat(LogLevel::kSevere, L"The graph could not be read for the backup file \"%ls\".", path);
  }
  // A failure that left errno at 0 still needs a code, so it becomes kIOError.
  return Error::Fail(code != 0 ? static_cast<unsigned>(code) : static_cast<unsigned>(Error::kIOError));
}

bool GraphPool::Restore(const wchar_t* backupPath) {
  if (graph_ == nullptr || GetCache() == nullptr) {
    if (IsLoggable(LogLevel::kSevere)) LogSevere("A backup is restored only into an open database.");
    return Error::Fail(Error::kInvalidDestination);
  }
  // One read serves both the test and the message.
  const uint32_t live = sessions_.load();
  if (live != 0) {
    LogFormat(LogLevel::kSevere, L"There are %u sessions still active.", live);
    return Error::Fail(Error::kSessionActive);
  }
  if (IsReadOnly()) {
    if (IsLoggable(LogLevel::kSevere)) LogSevere("A read-only database can not be restored.");
    return Error::Fail(Error::kNotSupported);
  }
  SchemaPersistent* schema = graph_->GetSchema();
  // All four must be zero, since the import adds to what is there and does not merge with existing
  // types, attributes, indexes or oids.
  if (schema == nullptr || schema->GetTypes()->Positions() != 0 || schema->GetAttributes()->Positions() != 0 ||
      schema->GetIndexes()->Positions() != 0 || schema->GetOidGenerator()->Count() != 0) {
    LogFormat(LogLevel::kSevere, L"The database \"%ls\" is not empty: a backup is restored only into a new one.",
              GetPath().c_str());
    return Error::Fail(Error::kInvalidDestination);
  }
  PoolTemporary* pool = nullptr;
  StructureMngrTemp* mngr = nullptr;
  // The reader gets a temporary pool and structure manager from the storage, as no session is
  // there to lend its own.
  if (!storage_.OpenSession(pool, mngr)) {
    LogFormat(LogLevel::kSevere, L"Not enough memory to restore the backup file \"%ls\".", Shown(backupPath));
    return Error::Fail(Error::kOutOfMemory);
  }
  // Declared before the reader, which holds its address, so it is destroyed after it.
  RestoreDisposer disposer(GetTempEraser());
  SerializeInJSON in(backupPath, pool, mngr, &disposer);
  if (!in.IsOk()) {
    const int code = errno == Error::kOutOfMemory ? Error::kOutOfMemory : Error::kCannotOpenFile;
    LogFormat(LogLevel::kSevere, L"The backup file \"%ls\" can not be opened.", Shown(backupPath));
    return Error::Fail(code);
  }
  SerializeInData* data = new (std::nothrow) SerializeInData(&in);
  // Cleared so that the code examined below comes from this reading. If it stays 0 on failure, the
  // document is blamed with kInvalidDatabaseFormat.
  errno = 0;
  if (data != nullptr && in.Push(this, data)) {
    // The restore changes pages as a writer does, without the lock: no
    // session uses the database.
    WriteGate::Writer writing(GetCache()->GetWriteGate());
    // The outcome is not taken from here but from IsOk and Depth after the write gate has been
    // released.
    in.Run();
    // Also after a failure: a "schema" read whole stays, and its objects
    // are counted.
    graph_->UpdateCount();
  }
  // The listener leaves the stack only at the end of "kuv".
  if (data != nullptr && in.IsOk() && in.Depth() == 0) return true;
  // A null data means the allocation failed, whatever errno holds.
  int code = data == nullptr ? static_cast<int>(Error::kOutOfMemory) : errno;
  // Faults of the storage keep their codes; everything else is the
  // document's.
  if (code != Error::kOutOfMemory && code != Error::kIOError) code = Error::kInvalidDatabaseFormat;
  LogFormat(LogLevel::kSevere, L"The backup file \"%ls\" could not be restored (line %u).", Shown(backupPath),
            in.GetLine());
  return Error::Fail(code);
}

// ---- the restore listener ------------------------------------------------------

namespace {

// Ends a listener callback with one log line and the format code; the false it returns tells the
// reader that the callback refused.
bool Refuse(const LogProducer& log, const wchar_t* what) {
  log.LogFormat(LogLevel::kSevere, L"Backup refused: %ls", what);
  return Error::Fail(Error::kInvalidDatabaseFormat);
}

}  // namespace

// Judges an object by the current state: only "kuv" at the top, only "dbheader" or "schema" inside
// it, and none inside "dbheader".
bool GraphPool::OnSerializeBeginObject(Data* base, const wchar_t* name) {
  SerializeInData* d = static_cast<SerializeInData*>(base);
  if (d->state == SerializeInData::kTop) {
    if (!Is(name, Serialize::KUV)) return Refuse(*this, L"the document is no database backup.");
    d->state = SerializeInData::kKuv;
    return true;
  }
  if (d->state != SerializeInData::kKuv) return Refuse(*this, L"an object inside \"dbheader\".");
  const bool header = Is(name, Serialize::DBHEADER);
  if (!header && !Is(name, Serialize::SCHEMA)) return Refuse(*this, L"an unknown member of \"kuv\".");
  if (!d->version) return Refuse(*this, L"\"version\" does not come first.");
  // Picks the flag for the member at hand, so one test finds a repeat of either. The two members
  // may come in either order.
  bool& seen = header ? d->header : d->schema;
  if (seen) return Refuse(*this, L"a member of \"kuv\" repeated.");
  seen = true;
  if (header) {
    d->state = SerializeInData::kHeader;
    return true;
  }
  // The graph goes on with the same reader. The state stays kKuv, so whatever follows "schema" is
  // judged as a member of "kuv".
  return graph_->Import(d->GetIn());
}

bool GraphPool::OnSerializeEndObject(Data* base) {
  SerializeInData* d = static_cast<SerializeInData*>(base);
  if (d->state == SerializeInData::kHeader) {
    if (!d->name) return Refuse(*this, L"\"dbheader\" lacks \"name\".");
    d->state = SerializeInData::kKuv;
    return true;
  }
  if (d->state != SerializeInData::kKuv) return false;
  // "version" needs no test here: neither flag can be set without it. An empty "kuv" is refused at
  // this point.
  if (!d->header || !d->schema) return Refuse(*this, L"\"kuv\" lacks \"dbheader\" or \"schema\".");
  graph_->UpdateCount();
  // This takes the listener off the stack, which Restore checks through Depth; d must not be used
  // afterwards.
  d->GetIn()->Pop();  // deletes d
  return true;
}

bool GraphPool::OnSerializeAttribute(Data* base, const wchar_t* name, Value* value) {
  SerializeInData* d = static_cast<SerializeInData*>(base);
  if (d->state == SerializeInData::kKuv && Is(name, Serialize::KUV_VERSION)) {
    uint64_t version = 0;
    // Catches a second "version" as well as a late one, both under the same message.
    if (d->version || d->header || d->schema) return Refuse(*this, L"\"version\" does not come first.");
    // A missing value, one that does not convert, and any number but 1 end alike: version 2
    // converts but is refused.
    if (value == nullptr || !SerializeIn::ToUnsigned(*value, ~uint64_t{0}, version) || version != 1) {
      return Refuse(*this, L"the backup's version is not supported.");
    }
    d->version = true;
    return true;
  }
  if (d->state == SerializeInData::kHeader && Is(name, Serialize::DBHEADER_NAME)) {
    if (d->name) return Refuse(*this, L"\"name\" repeated.");
    if (value == nullptr || value->GetType() != kStringType) return Refuse(*this, L"\"name\" is no text.");
    d->name = true;
    // The alias reaches the header as soon as it is read, so it stays even if a later part of the
    // document is refused.
    GetHeader()->SetAlias(value->GetString()->c_str());
    return true;
  }
  // Also the end for an attribute met before "kuv" and for an unknown one inside "dbheader".
  return Refuse(*this, L"an unknown member of \"kuv\".");
}

bool GraphPool::OnSerializeBeginArray(Data*, const wchar_t*) {
  return Refuse(*this, L"an array outside \"schema\".");
}

// No array is ever accepted by this listener, so its end, like an element below, is refused
// without a message.
bool GraphPool::OnSerializeEndArray(Data*) { return false; }

bool GraphPool::OnSerializeElement(Data*, Value&, const unsigned char*, unsigned) { return false; }

}  // namespace kuvcore
