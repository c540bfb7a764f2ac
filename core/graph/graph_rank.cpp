// GraphImpl: the automatic rank indexes (create, list, find, describe,
// remove) and their upkeep, which the attribute value operations call.
//
// The lists follow the values: before a value of an indexed edge attribute
// changes or goes, DropRank takes the edge's entry (the one naming its item
// with the value it holds, so a parallel edge's entry stays) out of its
// node's list; after a value is written RankUpdate places the new entry. A
// full list that loses an entry cannot know its next best, so it is
// rebuilt from the node's edges (RankNode), in memory bounded by maxLength
// whatever the node's degree.
//
// An index and its attribute live in the same storage: a persistent index
// over a persistent attribute, a temporary (session) index over a session
// attribute. Anything else would either record an id that no persistent
// catalogue holds or let other sessions write into this session's pool.
#include "core/graph/graph_impl.h"

#include <cerrno>
#include <new>
#include <vector>

#include "core/base/error.h"
#include "core/graph/index_automatic_rank_edge_attribute.h"
#include "core/index/bitmap.h"
#include "core/structures/edge_clusters.h"
#include "core/structures/elink.h"
#include "core/structures/link.h"
#include "core/structures/link_map_values.h"
#include "core/structures/oid_generator.h"
#include "core/structures/part_helpers.h"

