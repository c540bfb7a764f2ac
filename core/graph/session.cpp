// Session: its temporary structures, its counts and its close.
#include "core/graph/session.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/base/error.h"
#include "core/base/trace.h"
#include "core/graph/db_graph_impl.h"
#include "core/graph/graph_pool.h"
#include "core/graph/schema_tx.h"
#include "core/index/bitmap.h"
#include "core/storage/pool_temporary.h"
#include "core/storage/segment_eraser.h"
#include "core/storage/structure_mngr_temp.h"

namespace kuvcore {

// Builds the session's temporary structures in dependency order, counts their users and takes them
// down in reverse. Init opens the pool and manager first because the bitmap store and the schema
// are constructed on them, and it shares ReleaseTemp with the destructor as the one way to undo
// that. Without a graph Init still succeeds and schema_ stays null.
Session::Session(GraphPool* db, SegmentEraser* eraser)
    : Tx(db->GetTxLock()), db_(db), manager_(db), eraser_(eraser) {
  manager_->Register(this);
}

Session::~Session() {
  KUVTRACE_BEGIN(trace::kSessionDestruct, KUVTRACE_PTR, this, KUVTRACE_END);
  if (objects_.load() != 0 || values_.load() != 0) {
    // Their destructors would unregister with freed memory.
    CanClose();
    std::fprintf(stderr, "Session: deleted while object sets or value iterators live\n");
    std::abort();
  }
  // Releasing here leaves the state Unlocked, so ~Tx, which runs after this body, finds no held
  // lock to report again.
  if (!Tx::CanClose()) ForceRelease();
  // Streams the caller still holds stop reading this session's structures.
  UnbindTextStreams();
  ReleaseTemp();
  // Last, so the database counts this session until its structures are gone.
  manager_->Unregister(this);
  KUVTRACE_RETURN(trace::kSessionDestruct, KUVTRACE_END);
}

// Copes with a half-built session, since deleting null does nothing and the eraser calls are
// guarded. The schema and bitmaps go first because they were built on mngr_ and pool_. Nulling the
// fields makes a second call harmless and lets Init run again.
void Session::ReleaseTemp() {
  delete schema_;
  schema_ = nullptr;
  delete bitmaps_;
  bitmaps_ = nullptr;
  if (mngr_ != nullptr) eraser_->ReleaseStructureMngr(mngr_);
  if (pool_ != nullptr) eraser_->ReleasePool(pool_);
  mngr_ = nullptr;
  pool_ = nullptr;
  SetTempStructures(nullptr, nullptr);
}

bool Session::Init() {
  if (pool_ != nullptr) return true;
  if (!db_->GetStorage().OpenSession(pool_, mngr_)) {
    int err = errno;
    if (IsLoggable(LogLevel::kSevere)) LogSevere("Error creating a session pool.");
    errno = err;
    return false;
  }
  bitmaps_ = new (std::nothrow) Bitmap(pool_, mngr_, kNoSid);
  if (bitmaps_ == nullptr || !bitmaps_->IsOk()) {
    // Read before ReleaseTemp and the logging, either of which may change errno.
    int err = bitmaps_ == nullptr ? static_cast<int>(Error::kOutOfMemory) : errno;
    ReleaseTemp();
    if (IsLoggable(LogLevel::kSevere)) LogSevere("The session's temporary bitmaps can not be created.");
    errno = err;
    return false;
  }
  DbGraphImpl* graph = db_->GetGraphImpl();
  if (graph != nullptr) {
    schema_ = new (std::nothrow) SchemaTx(graph->GetSchema(), pool_, mngr_);
    if (schema_ == nullptr || !schema_->IsOk()) {
      int err = schema_ == nullptr ? static_cast<int>(Error::kOutOfMemory) : errno;
      ReleaseTemp();
      if (IsLoggable(LogLevel::kSevere)) LogSevere("The session's schema can not be created.");
      errno = err;
      return false;
    }
  }
  // Tx sees the pool and manager only once everything is built.
  SetTempStructures(pool_, mngr_);
  return true;
}

bool Session::CanClose() {
  if (!Tx::CanClose()) return false;
  if (objects_.load() > 0) {
    if (IsLoggable(LogLevel::kSevere)) LogSevere("Objects references still active when closing.");
    return Error::Fail(Error::kTemporaryStillOpen);
  }
  if (values_.load() > 0) {
    if (IsLoggable(LogLevel::kSevere)) LogSevere("Values references still active when closing.");
    return Error::Fail(Error::kTemporaryStillOpen);
  }
  return true;
}

Graph* Session::GetDbGraph() {
  KUVTRACE_BEGIN(trace::kSessionGetDbGraph, KUVTRACE_PTR, this, KUVTRACE_END);
  Graph* graph = db_->GetGraph();
  if (graph == nullptr) Error::Set(Error::kNotSupported);
  KUVTRACE_RETURN(trace::kSessionGetDbGraph, KUVTRACE_PTR, static_cast<void*>(graph),
                  KUVTRACE_END);
  return graph;
}

// Only the number is kept, so each Register needs exactly one Unregister. One too many at 0 wraps
// to 4294967295, and CanClose then refuses.
void Session::Register(Objects*) { objects_.fetch_add(1); }

void Session::Unregister(Objects*) { objects_.fetch_sub(1); }

void Session::Register(Values*) { values_.fetch_add(1); }

void Session::Unregister(Values*) { values_.fetch_sub(1); }

}  // namespace kuvcore
