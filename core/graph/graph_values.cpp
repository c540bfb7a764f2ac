// GraphImpl: the attribute value operations: setting and reading one value,
// reading all values of an object, and taking an object's values away when
// it is dropped.
//
// Which attributes apply to an object: those its type owns and the global
// ones. Presence comes from the link apart from the vid, since every vid
// (the no-value mark 0x7FFFFFFFFFFFFFFF included) is a legal long,
// timestamp or oid value.
//
// SetAttribute checks under the shared lock and upgrades before it changes
// a persistent attribute. An upgrade that waited let another session's
// write run first (it may have dropped the object or removed the
// attribute), so the checks run again before the first change. A session
// attribute's structures are the session's own and stay under the shared
// lock.
//
// Rank upkeep: the object leaves the attribute's rank indexes before the
// set and is ranked again with the value it holds afterwards: the new
// value, or the old one when the link refused the set.
#include "core/graph/graph_impl.h"

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/trace.h"
#include "core/index/bitmap.h"
#include "core/structures/link.h"
#include "core/structures/map_link.h"
#include "core/structures/text_stream.h"

namespace kuvcore {

namespace {

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// The session as its text streams' manager, when it is one.
TextStreamManager* TextManagerOf(Tx* tx) { return dynamic_cast<TextStreamManager*>(tx); }

bool AppliesTo(const Schema::AttrData* a, uint64_t type) {
  return a->GetOwner() == GLOBAL_TYPE || a->GetOwner() == type;
}

// The rank indexes on an attribute with, per index, the node its entry for
// the object came from (kept between leaving and re-entering).
class RankUpkeep {
 public:
  RankUpkeep(GraphImpl* graph, Tx* tx, Schema::AttrData* attribute, Schema::TypeData* owner)
      : graph_(graph), tx_(tx), attribute_(attribute), owner_(owner) {}

  bool Empty() const { return attribute_->GetIndexMap().empty(); }

  // Takes the object out of every rank index, keeping each node.
  void Drop(uint64_t oid) {
    nodes_.clear();
    for (const auto& entry : attribute_->GetIndexMap()) {
      IndexAutomaticRankEdgeAttribute* index = graph_->GetRankIndex(entry.first);
      uint64_t node = index == nullptr ? 0 : graph_->DropRank(tx_, index, oid, owner_, attribute_);
      try {
        nodes_.push_back(node);
      } catch (const std::bad_alloc&) {
        return;  // the indexes past here keep no node: they are not re-ranked
      }
    }
  }

  // Ranks the object again with the value it now holds (null: it stays out).
  void Update(uint64_t oid, Value& value) {
    if (value.IsNull()) return;
    size_t i = 0;
    for (const auto& entry : attribute_->GetIndexMap()) {
      if (i == nodes_.size()) break;
      IndexAutomaticRankEdgeAttribute* index = graph_->GetRankIndex(entry.first);
      if (index != nullptr) graph_->RankUpdate(index, oid, value, nodes_[i], owner_);
      ++i;
    }
  }