namespace kuvcore {

namespace {

using Entry = RankScore::RANK_DATA;

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

Link* LinkOf(Schema::AttrData* attribute) {
  return attribute == nullptr || attribute->IsMap() ? nullptr : static_cast<Link*>(attribute->GetStore());
}

// A vid as an entry's value: an int's 32 bits (zero-extended, as the link
// keeps them), else all 64.
uint64_t ValueBits(const IndexAutomaticRankEdgeAttribute* index, uint64_t vid) {
  return index->GetDataType() == kIntType ? static_cast<uint32_t>(vid) : vid;
}

// The ranked node of an edge and the other end.
uint64_t RankedEnd(const IndexAutomaticRankEdgeAttribute* index, const Graph::Edge& ends) {
  return index->GetDirection() == Graph::Outgoing ? ends.tail : ends.head;
}
uint64_t OtherEnd(const IndexAutomaticRankEdgeAttribute* index, const Graph::Edge& ends) {
  return index->GetDirection() == Graph::Outgoing ? ends.head : ends.tail;
}

}  // namespace

// ---- the index operations ------------------------------------------------------

uint64_t GraphImpl::NewIndexAutomaticRankEdgeAttribute(Tx* tx, const wchar_t* name, bool temporary,
                                                       uint64_t attribute, int direction, bool reverse,
                                                       bool neighbors, uint32_t maxLength,
                                                       volatile double* progress) {
  if (!CheckName(name)) return 0;
  // A temporary index writes only the session's own structures.
  if (!LockX(tx, temporary)) return 0;
  uint64_t id = 0;
  auto refuse = [this](unsigned code, const wchar_t* format, uint64_t value) {
    LogFormat(LogLevel::kSevere, format, U(value));
    Error::Set(code);
  };
  Schema::AttrData* a = maxLength == 0 ? nullptr : GetAttrData(tx, attribute);
  Schema::TypeData* edgeType = nullptr;
  const uint64_t owner = a == nullptr ? 0 : a->GetOwner();
  const uint32_t dataType = a == nullptr ? 0 : a->GetDataType();
  if (maxLength == 0) {
    LogSevere("Can not create a new AutomaticRankEdgeAttribute index because maxLength is zero.");
    Error::Set(Error::kInvalidArgument);
  } else if (a == nullptr) {
    refuse(Error::kInvalidAttribute,
           L"Can not create a new AutomaticRankEdgeAttribute index because the attribute (%llu) does not exist.",
           attribute);
  } else if (owner == 0) {
    refuse(Error::kInvalidAttribute,
           L"Can not create a new AutomaticRankEdgeAttribute index because the attribute (%llu) type is invalid.",
           attribute);
  } else if (a->IsMap() || dataType == kTextType) {
    refuse(Error::kNotSupported,
           L"Can not create a new AutomaticRankEdgeAttribute index because the attribute (%llu) is not a link.",
           attribute);
  } else if (dataType != kIntType && dataType != kDoubleType && dataType != kLongType) {
    refuse(Error::kNotSupported,
           L"Can not create a new AutomaticRankEdgeAttribute index because the attribute (%llu) datatype is not "
           L"valid.",
           attribute);
  } else if (owner == GLOBAL_TYPE || (edgeType = GetTypeData(tx, owner)) == nullptr || !edgeType->IsEdge()) {
    // The global type has no entry whose flags could say edge.
    refuse(Error::kInvalidType,
           L"Can not create a new AutomaticRankEdgeAttribute index because the attribute (%llu) does not belong to "
           L"an edge.",
           attribute);
  } else if (!edgeType->IsDirected()) {
    refuse(Error::kNotSupported,
           L"Can not create a new AutomaticRankEdgeAttribute index because the attribute (%llu) is from an "
           L"undirected edge.",
           attribute);
  } else if (!temporary && (attribute & SESSION_ID_BIT) != 0) {
    refuse(Error::kInvalidArgument,
           L"Can not create a new AutomaticRankEdgeAttribute index because the attribute (%llu) belongs to a "
           L"session: a persistent index needs a persistent attribute.",
           attribute);
  } else if (temporary && (attribute & SESSION_ID_BIT) == 0) {
    refuse(Error::kInvalidArgument,
           L"Can not create a new temporary AutomaticRankEdgeAttribute index because the attribute (%llu) is "
           L"persistent: a temporary index needs a session attribute.",
           attribute);
  } else if (direction != Graph::Ingoing && direction != Graph::Outgoing) {
    refuse(Error::kInvalidArgument,
           L"Can not create a new AutomaticRankEdgeAttribute index for the attribute (%llu) because the direction "
           L"is not valid.",
           attribute);
  } else if (tx->GetSchema()->FindIndex(name) != 0) {
    LogFormat(LogLevel::kSevere, L"Can not create a new AutomaticRankEdgeAttribute because the name \"%ls\" is "
                                 L"already used.", name);
    Error::Set(Error::kInvalidArgument);
  } else {
    id = NewRankIndex_NoLock(tx, name, temporary, attribute, a, edgeType, direction, reverse, neighbors, maxLength,
                             progress);
  }
  Unlock(tx);
  return id;
}

uint64_t GraphImpl::NewRankIndex_NoLock(Tx* tx, const wchar_t* name, bool temporary, uint64_t attribute,
                                        Schema::AttrData* a, Schema::TypeData* edgeType, int direction,
                                        bool reverse, bool neighbors, uint32_t maxLength,
                                        volatile double* progress) {
  Pool* pool = temporary ? tx->GetSessionPool() : GetPool();
  StructureMngr* mngr = temporary ? tx->GetStructureMngr() : GetStructureMngr();
  CachedCollection<Schema::IndexData>* indexes =
      temporary ? tx->GetSchema()->GetIndexes() : GetSchema()->GetIndexes();
  if (pool == nullptr || mngr == nullptr || indexes == nullptr) return Error::Set(Error::kNullPointer), 0;
  IndexAutomaticRankEdgeAttribute* index = new (std::nothrow) IndexAutomaticRankEdgeAttribute(
      pool, mngr, static_cast<DataType>(a->GetDataType()), maxLength, direction, reverse, neighbors);
  if (index == nullptr) return Error::Set(Error::kOutOfMemory), 0;
  if (!index->IsOk()) {
    parts::ClosePart(index, true);
    return 0;
  }
  uint64_t id = 0;
  Schema::IndexData* entry = indexes->Add(name, id);
  if (entry == nullptr) {
    const int code = errno != 0 ? errno : static_cast<int>(Error::kInvalidArgument);
    parts::ClosePart(index, true);
    errno = code;
    return 0;
  }
  entry->SetSlotSid(index->GetSid());
  entry->SetKind(0);
  entry->SetAttribute(attribute);
  entry->MarkDirty();
  entry->SetIndex(index);
  if (progress != nullptr) *progress = 0;
  if (!entry->RegisterWith(a, id) || !RankAll(tx, index, edgeType, a, progress)) {
    // The entry goes with its index, half made or half ranked.
    const int code = errno;
    indexes->Remove(id);
    errno = code;
    return 0;
  }
  if (progress != nullptr) *progress = 100;
  return id;
}

// The values an attribute gives the oids of one span, read in one pass in
// oid order. The first ranking looks them up instead of reading each edge's
// value apart, which would visit the value map's pages in the scattered
// order of each node's edges. A span too wide for kMaxSpan is not read.
class RankValueTable {
 public:
  static constexpr uint64_t kMaxSpan = uint64_t{1} << 22;  // 32 MB of values

