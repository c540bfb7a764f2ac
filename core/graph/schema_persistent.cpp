// SchemaPersistent: opening or creating the stored catalogue, the checks
// and openings of Init, and the catalogue's totals.
#include "core/graph/schema_persistent.h"

#include <cerrno>
#include <cinttypes>
#include <new>
#include <type_traits>

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/record.h"
#include "core/graph/index_automatic_rank_edge_attribute.h"
#include "core/index/bitmap.h"
#include "core/structures/edge_clusters.h"
#include "core/structures/elink.h"
#include "core/structures/oid_block.h"
#include "core/structures/oid_generator.h"
#include "core/structures/part_helpers.h"

namespace kuvcore {

namespace {

const char* const kLoggerName = "Schema";

// The flags a stored type may carry: a node type 0; an edge type 0x01,
// 0x03, 0x11 or 0x13, each also with 0x08 when restricted.
bool ValidTypeFlags(uint32_t f) {
  if (f == 0) return true;
  const uint32_t known = Schema::TYPE_EDGE | Schema::TYPE_DIRECTED | Schema::TYPE_RESTRICTED |
                         Schema::TYPE_NEIGHBORS;
  return (f & Schema::TYPE_EDGE) != 0 && (f & ~known) == 0;
}

// Data types 1 (int) to 8 (oid).
bool ValidDataType(uint32_t t) { return t >= 1 && t <= 8; }

bool Damaged(const char* what, uint64_t id, uint64_t value) {
  return parts::Damaged(kLoggerName, "Damaged catalogue: %s of entry %" PRIu64 ": %" PRIu64, what, id,
                        value);
}

}  // namespace

SchemaPersistent::SchemaPersistent(Pool* pool, StructureMngr* mngr, uint8_t* slot) : Schema(pool, mngr) {
  const uint64_t sids[4] = {rec::LoadU64(slot, Slot::kOffOidGenerator), rec::LoadU64(slot, Slot::kOffTypes),
                            rec::LoadU64(slot, Slot::kOffAttributes), rec::LoadU64(slot, Slot::kOffIndexes)};
  int none = 0;
  for (uint64_t sid : sids) none += sid == kNoSid ? 1 : 0;
  if (none != 0 && none != 4) {
    // Parts lost from a stored schema would be recreated empty.
    ok_ = parts::Damaged(kLoggerName, "Damaged catalogue: %d of the schema's four sids are lost", none);
    return;
  }
  created_ = none == 4;
  generator_ = parts::OpenPart<OidGenerator>(pool, mngr, sids[0], created_, kLoggerName, "oid generator");
  if (generator_ != nullptr) {
    types_ = parts::OpenPart<CachedCollection<TypeData>>(pool, mngr, sids[1], created_, kLoggerName, "types");
  }
  if (types_ != nullptr) {
    attributes_ =
        parts::OpenPart<CachedCollection<AttrData>>(pool, mngr, sids[2], created_, kLoggerName, "attributes");
  }
  if (attributes_ != nullptr) {
    indexes_ =
        parts::OpenPart<CachedCollection<IndexData>>(pool, mngr, sids[3], created_, kLoggerName, "indexes");
  }
  if (indexes_ == nullptr) {
    // What a creation made is given back.
    ok_ = false;
    parts::ClosePart(generator_, created_);
    parts::ClosePart(attributes_, created_);
    parts::ClosePart(types_, created_);
    return;
  }
  if (created_) {
    rec::StoreU64(slot, Slot::kOffOidGenerator, generator_->GetSid());
    rec::StoreU64(slot, Slot::kOffTypes, types_->GetSid());
    rec::StoreU64(slot, Slot::kOffAttributes, attributes_->GetSid());
    rec::StoreU64(slot, Slot::kOffIndexes, indexes_->GetSid());
  }
}

SchemaPersistent::~SchemaPersistent() {
  delete generator_;
  generator_ = nullptr;
  DeleteCollections();
}

bool SchemaPersistent::Init() {
  if (!ok_) return Error::Fail(Error::kNullPointer);
  return InitTypes() && InitAttributes() && InitIndexes();
}

// Edge types open their tails and heads links and edge clusters, and their
// neighbour links when materialised (the incoming ones only when directed).
bool SchemaPersistent::InitTypes() {
  CachedCollection<TypeData>::Iterator it(types_);
  uint64_t id;
  while (TypeData* t = it.Next(id)) {
    if (t->GetId() != id) return Damaged("own id", id, t->GetId());
    if (!ValidTypeFlags(t->GetFlags())) return Damaged("type flags", id, t->GetFlags());
    if (t->GetUsedSlots() > OID_BLOCK_SIZE) return Damaged("used slots", id, t->GetUsedSlots());
    // Its current block must be one it owns, else its next oids would be
    // typed as another type's.
    if (!CheckCurrentBlock(t, id)) return false;
    if (t->IsEdge() && !OpenEdgeStructures(t)) return false;
  }
  return true;
}

bool SchemaPersistent::OpenEdgeStructures(TypeData* t) {
  auto open = [&](auto* part, uint64_t sid, const char* what, auto set) {
    using Part = std::remove_pointer_t<decltype(part)>;
    Part* p = parts::OpenPart<Part>(pool_, mngr_, sid, false, kLoggerName, what);
    if (p == nullptr) return false;
    set(p);
    return true;
  };
  if (!open(static_cast<ELink*>(nullptr), t->GetTailsSid(), "tails link", [t](ELink* p) { t->SetTails(p); }) ||
      !open(static_cast<ELink*>(nullptr), t->GetHeadsSid(), "heads link", [t](ELink* p) { t->SetHeads(p); }) ||
      !open(static_cast<EdgeClusters*>(nullptr), t->GetClustersSid(), "edge clusters",
            [t](EdgeClusters* p) { t->SetClusters(p); })) {
    return false;
  }
  if (!t->HasNeighbors()) return true;
  if (!open(static_cast<ELink*>(nullptr), t->GetOutNeighborsSid(), "out-neighbour link",
            [t](ELink* p) { t->SetOutNeighbors(p); })) {
    return false;
  }
  return !t->IsDirected() || open(static_cast<ELink*>(nullptr), t->GetInNeighborsSid(), "in-neighbour link",
                                  [t](ELink* p) { t->SetInNeighbors(p); });
}

// Attributes open their value store: a link, or a map link with ATTR_MAP
// (text only, and always Basic).
bool SchemaPersistent::InitAttributes() {
  CachedCollection<AttrData>::Iterator it(attributes_);
  uint64_t id;
  while (AttrData* a = it.Next(id)) {
    const uint32_t type = a->GetDataType();
    if (!ValidDataType(type)) return Damaged("data type", id, type);
    const uint32_t flags = a->GetFlags();
    const uint32_t kinds = ATTR_UNIQUE | ATTR_INDEXED;
    if ((flags & kinds) == kinds) return Damaged("attribute flags", id, flags);
    const bool text = type == kTextType;
    if (((flags & ATTR_MAP) != 0) != text || (text && (flags & kinds) != 0)) {
      return Damaged("attribute flags", id, flags);
    }
    const uint64_t owner = a->GetOwner();
    if (owner != GLOBAL_TYPE && types_->Get(owner) == nullptr) return Damaged("owner type", id, owner);
    if (a->GetStoreSid() == kNoSid) return Damaged("value store", id, kNoSid);
    if (!a->OpenStore(pool_)) return false;
  }
  return true;
}

// A rank index (kind 0) opens its index object and enters its attribute's
// index map; the attribute must hold the data type the index ranks.
bool SchemaPersistent::InitIndexes() {
  LogProducer log(kLoggerName, LogMngr::Get(kLoggerName));
  CachedCollection<IndexData>::Iterator it(indexes_);
  uint64_t id;
  while (IndexData* x = it.Next(id)) {
    if (x->GetKind() != 0) {
      if (log.IsLoggable(LogLevel::kWarning)) {
        log.LogFormat(LogLevel::kWarning, L"The index %llu of unknown kind %u is left closed.",
                      static_cast<unsigned long long>(id), x->GetKind());
      }
      continue;
    }
    AttrData* attribute = attributes_->Get(x->GetAttribute());
    if (attribute == nullptr) return Damaged("attribute", id, x->GetAttribute());
    IndexAutomaticRankEdgeAttribute* index =
        new (std::nothrow) IndexAutomaticRankEdgeAttribute(pool_, mngr_, x->GetSlotSid());
    if (index == nullptr) return Error::Fail(Error::kOutOfMemory);
    if (!index->IsOk()) {
      parts::ClosePart(index, false);
      return false;
    }
    x->SetIndex(index);
    if (static_cast<uint32_t>(index->GetDataType()) != attribute->GetDataType()) {
      return Damaged("ranked data type", id, index->GetDataType());
    }
    if (!x->RegisterWith(attribute, id)) return false;
  }
  return true;
}

uint64_t SchemaPersistent::Bytes(bool inUse) const {
  if (!ok_) return 0;
  auto size = [inUse](const Structure* s) -> uint64_t {
    return s == nullptr ? 0 : (inUse ? s->Bytes() : s->Allocated());
  };
  uint64_t total = size(generator_) + size(types_) + size(attributes_) + size(indexes_);
  // Edge types add their edge clusters and tails and heads links (not the
  // neighbour links), and indexes their index objects.
  CachedCollection<TypeData>::Iterator types(types_);
  uint64_t id;
  while (TypeData* t = types.Next(id)) total += size(t->GetClusters()) + size(t->GetTails()) + size(t->GetHeads());
  CachedCollection<AttrData>::Iterator it(attributes_);
  while (AttrData* a = it.Next(id)) total += size(a->GetStore());
  CachedCollection<IndexData>::Iterator indexes(indexes_);
  while (IndexData* x = indexes.Next(id)) total += size(x->GetIndex());
  return total;
}

void SchemaPersistent::CountObjects(uint64_t& nodes, uint64_t& edges) const {
  nodes = 0;
  edges = 0;
  if (!ok_) return;
  Bitmap* store = generator_->GetObjectStore();
  CachedCollection<TypeData>::Iterator it(types_);
  uint64_t id;
  while (TypeData* t = it.Next(id)) {
    uint64_t n = store->Count(t->GetObjects());
    (t->IsEdge() ? edges : nodes) += n;
  }
}

}  // namespace kuvcore
