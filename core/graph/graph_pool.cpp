// GraphPool: creating, opening, flushing and closing one database.
#include "core/graph/graph_pool.h"

#include <cerrno>
#include <new>

#include "core/base/error.h"
#include "core/base/trace.h"
#include "core/graph/db_graph_impl.h"
#include "core/graph/graph.h"
#include "core/graph/graph_pool_manager.h"
#include "core/graph/kuv_config.h"
#include "core/graph/session.h"
#include "core/storage/cache.h"
#include "core/storage/db_header.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/structure_mngr.h"
#include "core/storage/structure_mngr_dynamic.h"

namespace kuvcore {

// Brings up one database in layers and takes the graph down before the storage: the storage comes
// first, then a graph built over its cache and pool, then the transaction lock is tied to the
// cache's write gate. Create and Open share Init and BuildGraph; a new graph's root sid goes into
// the database header, and a later Open reads it back from there. Failures come back as false or
// null with the code in errno, so cleanup on those paths saves and restores errno. The session
// count changes only in Register and Unregister; CanClose and GetStatistics read it.
const char* const GraphPool::LOGGER_NAME = "GraphPool";

GraphPool::GraphPool(GraphPoolManager* manager, const KUVConfig& config)
    : LogProducer(LOGGER_NAME, LogMngr::Get(LOGGER_NAME)),
      manager_(manager),
      config_(&config),
      storage_(LOGGER_NAME, config.GetStorageConfig(), config.GetCacheConfig(),
               config.GetEraserConfig()) {
  // Registration waits for the constructor body, when the members are initialised, because the
  // manager receives this object's pointer. A null manager is allowed, and the destructor tests
  // for it again.
  if (manager_ != nullptr) manager_->Register(this);
}

GraphPool::~GraphPool() {
  KUVTRACE_BEGIN(trace::kGraphPoolDestruct, KUVTRACE_PTR, this, KUVTRACE_END);
  // Nothing is written back for a read-only database or one whose storage never opened.
  if (GetCache() != nullptr && storage_.IsOpen() && !storage_.IsReadOnly()) storage_.Flush();
  // The graph was built on the storage's cache, structure manager and pool, so it must go before
  // Close.
  DeleteGraph();
  lock_.SetWriteGate(nullptr);  // the cache goes with the storage
  storage_.Close();
  if (manager_ != nullptr) manager_->Unregister(this);
  KUVTRACE_RETURN(trace::kGraphPoolDestruct, KUVTRACE_END);
}

void GraphPool::DeleteGraph() {
  delete graph_;
  graph_ = nullptr;
}

bool GraphPool::CheckNotOpen() {
  // The graph is tested first, so its message wins when both exist. A cache without a graph is
  // enough to refuse.
  const char* open = graph_ != nullptr     ? "The Graph is already open."
                     : GetCache() != nullptr ? "The cache is already open."
                                             : nullptr;
  if (open == nullptr) return true;
  if (IsLoggable(LogLevel::kSevere)) LogSevere(open);
  return Error::Fail(Error::kAlreadyOpen);
}

bool GraphPool::Create(const wchar_t* path, const wchar_t* alias) {
  if (!CheckNotOpen()) return false;
  // Init runs only after the storage exists. If it fails, the alias and the lock are left
  // untouched.
  if (!storage_.Create(String(path)) || !Init(true, false)) return false;
  storage_.FinishCreate(alias);
  lock_.SetReadOnly(false);
  lock_.SetWriteGate(&storage_.GetCache()->GetWriteGate());
  return true;
}

bool GraphPool::Open(const wchar_t* path, bool readOnly) {
  if (!CheckNotOpen()) return false;
  bool upgrading = false;
  if (!storage_.Open(String(path), readOnly, upgrading)) return false;
  if (!Init(false, upgrading)) {
    // DeleteGraph may run code that changes errno; the caller must see the code of the failed
    // Init.
    int err = errno;
    DeleteGraph();
    errno = err;
    return false;
  }
  // The structures opened by Init converted their records while the
  // upgrade marker was set.
  storage_.FinishOpen(upgrading);
  lock_.SetReadOnly(readOnly);
  lock_.SetWriteGate(&storage_.GetCache()->GetWriteGate());
  return true;
}

bool GraphPool::Init(bool create, bool upgrading) {
  // The order matters: BuildGraph uses the header, cache and structure manager of the initialised
  // storage.
  return storage_.Init(create, upgrading) && BuildGraph(create);
}

Graph* GraphPool::GetGraph() const { return graph_; }

bool GraphPool::BuildGraph(bool create) {
  DbHeader* header = storage_.GetHeader();
  // kNoSid asks for a new graph; otherwise the graph is reopened from the root that an earlier
  // Create stored.
  uint64_t root = create ? kNoSid : header->GetGraphRoot();
  if (builder_ != nullptr) {
    // The builder takes root by reference and stores a new graph's sid there, as the other branch
    // does through GetRootSid.
    graph_ = builder_->Build(storage_.GetCache(), storage_.GetDynamicMngr(), root, storage_.GetPool());
  } else {
    graph_ = new (std::nothrow) DbGraphImpl(storage_.GetCache(), storage_.GetDynamicMngr(), root,
                                            storage_.GetPool());
    if (graph_ == nullptr) {
      if (IsLoggable(LogLevel::kSevere)) LogSevere("The graph can not be created.");
      return Error::Fail(Error::kOutOfMemory);
    }
    // The constructor cannot return a failure, so IsOk reports it; the half-made graph is deleted
    // and graph_ is null again.
    if (!graph_->IsOk()) {
      const int code = errno;
      if (IsLoggable(LogLevel::kSevere)) {
        LogSevere(create ? "The graph can not be created." : "The graph can not be opened.");
      }
      DeleteGraph();
      errno = code;
      return false;
    }
    root = graph_->GetRootSid();
  }
  if (graph_ == nullptr) return false;
  // Only a new graph changes the header; opening leaves the stored root as it is.
  if (create) header->SetGraphRoot(root);
  return true;
}

bool GraphPool::CanClose() {
  // Read once, so the number logged is the number tested.
  uint32_t n = sessions_.load();
  if (GetCache() == nullptr || n == 0) return true;
  LogFormat(LogLevel::kSevere, L"There are %u sessions still active.", n);
  return Error::Fail(Error::kSessionActive);
}

bool GraphPool::Flush() {
  KUVTRACE_BEGIN(trace::kGraphPoolFlush, KUVTRACE_PTR, this, KUVTRACE_END);
  bool ok = storage_.Flush();
  KUVTRACE_RETURN(trace::kGraphPoolFlush, KUVTRACE_BOOL, ok ? 1 : 0, KUVTRACE_END);
  return ok;
}

uint32_t GraphPool::WarmUp() { return storage_.WarmUp(); }

void GraphPool::GetStatistics(Statistics& out) {
  KUVTRACE_BEGIN(trace::kGraphPoolGetStatistics, KUVTRACE_PTR, this, KUVTRACE_PTR, &out,
                 KUVTRACE_END);
  // Clearing first leaves the cache figures at zero when there is no cache.
  out = Statistics();
  if (Cache* cache = GetCache()) {
    Cache::Statistics s;
    cache->GetStatistics(s);
    out.read = s.read;
    out.written = s.write;
    out.data = s.data;
    out.cache = s.cache;
    out.temp = s.temp;
  }
  out.sessions = sessions_.load();
  KUVTRACE_RETURN(trace::kGraphPoolGetStatistics, KUVTRACE_END);
}

Session* GraphPool::NewSession() {
  KUVTRACE_BEGIN(trace::kGraphPoolNewSession, KUVTRACE_PTR, this, KUVTRACE_END);
  Session* session = new (std::nothrow) Session(this, storage_.GetTempEraser());
  if (session == nullptr) {
    Error::Set(Error::kOutOfMemory);
  } else if (!session->Init()) {
    // The code of the failed Init must outlast the session's destructor.
    int err = errno;
    delete session;
    session = nullptr;
    errno = err;
  }
  KUVTRACE_RETURN(trace::kGraphPoolNewSession, KUVTRACE_PTR, static_cast<void*>(session),
                  KUVTRACE_END);
  return session;
}

void GraphPool::Register(Session*) { sessions_.fetch_add(1); }

void GraphPool::Unregister(Session*) { sessions_.fetch_sub(1); }

}  // namespace kuvcore