  RankValueTable() = default;
  ~RankValueTable() {
    delete[] vids_;
    delete[] present_;
  }
  RankValueTable(const RankValueTable&) = delete;
  RankValueTable& operator=(const RankValueTable&) = delete;

  // Reads every value link holds for oids in [lo, hi]; false, holding
  // nothing, when the span is too wide, memory runs out or the map cannot
  // be read.
  bool Load(Link* link, uint64_t lo, uint64_t hi) {
    if (link == nullptr || link->GetMapValues() == nullptr || hi < lo || hi - lo >= kMaxSpan) return false;
    const uint64_t span = hi - lo + 1;
    vids_ = new (std::nothrow) uint64_t[span];
    present_ = new (std::nothrow) uint64_t[(span + 63) / 64]();
    if (vids_ == nullptr || present_ == nullptr) return Drop();
    Link::MapValues::Iterator it(link->GetMapValues());
    while (it.HasNext()) {
      uint64_t vid = 0;
      const uint64_t oid = it.NextVid(vid);
      if (oid < lo || oid > hi) continue;  // all ones at a failed read
      const uint64_t i = oid - lo;
      vids_[i] = vid;
      present_[i >> 6] |= uint64_t{1} << (i & 63);
    }
    if (it.Failed()) return Drop();
    lo_ = lo;
    hi_ = hi;
    return true;
  }

  bool Covers(uint64_t oid) const { return vids_ != nullptr && oid >= lo_ && oid <= hi_; }
  // The oid's vid when it holds a value; the oid must be covered.
  bool Get(uint64_t oid, uint64_t& vid) const {
    const uint64_t i = oid - lo_;
    if (((present_[i >> 6] >> (i & 63)) & 1) == 0) return false;
    vid = vids_[i];
    return true;
  }

 private:
  bool Drop() {
    delete[] vids_;
    delete[] present_;
    vids_ = nullptr;
    present_ = nullptr;
    return false;
  }