 private:
  GraphImpl* graph_;
  Tx* tx_;
  Schema::AttrData* attribute_;
  Schema::TypeData* owner_;
  std::vector<uint64_t> nodes_;
};

// SetAttribute's checks of the object, the attribute and the value; again
// after an upgrade that waited.
Schema::AttrData* SettableAttribute(GraphImpl* g, Tx* tx, uint64_t oid, uint64_t attribute, const Value& value) {
  uint64_t type = 0;
  if (!g->CheckObj_NoLock(tx, oid, type, false)) return nullptr;
  Schema::AttrData* a = g->GetAttrData(tx, attribute);
  if (a == nullptr) {
    g->LogFormat(LogLevel::kSevere, L"The attribute (%llu) can not be set because it does not exist.",
                 U(attribute));
    return Error::Set(Error::kInvalidAttribute), nullptr;
  }
  if (!AppliesTo(a, type)) {
    g->LogFormat(LogLevel::kSevere,
                 L"The attribute (%llu) can not be set because the object (%llu) is not of the same type.",
                 U(attribute), U(oid));
    return Error::Set(Error::kInvalidAttribute), nullptr;
  }
  if (!value.IsNull() && static_cast<uint32_t>(value.GetType()) != a->GetDataType()) {
    if (g->IsLoggable(LogLevel::kSevere)) {
      g->LogFormat(LogLevel::kSevere,
                   L"The attribute (%llu) can not be set because the value (%s) is not of the correct data type.",
                   U(attribute), GraphImpl::ShowValue(value).c_str());
    }
    return Error::Set(Error::kInvalidDataType), nullptr;
  }
  return a;
}

}  // namespace

bool GraphImpl::SetAttribute(Tx* tx, uint64_t oid, uint64_t attribute, Value& value) {
  KUVTRACE_BEGIN(trace::kGraphSetAttribute, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_U64, U(oid), KUVTRACE_U64, U(attribute), KUVTRACE_VALUE, &value,
                 KUVTRACE_END);
  bool ok = LockS(tx);
  if (ok) {
    Schema::AttrData* a = SettableAttribute(this, tx, oid, attribute, value);
    ok = a != nullptr;
    if (ok && !a->IsSession()) {
      bool waited = false;
      ok = LockSX(tx, &waited);
      if (ok && waited) ok = (a = SettableAttribute(this, tx, oid, attribute, value)) != nullptr;
    }
    if (ok) {
      const uint64_t owner = a->GetOwner();
      RankUpkeep ranks(this, tx, a, owner == GLOBAL_TYPE ? nullptr : GetTypeData(tx, owner));
      Value old;
      if (!ranks.Empty() && !a->IsMap()) {
        GetAttribute_NoLock(oid, a, old);
        ranks.Drop(oid);
      }
      if (a->IsMap()) {
        // A text value binds its stream to the object's text; null removes
        // the text (refused when there is none).
        MapLink* map = a->GetMapLink();
        ok = map != nullptr && map->Set(value, oid, TextManagerOf(tx));
        if (!ok) {
          const bool memory = map != nullptr && errno == Error::kOutOfMemory;
          if (IsLoggable(LogLevel::kSevere)) LogSevere("The map set attribute operation failed.");
          Error::Set(memory ? Error::kOutOfMemory : Error::kOperationFailed);
        }
      } else {
        Link* link = a->GetLink();
        ok = link != nullptr && link->Set(value, oid);
        if (!ok) {
          // The link keeps the object's value and every count as they were.
          const bool memory = link != nullptr && errno == Error::kOutOfMemory;
          if (IsLoggable(LogLevel::kSevere)) LogSevere("The link set attribute operation failed.");
          Error::Set(memory ? Error::kOutOfMemory : Error::kOperationFailed);
        }
      }
      if (!ranks.Empty()) ranks.Update(oid, ok ? value : old);
    }
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphSetAttribute, KUVTRACE_BOOL, ok ? 1 : 0, KUVTRACE_END);
  return ok;
}

bool GraphImpl::GetAttribute(Tx* tx, uint64_t oid, uint64_t attribute, Value& value) {
  KUVTRACE_BEGIN(trace::kGraphGetAttribute, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_U64, U(oid), KUVTRACE_U64, U(attribute), KUVTRACE_PTR,
                 static_cast<void*>(&value), KUVTRACE_END);
  bool ok = LockS(tx);
  if (ok) {
    ok = GetAttribute_NoLock(tx, oid, attribute, value);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphGetAttribute, KUVTRACE_BOOL, ok ? 1 : 0, KUVTRACE_VALUE, &value, KUVTRACE_END);
  return ok;
}

bool GraphImpl::GetAttribute_NoLock(Tx* tx, uint64_t oid, uint64_t attribute, Value& value) {
  uint64_t type = 0;
  if (!CheckObj_NoLock(tx, oid, type, false)) return false;
  Schema::AttrData* a = GetAttrData(tx, attribute);
  if (a == nullptr) {
    LogFormat(LogLevel::kSevere, L"Can not get the attribute (%llu) because it does not exist.", U(attribute));
    return Error::Fail(Error::kInvalidAttribute);
  }
  if (!AppliesTo(a, type)) {
    LogFormat(LogLevel::kSevere,
              L"Can not get the attribute because the object (%llu) type is not the type of the given attribute.",
              U(oid));
    return Error::Fail(Error::kInvalidAttribute);
  }
  return GetAttribute_NoLock(oid, a, value, TextManagerOf(tx));
}

bool GraphImpl::GetAttribute_NoLock(uint64_t oid, Schema::AttrData* attribute, Value& value,
                                    TextStreamManager* streams) {
  if (attribute->IsMap()) {
    // A stored text comes as a new stream at its start, the caller's.
    MapLink* map = attribute->GetMapLink();
    if (map == nullptr) return Error::Fail(Error::kNullPointer);
    return map->Get(value, oid, streams);
  }
  Link* link = attribute->GetLink();
  if (link == nullptr) return Error::Fail(Error::kNullPointer);
  uint64_t vid = 0;
  bool failed = false;
  if (!link->GetVid(oid, vid, &failed)) {
    if (failed) return false;
    value.SetNull();
    return true;
  }
  return link->GetValue(vid, value);
}

uint32_t GraphImpl::GetAttributes(Tx* tx, uint64_t oid, std::vector<uint64_t>& ids, std::vector<Value*>* values) {
  KUVTRACE_BEGIN(trace::kGraphGetAttributes, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_U64, U(oid), KUVTRACE_PTR, static_cast<void*>(&ids), KUVTRACE_PTR,
                 static_cast<void*>(values), KUVTRACE_END);
  uint32_t n = ~uint32_t{0};
  if (LockS(tx)) {
    uint64_t type = 0;
    if (CheckObj_NoLock(tx, oid, type, false)) n = GetAttributes_NoLock(tx, oid, type, ids, values);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphGetAttributes, KUVTRACE_U32, n, KUVTRACE_END);
  return n;
}

uint32_t GraphImpl::GetAttributes_NoLock(Tx* tx, uint64_t oid, uint64_t type, std::vector<uint64_t>& ids,
                                         std::vector<Value*>* values) {
  ids.clear();
  if (values != nullptr) values->clear();
  SchemaTx* schema = tx->GetSchema();
  SchemaTx::Iterator<Schema::AttrData> it(schema->GetAttributes(), schema_->GetAttributes());
  uint64_t id = 0;
  bool ok = true;
  while (Schema::AttrData* a = it.Next(id)) {
    if (!AppliesTo(a, type)) continue;
    Value* v = new (std::nothrow) Value();
    if (v == nullptr) {
      ok = Error::Fail(Error::kOutOfMemory);
      break;
    }
    if (!GetAttribute_NoLock(oid, a, *v, TextManagerOf(tx))) {
      delete v;
      ok = false;
      break;
    }
    if (v->IsNull()) {
      delete v;
      continue;
    }
    // A value not handed out goes at once, with a stream made for it.
    TextStream* stream = v->GetTextStream();
    try {
      ids.push_back(id);
      if (values != nullptr) {
        values->push_back(v);
        v = nullptr;
      }
    } catch (const std::bad_alloc&) {
      ok = Error::Fail(Error::kOutOfMemory);
    }
    if (v != nullptr) {
      delete stream;
      delete v;
    }
    if (!ok) break;
  }
  if (ok) return static_cast<uint32_t>(ids.size());
  // Nothing is handed out on failure.
  const int code = errno;
  if (values != nullptr) {
    for (Value* v : *values) {
      delete v->GetTextStream();
      delete v;
    }
    values->clear();
  }
  ids.clear();
  errno = code;
  return ~uint32_t{0};
}

bool GraphImpl::ResetObjAttr(Tx* tx, uint64_t type, Schema::TypeData* typeData, uint64_t oid) {
  SchemaTx* schema = tx->GetSchema();
  SchemaTx::Iterator<Schema::AttrData> it(schema->GetAttributes(), schema_->GetAttributes());
  uint64_t id = 0;
  int code = 0;
  // Every attribute is tried: one that refuses leaves the others cleared.
  while (Schema::AttrData* a = it.Next(id)) {
    if (!AppliesTo(a, type)) continue;
    // The rank entries go first: each is found by the value it was ranked
    // with, which the reset takes away.
    RankUpkeep ranks(this, tx, a, typeData);
    if (!ranks.Empty()) ranks.Drop(oid);
    Link* link = a->GetLink();
    MapLink* map = a->GetMapLink();
    if (map != nullptr && map->GetStore() != nullptr && map->GetStore()->Exists(oid)) {
      // Its blocks go back to the pool; streams over it read nothing more.
      Value none;
      if (!map->Set(none, oid) && code == 0) code = errno != 0 ? errno : static_cast<int>(Error::kOperationFailed);
    } else if (link != nullptr) {
      Value none;
      bool ok = true;
      switch (link->GetType()) {
        case Link::Unique:
          ok = link->Set_Unique(none, oid);
          break;
        case Link::Indexed:
          ok = link->Set_Indexed(none, oid);
          break;
        default:
          ok = link->Set_Basic(none, oid);
          break;
      }
      if (!ok && code == 0) code = errno != 0 ? errno : static_cast<int>(Error::kOperationFailed);
    }
  }
  if (code == 0) return true;
  errno = code;
  return false;
}

bool GraphImpl::FindHolder_NoLock(Schema::AttrData* attribute, const Value& value, uint64_t& oid) {
  oid = 0;
  Link* link = attribute->GetLink();
  if (link == nullptr) return Error::Fail(Error::kNullPointer);
  // A value of another data type is held by no object.
  uint64_t holder = Bitmap::kNone;
  bool failed = false;
  if (!link->Exists(value, nullptr, &holder, &failed)) return !failed;
  if (holder != Bitmap::kNone) oid = holder;
  return true;
}

}  // namespace kuvcore
