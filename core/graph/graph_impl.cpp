// GraphImpl: the graph object's life, its stored record and counts, the
// lock operations and the routines every operation shares: catalogue
// look-ups, typing and checking oids, recording an edge, attribute names
// and the text check.
#include "core/graph/graph_impl.h"

#include <cerrno>
#include <cstring>
#include <locale>
#include <sstream>
#include <new>

#include "core/base/error.h"
#include "core/base/record.h"
#include "core/base/trace.h"
#include "core/index/bitmap.h"
#include "core/storage/structure_mngr.h"
#include "core/storage/structure_parts.h"
#include "core/structures/edge_clusters.h"
#include "core/structures/elink.h"
#include "core/structures/oid_block.h"
#include "core/structures/oid_generator.h"

namespace kuvcore {

const char* const GraphImpl::LOGGER_NAME = "Graph";

// slot_sid_ starts as kNoSid and the slot lock as null, so destroying a graph that was never
// initialised gives back no slot.
GraphImpl::GraphImpl(Cache* cache, uint64_t id, Pool* pool)
    : LogProducer(LOGGER_NAME, LogMngr::Get(LOGGER_NAME)),
      pool_(pool),
      slot_sid_(kNoSid),
      cache_(cache),
      id_(id) {}

GraphImpl::~GraphImpl() {
  KUVTRACE_BEGIN(trace::kGraphDestruct, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_END);
  // The catalogue was built on an address inside the slot, so it must be gone before the slot is
  // unlocked; releasing the slot comes last.
  delete schema_;
  schema_ = nullptr;
  if (slot_lock_ != nullptr) mngr_->Unlock(slot_lock_);
  // Only a temporary manager gets the slot back; in a persistent one the record has to outlive
  // this object so that Init can reopen it by its sid.
  if (slot_sid_ != kNoSid && mngr_ != nullptr && mngr_->IsTemp()) mngr_->Release(slot_sid_);
  KUVTRACE_RETURN(trace::kGraphDestruct, KUVTRACE_END);
}

bool GraphImpl::Init(StructureMngr* mngr, uint64_t slotSid) {
  // Set before anything can fail, because the destructor unlocks through mngr_ whenever slot_lock_
  // is set.
  mngr_ = mngr;
  const bool creating = slotSid == kNoSid;
  slot_sid_ = slotSid;
  uint8_t* slot = parts::LockHeader(mngr, creating, GraphSlot::kBytes, slot_sid_, slot_lock_, catalogue::kLoggerName,
                                    "graph slot");
  if (slot == nullptr) return false;
  slot_ = slot;
  if (creating) {
    // Fills the four sids at offsets 0, 8, 16 and 24 with kNoSid before the catalogue is built
    // over them; the counts at 32 and 40 are set separately.
    for (uint32_t off = 0; off < Schema::Slot::kBytes; off += 8) rec::StoreU64(slot_, off, kNoSid);
    rec::StoreU64(slot_, GraphSlot::kOffNodes, 0);
    rec::StoreU64(slot_, GraphSlot::kOffEdges, 0);
  }
  // Runs for a new and a reopened slot alike, so the mirrors agree with the record before the
  // graph is used. The release stores pair with the acquire loads in Nodes and Edges.
  nodes_.store(rec::LoadU64(slot_, GraphSlot::kOffNodes), std::memory_order_release);
  edges_.store(rec::LoadU64(slot_, GraphSlot::kOffEdges), std::memory_order_release);
  schema_ = new (std::nothrow) SchemaPersistent(pool_, mngr, slot_ + GraphSlot::kOffSchema);
  if (schema_ == nullptr) return Error::Fail(Error::kOutOfMemory);
  // schema_ stays set on this failure; the destructor deletes it.
  if (!schema_->IsOk()) return false;
  // A new slot is marked for writing and is done here; a reopened one still has to open its stored
  // structures through schema_->Init.
  if (creating) {
    mngr->MarkDirty(slot_lock_);
    return true;
  }
  return schema_->Init();
}

uint64_t GraphImpl::Bytes(bool inUse) const { return schema_ == nullptr ? 0 : schema_->Bytes(inUse); }

// The single place where the counts change after Init, which keeps record and mirror equal. The
// two mirrors are stored one after the other, so a reader without the lock may see the new node
// count beside the old edge count.
void GraphImpl::SetCounts(uint64_t nodes, uint64_t edges) {
  rec::StoreU64(slot_, GraphSlot::kOffNodes, nodes);
  rec::StoreU64(slot_, GraphSlot::kOffEdges, edges);
  nodes_.store(nodes, std::memory_order_release);
  edges_.store(edges, std::memory_order_release);
  mngr_->MarkDirty(slot_lock_);
}

void GraphImpl::UpdateCount() {
  if (schema_ == nullptr || slot_ == nullptr) return;
  uint64_t nodes = 0;
  uint64_t edges = 0;
  schema_->CountObjects(nodes, edges);
  SetCounts(nodes, edges);
}

// A negative change works through unsigned wrap-around: -1 becomes 2^64 - 1, and 10 plus that is
// 9. The caller must not take away more than is counted. Relaxed loads are enough, as the
// exclusive lock keeps other writers out.
void GraphImpl::AddNodes(int64_t change) {
  SetCounts(nodes_.load(std::memory_order_relaxed) + static_cast<uint64_t>(change),
            edges_.load(std::memory_order_relaxed));
}

void GraphImpl::AddEdges(int64_t change) {
  SetCounts(nodes_.load(std::memory_order_relaxed),
            edges_.load(std::memory_order_relaxed) + static_cast<uint64_t>(change));
}

// ---- locks -------------------------------------------------------------------

namespace {

// Also protects the look-ups below, which use the session's catalogue without testing it: an
// operation that got its lock here has one.
bool Usable(Tx* tx) { return tx != nullptr && tx->GetSchema() != nullptr; }

}  // namespace

bool GraphImpl::LockS(Tx* tx) {
  if (!Usable(tx)) return Error::Fail(Error::kNullPointer);
  return tx->LockS();
}

bool GraphImpl::LockX(Tx* tx, bool sessionOnly) {
  if (!Usable(tx)) return Error::Fail(Error::kNullPointer);
  return tx->LockX(sessionOnly);
}

bool GraphImpl::LockSX(Tx* tx, bool* waited, bool sessionOnly) {
  if (!Usable(tx)) return Error::Fail(Error::kNullPointer);
  return tx->LockSX(waited, sessionOnly);
}

// Needs no catalogue, only a session. A body can therefore fail, unlock and return while its
// caller still finds the body's errno; if the release itself fails, the code of that failure
// stands.
bool GraphImpl::Unlock(Tx* tx) {
  if (tx == nullptr) return Error::Fail(Error::kNullPointer);
  // The operation's own code stays: a release that succeeds says nothing.
  const int code = errno;
  const bool ok = tx->Unlock();
  if (ok) errno = code;
  return ok;
}

// ---- look-ups ------------------------------------------------------------------

Schema::TypeData* GraphImpl::GetTypeData(Tx* tx, uint64_t type) const { return tx->GetSchema()->GetType(type); }

// Expects a session that passed the lock call; neither tx nor its schema is tested here.
Schema::AttrData* GraphImpl::GetAttrData(Tx* tx, uint64_t attribute) const {
  return tx->GetSchema()->GetAttribute(attribute);
}

Schema::IndexData* GraphImpl::GetIndexData(Tx* tx, uint64_t index) const {
  return tx->GetSchema()->GetIndex(index);
}

const unsigned char* GraphImpl::GetTypeName(Tx* tx, uint64_t type) const {
  const Schema* s = (type & SESSION_ID_BIT) != 0 ? static_cast<const Schema*>(tx->GetSchema()) : schema_;
  // A catalogue whose type collection is absent is treated like an id that names nothing.
  return s->GetTypes() == nullptr ? nullptr : s->GetTypes()->GetName(type);
}

uint64_t GraphImpl::GetObjType_NoLock(Tx* tx, uint64_t oid) {
  // Above kMaxOid the block may exist, but no object set holds the oid.
  uint64_t owner = oid <= bitmap_block::kMaxOid ? schema_->GetOidGenerator()->TypeOf(oid) : 0;
  if (owner != 0) return owner;
  // Saved before the log call can change errno. For an oid above the limit no look-up was made, so
  // errno would be stale and 0 stands in, which selects kInvalidObject below.
  const int code = oid <= bitmap_block::kMaxOid ? errno : 0;
  LogFormat(LogLevel::kSevere, L"Can not get the object (%llu) type because it is invalid.",
            static_cast<unsigned long long>(oid));
  // A block-owner page that cannot be read keeps its own code.
  Error::Set(code != 0 ? static_cast<unsigned>(code) : Error::kInvalidObject);
  return 0;
}

// Two tests are needed: the block's owner gives the type, then that type's object set tells
// whether this very oid is live, since a block can have an owner while some of its oids are
// unused.
bool GraphImpl::CheckObj_NoLock(Tx* tx, uint64_t oid, uint64_t& type, bool nodeOnly) {
  type = GetObjType_NoLock(tx, oid);
  // A block-owner page that cannot be read: its code, no verdict.
  if (type == 0 && errno != Error::kInvalidObject) return false;
  Schema::TypeData* data = type > GLOBAL_TYPE ? GetTypeData(tx, type) : nullptr;
  if (data != nullptr) {
    // Test_NoLock answers false both for an absent oid and for a set it cannot read; a cleared
    // errno is what tells the two apart afterwards.
    errno = 0;
    if (schema_->GetOidGenerator()->GetObjectStore()->Test_NoLock(data->GetObjects(), oid)) {
      // An edge refused by nodeOnly falls through to the message below with type left as it is.
      if (!nodeOnly || !data->IsEdge()) return true;
    } else if (errno != 0) {
      return false;  // the object set could not be read: its code
    } else {
      type = 0;
    }
  } else {
    type = 0;  // no owner, or a removed type whose blocks still name it
  }
  LogFormat(LogLevel::kSevere, L"Check object failed because the object %llu is not valid.",
            static_cast<unsigned long long>(oid));
  return Error::Fail(Error::kInvalidObject);
}

// The type id is returned only when the name could be decoded too; a live node whose type name
// cannot be decoded gives 0.
uint64_t GraphImpl::CheckNode(Tx* tx, uint64_t oid, String& name) {
  if (!LockS(tx)) return 0;
  uint64_t type = 0;
  uint64_t result = 0;
  if (CheckObj_NoLock(tx, oid, type, true)) {
    const unsigned char* stored = GetTypeName(tx, type);
    if (stored != nullptr && catalogue::DecodeName(stored, name)) result = type;
  }
  Unlock(tx);
  return result;
}

bool GraphImpl::GetEdge_NoLock(uint64_t edge, Schema::TypeData* type, Edge& ends) {
  // Cleared first, so a caller that goes on after a failure sees (0, 0) and not the ends of an
  // earlier edge.
  ends = Edge();
  EdgeClusters* clusters = type->GetClusters();
  if (clusters == nullptr) return Error::Fail(Error::kNullPointer);
  return clusters->Get(edge, &ends);
}

bool GraphImpl::SetEdgeData(Tx* tx, Schema::TypeData* type, uint64_t edge, uint64_t tail, uint64_t head) {
  ELink* tails = type->GetTails();
  ELink* heads = type->GetHeads();
  EdgeClusters* clusters = type->GetClusters();
  ELink* out = type->GetOutNeighbors();
  ELink* in = type->GetInNeighbors();
  const bool directed = type->IsDirected();
  const bool neighbors = type->HasNeighbors();
  // Checked before the first write, so a refusal here leaves nothing to undo. An undirected type
  // keeps its neighbours in one link and needs no in-link.
  if (tails == nullptr || heads == nullptr || clusters == nullptr || (neighbors && out == nullptr) ||
      (neighbors && directed && in == nullptr)) {
    return Error::Fail(Error::kNullPointer);
  }
  // Undirected: the tails link holds every incident edge, the heads link
  // the loops once more.
  ELink* second = directed || tail == head ? heads : tails;
  // Edge 7 from 3 to 5, directed: tails gets 3 with 7, heads gets 5 with 7. Undirected: tails gets
  // both 3 and 5 with 7. An undirected loop at 3: tails and heads each get 3 with 7.
  const uint64_t secondKey = directed || tail != head ? head : tail;
  bool ok = tails->Set(tail, edge) && second->Set(secondKey, edge);
  bool neighborsSet = false;
  if (ok && neighbors) {
    // Set before the attempt, so that a pair of which only the first half was written is taken
    // back as well.
    neighborsSet = true;
    // For 3 to 5, a directed type records 5 under 3 in out and 3 under 5 in in; an undirected type
    // records both in out.
    ok = out->Set(tail, head) && (directed ? in : out)->Set(head, tail);
  }
  Edge ends;
  ends.tail = tail;
  ends.head = head;
  if (ok) ok = clusters->Set(edge, &ends);
  if (ok) return true;
  // Taken back, so that no structure holds an edge the graph does not
  // count; its neighbour entries only when no other edge joins the ends.
  const int code = errno;
  UnsetEdgeData(type, edge, ends);
  // Counted after the edge has left the links, so it does not count itself, and one other edge is
  // enough to keep the entries. A failed count is all ones, not 0, and so keeps them too.
  if (neighborsSet && CountEdges_NoLock(tx, tail, head, type->GetId(), 1) == 0) UnsetNeighbors(type, ends);
  errno = code;
  return false;
}

// ---- names -------------------------------------------------------------------

const wchar_t* GraphImpl::MakeAttrName(Tx* tx, uint64_t type, const wchar_t* name, String& out) {
  // out is emptied before name is read, so name must not point into out's own text.
  out.Clear();
  if (type == GLOBAL_TYPE) {
    out = name;
    return out.c_str();
  }
  // An attribute "age" of type "person" becomes "//person//age". If the type's name is unknown
  // this stays empty and the result is "////age".
  String typeName;
  const unsigned char* stored = GetTypeName(tx, type);
  if (stored != nullptr) catalogue::DecodeName(stored, typeName);
  out = L"//";
  out += typeName;
  out += L"//";
  out += name;
  return out.c_str();
}

void GraphImpl::CutAttrName(Tx* tx, uint64_t type, String& name) {
  if (type == GLOBAL_TYPE) return;
  String prefix;
  // An empty attribute name yields just the prefix, "//person//", built by the same routine that
  // put it there.
  MakeAttrName(tx, type, L"", prefix);
  // The owner's name may itself hold "//" and the attribute's name "/":
  // only the known prefix is the owner's part.
  const wchar_t* rest = nullptr;
  if (name.StartsWith(prefix.c_str())) {
    // For type "a//b" and "//a//b//c" the prefix has 8 characters, which leaves "c".
    rest = name.c_str() + prefix.Length();
  } else {
    // An owner whose name is not known: the text after the last "//" found
    // from the third character on.
    const wchar_t* s = name.c_str();
    // Searching "//person//age" (13 characters) starts at 11 and stops at 8, leaving "age".
    // Stopping at 2 keeps the leading "//" from matching; a name with no other pair stays
    // unchanged.
    for (int i = static_cast<int>(name.Length()) - 2; i >= 2 && rest == nullptr; --i) {
      if (s[i] == L'/' && s[i + 1] == L'/') rest = s + i + 2;
    }
  }
  if (rest != nullptr) {
    // rest points into name's own buffer, so the text is copied out before name is overwritten.
    String cut(rest);
    name = cut;
  }
}

bool GraphImpl::CheckName(const wchar_t* name) {
  if (name != nullptr) {
    // The unsigned comparison also refuses negative values where wchar_t is signed. An empty name
    // passes.
    const wchar_t* p = name;
    while (*p != 0 && static_cast<uint32_t>(*p) <= 0x10FFFF) ++p;
    if (*p == 0) return true;
  }
  LogInvalidUnicodeString(name);
  return Error::Fail(Error::kInvalidArgument);
}

// Null gets a text of its own, because "%ls" must not be given a null pointer.
void GraphImpl::LogInvalidUnicodeString(const wchar_t* name) {
  LogFormat(LogLevel::kSevere, L"The string \"%ls\" is not a valid unicode string.",
            name != nullptr ? name : L"(null)");
}

std::string GraphImpl::ShowValue(const Value& value) {
  try {
    std::ostringstream os;
    // The classic locale keeps numbers in messages the same whatever global locale the process has
    // set, for example 1234.5 without grouping or a decimal comma.
    os.imbue(std::locale::classic());
    os << value;
    return os.str();
  } catch (...) {
    return std::string();
  }
}

// The error code is set whether or not the log level lets the message through.
bool GraphImpl::NotAvailable(const char* operation) const {
  if (IsLoggable(LogLevel::kSevere)) {
    LogFormat(LogLevel::kSevere, L"The operation %s is not available.", operation);
  }
  return Error::Fail(Error::kNotSupported);
}

}  // namespace kuvcore