  uint64_t lo_ = 0, hi_ = 0;
  uint64_t* vids_ = nullptr;
  uint64_t* present_ = nullptr;
};

// Ranks every node once, walking the keys of the ranked side's link in
// ascending oid order: each node with edges comes once, its edges are read
// once, so the work is linear in the edges however they are spread (a hub
// whose edges hold no value costs one walk of them). Nodes without edges,
// which the link does not hold (a restricted type's end nodes among them),
// get no list either way. Progress counts the edges walked.
bool GraphImpl::RankAll(Tx* tx, IndexAutomaticRankEdgeAttribute* index, Schema::TypeData* edgeType,
                        Schema::AttrData* attribute, volatile double* progress) {
  ELink* link = index->GetDirection() == Graph::Outgoing ? edgeType->GetTails() : edgeType->GetHeads();
  if (link == nullptr) return Error::Fail(Error::kNullPointer);
  ELink::KeyTree* keys = link->GetKeyTree();
  if (keys == nullptr || keys->IsEmpty()) return true;
  // The edges' values in one pass when their span allows; else each is
  // read where the walk meets it.
  RankValueTable table;
  Bitmap* objects = GetSchema()->GetOidGenerator()->GetObjectStore();
  errno = 0;
  const uint64_t lo = objects->Min_NoLock(edgeType->GetObjects());
  const uint64_t hi = objects->Max_NoLock(edgeType->GetObjects());
  if (lo != Bitmap::kNone && hi != Bitmap::kNone) table.Load(LinkOf(attribute), lo, hi);
  const double total = static_cast<double>(link->Count());
  uint64_t done = 0;
  ELink::KeyTree::Iterator it(keys);
  while (it.HasCurrent()) {
    const uint64_t node = static_cast<uint64_t>(it.Current());
    const uint64_t set = ELink::KeyTree::LoadValue(it.CurrentValue());
    it.Scan();
    uint64_t walked = 0;
    if (!RankEdgeSet(tx, index, node, link->GetBitmapStore(), set, edgeType, attribute, 0, &table, walked)) {
      return false;
    }
    done += walked;
    if (progress != nullptr && total > 0) *progress = static_cast<double>(done) / total * 100.0;
  }
  return !it.Failed();
}

void GraphImpl::GetIndexes(Tx* tx, std::vector<uint64_t>& ids) {
  ids.clear();
  if (!LockS(tx)) return;
  SchemaTx::Iterator<Schema::IndexData> it(tx->GetSchema()->GetIndexes(), GetSchema()->GetIndexes());
  uint64_t id = 0;
  try {
    while (it.Next(id) != nullptr) ids.push_back(id);
  } catch (const std::bad_alloc&) {
    ids.clear();
    Error::Set(Error::kOutOfMemory);
  }
  Unlock(tx);
}

uint64_t GraphImpl::FindIndex(Tx* tx, const wchar_t* name) {
  if (!CheckName(name)) return 0;
  if (!LockS(tx)) return 0;
  errno = 0;
  const uint64_t id = tx->GetSchema()->FindIndex(name);
  Unlock(tx);
  return id;
}

bool GraphImpl::GetIndex(Tx* tx, uint64_t index, Index* data, String* name) {
  if (!LockS(tx)) return false;
  bool ok = false;
  Schema::IndexData* x = GetIndexData(tx, index);
  if (x == nullptr) {
    LogFormat(LogLevel::kSevere, L"Can not get the index (%llu) because it does not exist.", U(index));
    Error::Set(Error::kInvalidIndex);
  } else {
    ok = true;
    if (name != nullptr) {
      const Schema* schema = (index & SESSION_ID_BIT) != 0 ? static_cast<const Schema*>(tx->GetSchema())
                                                           : static_cast<const Schema*>(GetSchema());
      const unsigned char* stored = schema->GetIndexes()->GetName(index);
      ok = stored != nullptr ? catalogue::DecodeName(stored, *name) : Error::Fail(Error::kInvalidIndex);
      if (!ok && stored != nullptr) Error::Set(Error::kOutOfMemory);
    }
    if (ok && data != nullptr) {
      *data = Index();
      data->kind = x->GetKind();
      if (data->kind == 0) {
        data->flag = true;
        data->attribute = x->GetAttribute();
      }
    }
  }
  Unlock(tx);
  return ok;
}

bool GraphImpl::RemoveIndex(Tx* tx, uint64_t index) {
  // A session's own index is the session's storage only.
  if (!LockX(tx, (index & SESSION_ID_BIT) != 0)) return false;
  bool ok = false;
  if (GetIndexData(tx, index) == nullptr) {
    LogFormat(LogLevel::kSevere, L"The index (%llu) can not be removed because it does not exist", U(index));
    Error::Set(Error::kInvalidIndex);
  } else {
    // The holder goes as removed: it leaves its attribute's index map and
    // its index gives back every record, tree and heap block.
    Schema* schema = (index & SESSION_ID_BIT) != 0 ? static_cast<Schema*>(tx->GetSchema())
                                                   : static_cast<Schema*>(GetSchema());
    ok = schema->GetIndexes()->Remove(index);
    if (!ok && errno == 0) Error::Set(Error::kInvalidIndex);
  }
  Unlock(tx);
  return ok;
}

// ---- upkeep --------------------------------------------------------------------------

IndexAutomaticRankEdgeAttribute* GraphImpl::GetRankIndex(Schema::IndexData* index) const {
  if (index == nullptr || index->GetKind() != 0) return nullptr;
  return static_cast<IndexAutomaticRankEdgeAttribute*>(index->GetIndex());
}

uint64_t GraphImpl::RankSet(IndexAutomaticRankEdgeAttribute* index, Entry* entry, uint64_t edge, Value& value,
                            Schema::TypeData* edgeType) {
  switch (value.GetType()) {
    case kIntType:
      entry->SetInt(value.GetInt());
      break;
    case kLongType:
      entry->SetLong(value.GetLong());
      break;
    case kDoubleType:
      entry->SetDouble(value.GetDouble());
      break;
    default:
      break;
  }
  entry->oid = edge;
  if (index->HasNeighbors()) {
    Edge ends;
    entry->oid = edgeType != nullptr && GetEdge_NoLock(edge, edgeType, ends) ? OtherEnd(index, ends) : 0;
  }
  return entry->oid;
}

bool GraphImpl::RankNode(Tx* tx, IndexAutomaticRankEdgeAttribute* index, uint64_t node, Schema::TypeData* edgeType,
                         Schema::AttrData* attribute, uint64_t excludedEdge) {
  if (index == nullptr || edgeType == nullptr) return Error::Fail(Error::kNullPointer);
  ELink* link = index->GetDirection() == Graph::Outgoing ? edgeType->GetTails() : edgeType->GetHeads();
  if (link == nullptr) return Error::Fail(Error::kNullPointer);
  const uint64_t set = link->GetBitmap(node, nullptr);
  if (set == Bitmap::kNone) return errno == 0;  // no edges: no list
  uint64_t walked = 0;
  return RankEdgeSet(tx, index, node, link->GetBitmapStore(), set, edgeType, attribute, excludedEdge, nullptr, walked);
}

bool GraphImpl::RankEdgeSet(Tx*, IndexAutomaticRankEdgeAttribute* index, uint64_t node, Bitmap* store, uint64_t set,
                            Schema::TypeData* edgeType, Schema::AttrData* attribute, uint64_t excludedEdge,
                            const RankValueTable* table, uint64_t& walked) {
  walked = 0;
  Link* values = LinkOf(attribute);
  RankScore* score = index->GetRankScore();
  EdgeClusters* clusters = edgeType->GetClusters();
  if (values == nullptr || score == nullptr || clusters == nullptr) return Error::Fail(Error::kNullPointer);
  RankSelection* selection = index->GetSelection();
  if (selection == nullptr) return false;
  const bool neighbors = index->HasNeighbors();
  // An edge whose value or ends cannot be read is left out of the list,
  // and the result says so.
  int unread = 0;
  Bitmap::Iterator it(store, set);
  while (it.NextBit_NoLock() != 0) {
    const uint64_t e = it.Current();
    ++walked;
    if (e == excludedEdge) continue;
    uint64_t vid = 0;
    bool failed = false;
    if (table != nullptr && table->Covers(e) ? !table->Get(e, vid) : !values->GetVid(e, vid, &failed)) {
      if (failed && unread == 0) unread = errno;
      continue;
    }
    Entry entry;
    entry.value = ValueBits(index, vid);
    entry.oid = e;
    if (neighbors) {
      Edge ends;
      if (!clusters->Get(e, &ends)) {
        if (unread == 0) unread = errno;
        continue;
      }
      entry.oid = OtherEnd(index, ends);
      if (entry.oid == 0) continue;
    }
    selection->Add(entry);
  }
  if (it.Failed()) return false;
  uint32_t n = 0;
  const Entry* list = selection->Finish(n);
  if (n != 0 && !score->Insert(node, list, n)) return false;
  if (unread == 0) return true;
  errno = unread;
  return false;
}

void GraphImpl::RankUpdate(IndexAutomaticRankEdgeAttribute* index, uint64_t edge, Value& value, uint64_t node,
                           Schema::TypeData* edgeType) {
  if (index == nullptr || node == 0 || value.IsNull()) return;
  RankScore* score = index->GetRankScore();
  Entry* list = index->GetListBuffer();
  if (score == nullptr || list == nullptr) return;
  const uint32_t m = index->GetMaxLength();
  const uint32_t h = score->Select(node, m, list);
  // A list that cannot be read is left as it is rather than overwritten.
  if (h == 0 && score->HasRank(node)) return;
  Entry entry;
  entry.value = 0;
  if (RankSet(index, &entry, edge, value, edgeType) == 0) return;
  if (h == 0) {
    score->Insert(node, &entry, 1);
    return;
  }
  const uint32_t n = index->GetOrder().Place(list, h, m, entry);
  if (n != 0) score->Update(node, list, n);
}

uint64_t GraphImpl::DropRank(Tx* tx, IndexAutomaticRankEdgeAttribute* index, uint64_t edge,
                             Schema::TypeData* edgeType, Schema::AttrData* attribute) {
  if (index == nullptr || edgeType == nullptr) return 0;
  Edge ends;
  if (!GetEdge_NoLock(edge, edgeType, ends) || ends.tail == 0) return 0;
  const uint64_t node = RankedEnd(index, ends);
  // Only a value the edge holds has an entry, and only the entry with that
  // value is the edge's: a parallel edge to the same end keeps its own.
  Link* values = LinkOf(attribute);
  RankScore* score = index->GetRankScore();
  uint64_t vid = 0;
  if (values == nullptr || score == nullptr || !values->GetVid(edge, vid, nullptr)) return node;
  const uint64_t item = index->HasNeighbors() ? OtherEnd(index, ends) : edge;
  if (score->Remove(node, item, ValueBits(index, vid))) RankNode(tx, index, node, edgeType, attribute, edge);
  return node;
}

}  // namespace kuvcore
