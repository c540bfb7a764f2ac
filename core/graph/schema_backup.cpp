// SchemaPersistent: the "schema" object of a backup document, written by
// Export and read back by Import's listener (the state: schema_backup.h).
#include "core/graph/schema_backup.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <new>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/base/serialize/serialize.h"
#include "core/base/serialize/serialize_out.h"
#include "core/base/value.h"
#include "core/graph/index_automatic_rank_edge_attribute.h"
#include "core/index/bitmap.h"
#include "core/index/lob_pool.h"
#include "core/structures/edge_clusters.h"
#include "core/structures/elink.h"
#include "core/structures/link.h"
#include "core/structures/map_link.h"
#include "core/structures/oid_block.h"
#include "core/structures/part_helpers.h"

namespace kuvcore {

namespace {

const char* const kLoggerName = "Schema";
const wchar_t* const kRankIndexType = L"AutomaticRankEdgeAttribute";
// Source ids are catalogue ids: 32 bits at most.
const uint64_t kMaxSourceId = 0xFFFFFFFFu;

using Data = SerializeIn::Listener::Data;
using State = SchemaPersistent::SerializeInData;

// Logs why a document is refused (SEVERE, logger "Schema"), leaves code 4
// and returns false.
bool Refuse(const wchar_t* format, ...) {
  // The format is a wide string and its text arguments are passed as %ls. The message is built
  // only when SEVERE is loggable, but the failure below is set either way, so the result never
  // depends on the logger's level.
  LogProducer log(kLoggerName, LogMngr::Get(kLoggerName));
  if (log.IsLoggable(LogLevel::kSevere)) {
    String text;
    va_list args;
    va_start(args, format);
    text.FormatV(format, args);
    va_end(args);
    log.LogFormat(LogLevel::kSevere, L"Backup refused: %ls", text.c_str());
  }
  return Error::Fail(Error::kInvalidDatabaseFormat);
}

// The unexpected members the reading reports on standard output.
bool UnknownAttribute(const wchar_t* name, Value* value) {
  String text;
  if (value != nullptr) value->ToString(text);
  std::printf("Schema ATTRIBUTE <%ls> = <%ls>\n", name, text.c_str());
  return Refuse(L"the member \"%ls\" is not expected here", name);
}

bool UnknownArray(const wchar_t* name) {
  std::printf("Schema BEGIN ARRAY <%ls>\n", name);
  return Refuse(L"the array \"%ls\" is not expected here", name);
}

bool Is(const wchar_t* name, const wchar_t* element) { return std::wcscmp(name, element) == 0; }

// A name the graph operations would take: no code point above 0x10FFFF.
bool ValidName(const String& name) {
  // The cast matters where wchar_t is a signed 32-bit type: a negative unit such as -1 turns into
  // 0xFFFFFFFF and is refused, while a plain signed comparison would let it through. An empty name
  // passes.
  for (unsigned i = 0; i < name.Length(); ++i) {
    if (static_cast<uint32_t>(name.c_str()[i]) > 0x10FFFF) return false;
  }
  return true;
}

// A source id of a catalogue entry: 2 .. 2^32 - 1, not a session's.
bool ReadSourceId(const Value* value, uint64_t& id) {
  // The bound given to ToUnsigned refuses anything wider than 32 bits before the other tests look
  // at id. Ids 0 and 1 are refused too, so GLOBAL_TYPE needs its own branch where an attribute
  // names its owner. The tests after ToUnsigned come too late to keep id unchanged, so a caller
  // must not use it after false.
  return value != nullptr && SerializeIn::ToUnsigned(*value, kMaxSourceId, id) && id >= 2 &&
         (id & SESSION_ID_BIT) == 0;
}

bool ReadBool(const Value* value, bool& out) {
  // A number or a string is not converted: anything but a boolean value is refused, and out then
  // keeps what it had.
  if (value == nullptr || value->GetType() != kBoolType) return false;
  out = value->GetBool();
  return true;
}

// The new id a source id maps to; false when the map lacks it.
bool Mapped(const State::IdMap& map, uint64_t source, uint64_t& id) {
  State::IdMap::const_iterator it = map.find(source);
  if (it == map.end()) return false;
  id = it->second;
  return true;
}

// emplace leaves an existing pair as it is and this still returns true, so a repeated source id
// would go unnoticed here. The callers therefore look the id up in the map before they create the
// entry. False means only that memory ran out.
bool AddMapping(State::IdMap& map, uint64_t source, uint64_t id) {
  try {
    map.emplace(source, id);
  } catch (const std::bad_alloc&) {
    return Error::Fail(Error::kOutOfMemory);
  }
  return true;
}

// Turns a stored catalogue name into text for the document. A failure also marks the writer bad,
// because the export loops just break on false and rely on the writer's state to carry the
// failure.
bool Decode(const unsigned char* stored, String& name, SerializeOut* out) {
  if (catalogue::DecodeName(stored, name)) return true;
  out->SetOk(false);
  return false;
}

template <class T>
struct Listed {
  // Holder and name are borrowed from the collection, not copied, so a listed entry is good only
  // while the collection keeps it. The name stays in its stored form until Decode turns it into
  // text.
  T* holder;
  uint64_t id;
  const unsigned char* name;
};

// The live entries of a collection in name order; false (writer bad,
// code 36) when memory runs out.
template <class T>
bool List(CachedCollection<T>* c, std::vector<Listed<T>>& out, SerializeOut* w) {
  try {
    // Both the reservation and the appends can throw, so one handler covers them. On failure out
    // may hold part of the entries, and the callers drop it.
    out.reserve(c->Count());
    typename CachedCollection<T>::Iterator it(c);
    uint64_t id;
    const unsigned char* name;
    while (T* t = it.Next(id, &name)) out.push_back(Listed<T>{t, id, name});
  } catch (const std::bad_alloc&) {
    w->SetOk(false);
    return Error::Fail(Error::kOutOfMemory);
  }
  return true;
}

// A structure the export needs is not open: the document would lack it.
void Missing(SerializeOut* out, const char* what) {
  // Callers leave their loop or method at once after this, with objects of the document still
  // open. That is acceptable because the writer is already marked bad and the output no longer
  // counts as a backup.
  parts::Damaged(kLoggerName, "Backup: the %s of a catalogue entry is not open", what);
  out->SetOk(false);
}

}  // namespace

// Resets what belongs to a single entry, so a member left out of one entry can't inherit the value
// of the one before. The id maps, the list of bitmaps and the current part are not touched, as
// they span the whole document. A tail of 0 stands for an unrestricted edge type.
void SchemaPersistent::SerializeInData::StartEntry(const wchar_t* entryName) {
  name = entryName;
  members = 0;
  elements = 0;
  type_id = 0;
  attribute_id = 0;
  objects = Bitmap::kNone;
  block = 0;
  used = 0;
  directed = false;
  tail = 0;
  head = 0;
  edge_type = nullptr;
  attribute = nullptr;
  data_type = kNullType;
  direction = 0;
  reverse = false;
  neighbors = false;
  max_length = 0;
}

SchemaPersistent::SerializeInData::~SerializeInData() {
  // A listener that goes away before the end of "schema" was accepted takes its half-built
  // catalogue with it. OnSerializeEndObject sets kEnded just before the pop, which is what keeps a
  // completed restore from being discarded here.
  if (state != kEnded && schema != nullptr) schema->DiscardRestore(this);
}

// ---- Export --------------------------------------------------------------------

void SchemaPersistent::Export(SerializeOut* out) {
  // Writes the parts in the order the reading insists on: nodes, edges, attributes, indexes, block
  // generator. Later parts refer to the ids of earlier ones. The flag passed to EndObject,
  // EndArray and AddAttribute tells whether a sibling follows, so each part before the generator
  // passes true and the generator passes false.
  if (!ok_ || !out->IsOk()) return;
  out->BeginObject(Serialize::SCHEMA);
  std::vector<Listed<TypeData>> all, nodes, edges;
  if (!List(types_, all, out)) return;
  try {
    // Splitting the sorted list keeps name order within each half. Node types have to come out
    // first, since a restricted edge type names its tail and head types by id and the reading
    // looks them up at once.
    for (const Listed<TypeData>& t : all) (t.holder->IsEdge() ? edges : nodes).push_back(t);
  } catch (const std::bad_alloc&) {
    out->SetOk(false);
    Error::Set(Error::kOutOfMemory);
    return;
  }
  String name;
  // An empty part is left out altogether, and the reading accepts the gap because it only asks
  // that parts come in rising order.
  if (!nodes.empty()) {
    out->BeginObject(Serialize::SCHEMA_NODES);
    for (size_t i = 0; i < nodes.size() && out->IsOk(); ++i) {
      if (!Decode(nodes[i].name, name, out)) break;
      out->BeginObject(name.c_str());
      ExportType(nodes[i].holder, nodes[i].id, out, false);
      out->EndObject(i + 1 < nodes.size());
    }
    out->EndObject(true);
  }
  if (!edges.empty()) {
    out->BeginObject(Serialize::SCHEMA_EDGES);
    for (size_t i = 0; i < edges.size() && out->IsOk(); ++i) {
      if (!Decode(edges[i].name, name, out)) break;
      out->BeginObject(name.c_str());
      ExportType(edges[i].holder, edges[i].id, out, true);
      ExportEdges(edges[i].holder, out);
      out->EndObject(i + 1 < edges.size());
    }
    out->EndObject(true);
  }
  ExportAttributes(out);
  ExportIndexes(out);
  out->BeginObject(Serialize::OIDGEN);
  if (out->IsOk()) generator_->Export(out);
  out->EndObject(false);
  out->EndObject(false);
}

// Exports a single type by name, without the edge structures, into an object the caller has
// opened. It returns null and writes nothing when the name is null or not found; otherwise the
// returned type lets the caller go on with it.
SchemaPersistent::TypeData* SchemaPersistent::ExportType(const wchar_t* name, SerializeOut* out, bool more) {
  if (!ok_ || name == nullptr) return nullptr;
  const uint64_t id = types_->Find(name);
  TypeData* t = types_->Get(id);
  if (t != nullptr) ExportType(t, id, out, more);
  return t;
}

// Writes the members node and edge types have in common: the id, the bitmap of objects, and the
// pair of current block and used slots. The flag more ends up on the last array: false for a node
// type in Export, where nothing follows, and true for an edge type, where "directed" comes next.
void SchemaPersistent::ExportType(TypeData* t, uint64_t id, SerializeOut* out, bool more) {
  out->AddAttribute(Serialize::TYPE_ID, id, true);
  out->BeginArray(Serialize::TYPE_OBJECTS);
  if (out->IsOk()) generator_->GetObjectStore()->Backup(t->GetObjects(), out);
  out->EndArray(true);
  out->BeginArray(Serialize::TYPE_CLUSTER);
  out->AddElem(t->GetCurrentBlock(), t->GetUsedSlots(), false);
  out->EndArray(more);
}

// The order here is binding. "directed" and the optional restriction must precede "edges", because
// the reading creates the type when "edges" opens and refuses those members afterwards. Tails,
// heads and neighbours follow, as they fill links that exist only from then on.
void SchemaPersistent::ExportEdges(TypeData* t, SerializeOut* out) {
  out->AddAttribute(Serialize::TYPE_DIRECTED, t->IsDirected(), true);
  if (t->IsRestricted()) {
    out->BeginArray(Serialize::EDGE_RESTRICTED);
    out->AddElem(t->GetTailType(), t->GetHeadType(), false);
    out->EndArray(true);
  }
  // In-neighbours are required only of a directed type that keeps neighbours; an undirected one
  // has just the "out" link. Testing everything before the first structure is written means the
  // dereferences below need no checks of their own.
  if (t->GetClusters() == nullptr || t->GetTails() == nullptr || t->GetHeads() == nullptr ||
      (t->HasNeighbors() && (t->GetOutNeighbors() == nullptr ||
                             (t->IsDirected() && t->GetInNeighbors() == nullptr)))) {
    Missing(out, "edge structures");
    return;
  }
  out->BeginObject(Serialize::EDGE_EDGES);
  if (out->IsOk()) t->GetClusters()->Export(out);
  out->EndObject(true);
  out->BeginObject(Serialize::EDGE_TAILS);
  if (out->IsOk()) t->GetTails()->Backup(out);
  out->EndObject(true);
  out->BeginObject(Serialize::EDGE_HEADS);
  if (out->IsOk()) t->GetHeads()->Backup(out);
  out->EndObject(t->HasNeighbors());
  if (!t->HasNeighbors()) return;
  out->BeginObject(Serialize::EDGE_NEIGHBORS);
  out->BeginObject(Serialize::EDGE_OUT);
  if (out->IsOk()) t->GetOutNeighbors()->Backup(out);
  out->EndObject(t->IsDirected());
  if (t->IsDirected()) {
    out->BeginObject(Serialize::EDGE_IN);
    if (out->IsOk()) t->GetInNeighbors()->Backup(out);
    out->EndObject(false);
  }
  out->EndObject(false);
}

void SchemaPersistent::ExportAttributes(SerializeOut* out) {
  if (attributes_->Count() == 0 || !out->IsOk()) return;
  std::vector<Listed<AttrData>> all;
  if (!List(attributes_, all, out)) return;
  String name;
  out->BeginObject(Serialize::SCHEMA_ATTRIBUTES);
  for (size_t i = 0; i < all.size() && out->IsOk(); ++i) {
    AttrData* a = all[i].holder;
    if (!Decode(all[i].name, name, out)) break;
    out->BeginObject(name.c_str());
    out->AddAttribute(Serialize::ATTR_ID, all[i].id, true);
    out->AddAttribute(Serialize::ATTR_TYPE, a->GetOwner(), true);
    out->AddAttribute(Serialize::ATTR_DATATYPE, Value::GetTypeName(static_cast<DataType>(a->GetDataType())), true);
    MapLink::Store* pool = a->IsMap() && a->GetMapLink() != nullptr ? a->GetMapLink()->GetStore() : nullptr;
    // A text attribute keeps its values in the store behind its map link, others in a plain link,
    // so which pointer must be present depends on the kind. For a map, pool is null both when the
    // link is missing and when the link has no store.
    if (a->IsMap() ? pool == nullptr : a->GetLink() == nullptr) {
      Missing(out, "value store");
      break;
    }
    if (a->IsMap()) {
      out->BeginObject(Serialize::ATTR_MAP);
      if (out->IsOk()) pool->Backup(out);
    } else {
      out->BeginObject(Serialize::ATTR_LINK);
      // The two flags are written ahead of the link's contents and only when set. On reading, the
      // link takes its kind from them and EndAttribute copies that kind back into the attribute's
      // flags.
      if ((a->GetFlags() & ATTR_INDEXED) != 0) out->AddAttribute(Serialize::ATTR_INDEXED, true, true);
      if ((a->GetFlags() & ATTR_UNIQUE) != 0) out->AddAttribute(Serialize::ATTR_UNIQUE, true, true);
      if (out->IsOk()) a->GetLink()->Backup(out);
    }
    out->EndObject(false);
    out->EndObject(i + 1 < all.size());
  }
  out->EndObject(true);
}

void SchemaPersistent::ExportIndexes(SerializeOut* out) {
  if (indexes_->Count() == 0 || !out->IsOk()) return;
  std::vector<Listed<IndexData>> all;
  if (!List(indexes_, all, out)) return;
  String name;
  out->BeginObject(Serialize::SCHEMA_INDEXES);
  for (size_t i = 0; i < all.size() && out->IsOk(); ++i) {
    IndexData* x = all[i].holder;
    // The cast is valid only for kind 0, the kind CreateIndex sets. Any other kind gives null here
    // and ends the export as if the index were not open, instead of leaving it silently out of the
    // document.
    auto* index = x->GetKind() == 0 ? static_cast<IndexAutomaticRankEdgeAttribute*>(x->GetIndex()) : nullptr;
    if (index == nullptr) {
      Missing(out, "index");
      break;
    }
    if (!Decode(all[i].name, name, out)) break;
    out->BeginObject(name.c_str());
    out->AddAttribute(Serialize::INDEX_TYPE, kRankIndexType, true);
    out->AddAttribute(Serialize::INDEX_OWNER, static_cast<unsigned long long>(x->GetAttribute()), true);
    out->AddAttribute(Serialize::INDEX_DIRECTION, static_cast<uint32_t>(index->GetDirection()), true);
    out->AddAttribute(Serialize::INDEX_REVERSE, index->IsReverse(), true);
    out->AddAttribute(Serialize::INDEX_NEIGHBORS, index->HasNeighbors(), true);
    out->AddAttribute(Serialize::INDEX_MAXLENGTH, index->GetMaxLength(), true);
    if (out->IsOk()) index->Backup(out);
    out->EndObject(i + 1 < all.size());
  }
  out->EndObject(true);
}

// ---- Import --------------------------------------------------------------------

bool SchemaPersistent::Import(SerializeIn* in) {
  if (!ok_) return Error::Fail(Error::kNullPointer);
  // Ids and blocks come from the document: only an empty catalogue takes
  // them as they are.
  if (types_->Positions() != 0 || attributes_->Positions() != 0 || indexes_->Positions() != 0 ||
      generator_->Count() != 0) {
    parts::LogSevere(kLoggerName, "A backup can only be restored into an empty catalogue");
    return Error::Fail(Error::kInvalidDestination);
  }
  // Nothing has been read yet at this point. The listener pushed here holds the progress of the
  // restore, and the OnSerialize callbacks move it from state to state as the document is parsed.
  return parts::PushListener<SerializeInData>(in, this, this);
}

// Takes each opening object by the current state: a part of "schema", an entry of a part, or a
// member of an entry. An entry's name is only noted at first. A node type is created when its
// object ends, but an edge type, attribute or index when the member holding its contents opens,
// since the contents need somewhere to go.
bool SchemaPersistent::OnSerializeBeginObject(Data* base, const wchar_t* name) {
  SerializeInData* d = static_cast<SerializeInData*>(base);
  switch (d->state) {
    case State::kSchema: {
      static const struct {
        const wchar_t* const* name;
        int part;
        int state;
      } kParts[] = {{&Serialize::SCHEMA_NODES, State::kNodesPart, State::kNodes},
                    {&Serialize::SCHEMA_EDGES, State::kEdgesPart, State::kEdges},
                    {&Serialize::SCHEMA_ATTRIBUTES, State::kAttributesPart, State::kAttributes},
                    {&Serialize::SCHEMA_INDEXES, State::kIndexesPart, State::kIndexes},
                    {&Serialize::OIDGEN, State::kOidGenPart, State::kOidGen}};
      for (const auto& p : kParts) {
        if (!Is(name, *p.name)) continue;
        // A part is accepted only if it ranks above the last one seen. After "edges", a second
        // "edges" or a late "nodes" is refused, while going straight from "nodes" to "attributes"
        // is fine. This guarantees that the id maps are filled before a later part looks ids up in
        // them.
        if (p.part <= d->part) return Refuse(L"\"%ls\" repeated or out of order in \"schema\"", name);
        d->part = p.part;
        d->state = p.state;
        // Clears the member bits even though a part has no name of its own. The generator part
        // depends on it: its "clusters" array uses the same kClusterMember bit as a type's
        // "cluster".
        d->StartEntry(L"");
        return true;
      }
      return Refuse(L"unknown member \"%ls\" of \"schema\"", name);
    }
    case State::kNodes:
      d->StartEntry(name);
      d->state = State::kNodeType;
      return true;
    case State::kEdges:
      d->StartEntry(name);
      d->state = State::kEdgeType;
      return true;
    case State::kAttributes:
      d->StartEntry(name);
      d->state = State::kAttribute;
      return true;
    case State::kIndexes:
      d->StartEntry(name);
      d->state = State::kIndex;
      return true;
    case State::kEdgeType:
      return BeginTypeMember(d, name);
    case State::kNeighbors: {
      const bool out = Is(name, Serialize::EDGE_OUT);
      if (!out && !Is(name, Serialize::EDGE_IN)) return Refuse(L"unknown member \"%ls\" of \"neighbors\"", name);
      if (!d->Take(out ? State::kOut : State::kIn)) return Refuse(L"\"%ls\" repeated", name);
      ELink* link = out ? d->edge_type->GetOutNeighbors() : d->edge_type->GetInNeighbors();
      // BeginNeighbors makes the in-link for directed types only, so a null link here means the
      // document gives "in" to an undirected type.
      if (link == nullptr) return Refuse(L"\"in\" for the undirected edge type \"%ls\"", d->name.c_str());
      return link->Restore(d->GetIn());
    }
    case State::kAttribute: {
      const bool map = Is(name, Serialize::ATTR_MAP);
      if (!map && !Is(name, Serialize::ATTR_LINK)) return Refuse(L"unknown member \"%ls\" of an attribute", name);
      if (!d->Take(State::kValues)) return Refuse(L"\"%ls\" repeated", name);
      return CreateAttribute(d, map);
    }
    case State::kIndex:
      if (!Is(name, Serialize::RANKSCORE_DATA)) return Refuse(L"unknown member \"%ls\" of an index", name);
      if (!d->Take(State::kRanks)) return Refuse(L"\"%ls\" repeated", name);
      return CreateIndex(d);
    default:
      return Refuse(L"unexpected object \"%ls\"", name);
  }
}

// Handles the nested objects of an edge type. The state stays kEdgeType for "edges", "tails" and
// "heads", whose contents are handed to the structures themselves; only "neighbors" gets a state
// of its own, because its "out" and "in" are handled here.
bool SchemaPersistent::BeginTypeMember(SerializeInData* d, const wchar_t* name) {
  SerializeIn* in = d->GetIn();
  if (Is(name, Serialize::EDGE_EDGES)) {
    if (!d->Take(State::kEdgesMember)) return Refuse(L"\"edges\" repeated");
    // The restriction is not in this list because it is optional. Without it tail and head stay 0
    // and CreateEdgeType makes an unrestricted type.
    const uint32_t needed = State::kId | State::kObjects | State::kClusterMember | State::kDirected;
    if (!d->Has(needed)) return Refuse(L"the edge type \"%ls\" lacks a member before \"edges\"", d->name.c_str());
    return CreateEdgeType(d);
  }
  const bool tails = Is(name, Serialize::EDGE_TAILS);
  if (tails || Is(name, Serialize::EDGE_HEADS)) {
    // Until "edges" has been taken, edge_type is null and the links do not exist, so this test
    // protects the dereference below.
    if (!d->Has(State::kEdgesMember)) return Refuse(L"\"%ls\" before \"edges\"", name);
    if (!d->Take(tails ? State::kTails : State::kHeads)) return Refuse(L"\"%ls\" repeated", name);
    return (tails ? d->edge_type->GetTails() : d->edge_type->GetHeads())->Restore(in);
  }
  if (Is(name, Serialize::EDGE_NEIGHBORS)) {
    if (!d->Has(State::kEdgesMember)) return Refuse(L"\"neighbors\" before \"edges\"");
    if (!d->Take(State::kNeighborsMember)) return Refuse(L"\"neighbors\" repeated");
    return BeginNeighbors(d);
  }
  return Refuse(L"unknown member \"%ls\" of an edge type", name);
}

// Closes the current level and steps back to the one that holds it. An entry is checked for
// completeness here, before the state changes, so a truncated entry stops the restore instead of
// staying in the catalogue half filled.
bool SchemaPersistent::OnSerializeEndObject(Data* base) {
  SerializeInData* d = static_cast<SerializeInData*>(base);
  switch (d->state) {
    case State::kSchema:
      if (!EndSchema(d)) return false;
      // Must precede Pop: the pop destroys the listener, whose destructor would discard the whole
      // restored schema if it found any other state. After the pop d is gone and must not be
      // touched.
      d->state = State::kEnded;
      d->GetIn()->Pop();  // deletes d
      return true;
    case State::kNodes:
    case State::kEdges:
    case State::kAttributes:
    case State::kIndexes:
    case State::kOidGen:
      d->state = State::kSchema;
      return true;
    case State::kNodeType:
      if (!CreateNodeType(d)) return false;
      d->state = State::kNodes;
      return true;
    case State::kEdgeType:
      // "neighbors" is not demanded, since a type without them is complete. The members before
      // "edges" were already checked when the type was created.
      if (!d->Has(State::kEdgesMember | State::kTails | State::kHeads)) {
        return Refuse(L"the edge type \"%ls\" lacks \"edges\", \"tails\" or \"heads\"", d->name.c_str());
      }
      d->state = State::kEdges;
      return true;
    case State::kAttribute:
      if (!EndAttribute(d)) return false;
      d->state = State::kAttributes;
      return true;
    case State::kIndex:
      if (!d->Has(State::kRanks)) return Refuse(L"the index \"%ls\" lacks \"ranks\"", d->name.c_str());
      d->state = State::kIndexes;
      return true;
    case State::kNeighbors:
      d->state = State::kEdgeType;
      return true;
    default:
      return Refuse(L"unexpected end of an object");
  }
}

bool SchemaPersistent::OnSerializeAttribute(Data* base, const wchar_t* name, Value* value) {
  SerializeInData* d = static_cast<SerializeInData*>(base);
  switch (d->state) {
    case State::kNodeType:
    case State::kEdgeType: {
      const bool id = Is(name, Serialize::TYPE_ID);
      const bool directed = d->state == State::kEdgeType && Is(name, Serialize::TYPE_DIRECTED);
      if (!id && !directed) break;
      // The entry was created from these members when "edges" opened, so a value arriving later
      // would be read but never reach the type.
      if (d->Has(State::kEdgesMember)) return Refuse(L"\"%ls\" after \"edges\"", name);
      if (!d->Take(id ? State::kId : State::kDirected)) return Refuse(L"\"%ls\" repeated", name);
      if (id ? !ReadSourceId(value, d->type_id) : !ReadBool(value, d->directed)) {
        return Refuse(L"a bad \"%ls\" of the type \"%ls\"", name, d->name.c_str());
      }
      return true;
    }
    case State::kAttribute: {
      const bool id = Is(name, Serialize::ATTR_ID);
      const bool type = Is(name, Serialize::ATTR_TYPE);
      const bool dataType = Is(name, Serialize::ATTR_DATATYPE);
      if (!id && !type && !dataType) break;
      if (d->Has(State::kValues)) return Refuse(L"\"%ls\" after the values", name);
      if (!d->Take(id ? State::kId : type ? State::kOwnerType : State::kDataType)) {
        return Refuse(L"\"%ls\" repeated", name);
      }
      if (id) {
        if (!ReadSourceId(value, d->attribute_id)) return Refuse(L"a bad \"id\" of \"%ls\"", d->name.c_str());
        return true;
      }
      if (type) {
        uint64_t source = 0;
        if (value == nullptr || !SerializeIn::ToUnsigned(*value, kMaxSourceId, source)) {
          return Refuse(L"a bad \"type\" of \"%ls\"", d->name.c_str());
        }
        // GLOBAL_TYPE is not the id of a catalogue entry and has no place in the map, so it is
        // tested first and kept as it is. For any other owner, type_id holds the new id from here
        // on, not the document's; CreateAttribute relies on that when it looks up the owner.
        if (source == GLOBAL_TYPE) {
          d->type_id = GLOBAL_TYPE;
        } else if (!Mapped(d->types, source, d->type_id)) {
          return Refuse(L"the attribute \"%ls\" names the type %llu, which the backup lacks", d->name.c_str(),
                        static_cast<unsigned long long>(source));
        }
        return true;
      }
      if (value != nullptr && value->GetType() == kStringType) {
        // Finds the type by comparing with the very names GetTypeName gives to the export, so the
        // two directions can't drift apart. A name outside the range kIntType to kOidType falls
        // through to the refusal.
        for (int t = kIntType; t <= kOidType; ++t) {
          if (*value->GetString() == Value::GetTypeName(static_cast<DataType>(t))) {
            d->data_type = static_cast<DataType>(t);
            return true;
          }
        }
      }
      return Refuse(L"a bad \"datatype\" of \"%ls\"", d->name.c_str());
    }
    case State::kIndex: {
      if (d->Has(State::kRanks)) return Refuse(L"\"%ls\" after \"ranks\"", name);
      if (Is(name, Serialize::INDEX_TYPE)) {
        if (!d->Take(State::kIndexType)) return Refuse(L"\"type\" repeated");
        if (value == nullptr || value->GetType() != kStringType || *value->GetString() != kRankIndexType) {
          return Refuse(L"the index \"%ls\" is of an unknown type", d->name.c_str());
        }
        return true;
      }
      if (Is(name, Serialize::INDEX_OWNER)) {
        if (!d->Has(State::kIndexType)) return Refuse(L"\"owner\" before \"type\"");
        if (!d->Take(State::kOwner)) return Refuse(L"\"owner\" repeated");
        uint64_t source = 0;
        // The document's attribute id is replaced at once by the new one. It can only be found if
        // the attribute was restored earlier, which the order of the parts ensures.
        if (value == nullptr || !SerializeIn::ToUnsigned(*value, kMaxSourceId, source) ||
            !Mapped(d->attributes, source, d->attribute_id)) {
          return Refuse(L"the index \"%ls\" names an attribute the backup lacks", d->name.c_str());
        }
        return true;
      }
      const bool direction = Is(name, Serialize::INDEX_DIRECTION);
      const bool maxLength = Is(name, Serialize::INDEX_MAXLENGTH);
      if (direction || maxLength) {
        if (!d->Take(direction ? State::kDirection : State::kMaxLength)) return Refuse(L"\"%ls\" repeated", name);
        uint64_t& n = direction ? d->direction : d->max_length;
        // Zero is refused for both members. Direction may be only 1 or 2, so 3 is refused there
        // but is a good maximum length, which may go up to 0xFFFFFFFF and so fits the cast to 32
        // bits in CreateIndex.
        if (value == nullptr || !SerializeIn::ToUnsigned(*value, 0xFFFFFFFFu, n) || n == 0 ||
            (direction && n > 2)) {
          return Refuse(L"a bad \"%ls\" of the index \"%ls\"", name, d->name.c_str());
        }
        return true;
      }
      const bool reverse = Is(name, Serialize::INDEX_REVERSE);
      if (reverse || Is(name, Serialize::INDEX_NEIGHBORS)) {
        if (!d->Take(reverse ? State::kReverse : State::kIndexNeighbors)) return Refuse(L"\"%ls\" repeated", name);
        if (!ReadBool(value, reverse ? d->reverse : d->neighbors)) {
          return Refuse(L"a bad \"%ls\" of the index \"%ls\"", name, d->name.c_str());
        }
        return true;
      }
      break;
    }
    default:
      break;
  }
  return UnknownAttribute(name, value);
}

bool SchemaPersistent::OnSerializeBeginArray(Data* base, const wchar_t* name) {
  SerializeInData* d = static_cast<SerializeInData*>(base);
  const bool type = d->state == State::kNodeType || d->state == State::kEdgeType;
  if (type && (Is(name, Serialize::TYPE_OBJECTS) || Is(name, Serialize::TYPE_CLUSTER) ||
               (d->state == State::kEdgeType && Is(name, Serialize::EDGE_RESTRICTED)))) {
    if (d->Has(State::kEdgesMember)) return Refuse(L"\"%ls\" after \"edges\"", name);
    if (Is(name, Serialize::TYPE_OBJECTS)) {
      if (!d->Take(State::kObjects)) return Refuse(L"\"objects\" repeated");
      Bitmap* store = generator_->GetObjectStore();
      // The bitmap is created before its type exists, so no entry owns it yet. It is put on the
      // listener's list before it is filled, and DiscardRestore can then destroy it however the
      // reading fails. If the list can't grow, it must be destroyed right here, as nothing else
      // would know of it.
      d->objects = store->Create();
      if (d->objects == Bitmap::kNone) return false;
      try {
        d->bitmaps.push_back(d->objects);
      } catch (const std::bad_alloc&) {
        store->Destroy_NoLock(d->objects);
        return Error::Fail(Error::kOutOfMemory);
      }
      return store->Restore(d->objects, d->GetIn(), nullptr);
    }
    const bool cluster = Is(name, Serialize::TYPE_CLUSTER);
    if (!d->Take(cluster ? State::kClusterMember : State::kRestrictedMember)) {
      return Refuse(L"\"%ls\" repeated", name);
    }
    // Node and edge types share the pair-array states, so the state to return to has to be
    // remembered. The count starts at 0 for each array, letting the end handler tell an empty one.
    d->saved_state = d->state;
    d->elements = 0;
    d->state = cluster ? State::kCluster : State::kRestricted;
    return true;
  }
  if (d->state == State::kOidGen && Is(name, Serialize::OIDGEN_CLUSTERS)) {
    if (!d->Take(State::kClusterMember)) return Refuse(L"\"clusters\" repeated");
    // The generator gets the type map along with the input, because the document knows types by
    // their source ids while the catalogue now has new ones. This is why the part comes after all
    // the types.
    return generator_->Import(&d->types, d->GetIn());
  }
  return UnknownArray(name);
}

// Reads the one pair of a "cluster" or "restricted" array. The first means block and used slots,
// the second tail and head type. Other arrays, such as "objects", do not pass through here in an
// accepted state.
bool SchemaPersistent::OnSerializeElement(Data* base, Value&, const unsigned char* text, unsigned length) {
  SerializeInData* d = static_cast<SerializeInData*>(base);
  if (d->state != State::kCluster && d->state != State::kRestricted) return Refuse(L"unexpected array element");
  if (++d->elements > 1) return Refuse(L"a second element in an array of one");
  const char* first = reinterpret_cast<const char*>(text);
  uint64_t a = 0, b = 0;
  if (!SerializeIn::Extract(first, first + length, a, b)) return Refuse(L"a bad pair element");
  if (d->state == State::kCluster) {
    // Block 0 is not a valid block. The slot count may equal the block size, which is a full
    // block: with blocks of 1024 oids, 1024 is accepted and 1025 refused. Whether the block exists
    // and belongs to the type is settled only in EndSchema, once the generator has been read.
    if (a == 0 || a >= oid_block::kBlockLimit || b > OID_BLOCK_SIZE) {
      return Refuse(L"the type \"%ls\" has a bad \"cluster\"", d->name.c_str());
    }
    d->block = a;
    d->used = b;
    return true;
  }
  uint64_t tail = 0, head = 0;
  if (!Mapped(d->types, a, tail) || !Mapped(d->types, b, head)) {
    return Refuse(L"the edge type \"%ls\" is restricted to a type the backup lacks", d->name.c_str());
  }
  // Being in the map is not enough: edge types restored earlier are there as well. Both ends are
  // therefore looked up and must be node types before either is stored.
  for (uint64_t end : {tail, head}) {
    TypeData* t = types_->Get(end);
    if (t == nullptr || t->IsEdge()) {
      return Refuse(L"the edge type \"%ls\" is restricted to an edge type", d->name.c_str());
    }
  }
  d->tail = tail;
  d->head = head;
  return true;
}

bool SchemaPersistent::OnSerializeEndArray(Data* base) {
  SerializeInData* d = static_cast<SerializeInData*>(base);
  if (d->state != State::kCluster && d->state != State::kRestricted) return Refuse(L"unexpected end of an array");
  // More than one element was refused on arrival, so the only count that can fail here is 0.
  if (d->elements != 1) return Refuse(L"the type \"%ls\" has an empty pair array", d->name.c_str());
  d->state = d->saved_state;
  return true;
}

// ---- creating the entries ------------------------------------------------------------

namespace {

bool RepeatedType(uint64_t id) {
  return Refuse(L"the type id %llu repeated", static_cast<unsigned long long>(id));
}

// The steps every new entry shares: the name, the entry.
template <class T>
T* AddEntry(CachedCollection<T>* c, const String& name, uint64_t& id, const char* what) {
  if (!ValidName(name)) {
    Refuse(L"the %s name \"%ls\" is not a valid unicode string", what, name.c_str());
    return nullptr;
  }
  // Cleared so that a null from Add can be told apart: with errno still 0 the name was already
  // taken and the refusal is reported here, while any other code is left for the caller as it is.
  errno = 0;
  T* holder = c->Add(name.c_str(), id);
  if (holder == nullptr && errno == 0) Refuse(L"the %s \"%ls\" exists already", what, name.c_str());
  return holder;
}

}  // namespace

bool SchemaPersistent::CreateNodeType(SerializeInData* d) {
  if (!d->Has(State::kId | State::kObjects | State::kClusterMember)) {
    return Refuse(L"the node type \"%ls\" lacks \"id\", \"objects\" or \"cluster\"", d->name.c_str());
  }
  // Tested before the entry is made. AddMapping would keep the first pair and report success, and
  // later references to this id would then silently go to the wrong type.
  if (d->types.count(d->type_id) != 0) return RepeatedType(d->type_id);
  uint64_t id = 0;
  TypeData* t = AddEntry(types_, d->name, id, "type");
  if (t == nullptr) return false;
  t->SetFlags(0);
  t->SetId(id);
  t->SetObjects(d->objects);
  t->SetCurrentBlock(d->block);
  t->SetUsedSlots(static_cast<uint32_t>(d->used));
  t->MarkDirty();
  return AddMapping(d->types, d->type_id, id);
}

// Runs when "edges" opens: makes the entry, opens empty clusters, tails and heads, then lets the
// clusters read their contents. The links are filled later by BeginTypeMember through edge_type.
bool SchemaPersistent::CreateEdgeType(SerializeInData* d) {
  if (d->types.count(d->type_id) != 0) return RepeatedType(d->type_id);
  uint64_t id = 0;
  TypeData* t = AddEntry(types_, d->name, id, "type");
  if (t == nullptr) return false;
  const bool restricted = d->tail != 0;
  t->SetFlags(TYPE_EDGE | (d->directed ? TYPE_DIRECTED : 0u) | (restricted ? TYPE_RESTRICTED : 0u));
  t->SetId(id);
  t->SetObjects(d->objects);
  t->SetCurrentBlock(d->block);
  t->SetUsedSlots(static_cast<uint32_t>(d->used));
  t->SetTailType(d->tail);
  t->SetHeadType(d->head);
  EdgeClusters* clusters = parts::OpenPart<EdgeClusters>(pool_, mngr_, kNoSid, true, kLoggerName, "edge clusters");
  auto link = [this](const char* what) {
    return parts::OpenPart<ELink>(pool_, mngr_, kNoSid, true, kLoggerName, what);
  };
  // Each part is opened only if the one before it succeeded, so a non-null heads proves that all
  // of them are there, and a single test is enough.
  ELink* tails = clusters == nullptr ? nullptr : link("tails link");
  ELink* heads = tails == nullptr ? nullptr : link("heads link");
  if (heads == nullptr) {
    // No type without its structures: the entry goes with what was made.
    const int code = errno;
    parts::ClosePart(tails, true);
    parts::ClosePart(clusters, true);
    types_->Remove(id);
    // Closing the parts and removing the entry may change errno, so the code of the original
    // failure is put back last.
    errno = code;
    return false;
  }
  t->SetClusters(clusters);
  t->SetTails(tails);
  t->SetHeads(heads);
  t->SetClustersSid(clusters->GetSid());
  t->SetTailsSid(tails->GetSid());
  t->SetHeadsSid(heads->GetSid());
  t->MarkDirty();
  d->edge_type = t;
  // The mapping is recorded before the contents are read, so that if the reading fails,
  // DiscardRestore finds the new id in the map and clears its blocks.
  if (!AddMapping(d->types, d->type_id, id)) return false;
  return clusters->Import(d->GetIn());
}

// Adds the neighbour links to a type that already exists and only then enters the kNeighbors
// state. A failure on the in-link leaves the out-link attached: nothing is undone locally, because
// false ends the restore and the type is removed with the rest.
bool SchemaPersistent::BeginNeighbors(SerializeInData* d) {
  TypeData* t = d->edge_type;
  ELink* out = parts::OpenPart<ELink>(pool_, mngr_, kNoSid, true, kLoggerName, "out-neighbour link");
  if (out == nullptr) return false;
  t->SetOutNeighbors(out);
  t->SetOutNeighborsSid(out->GetSid());
  t->SetFlags(t->GetFlags() | TYPE_NEIGHBORS);
  t->MarkDirty();
  if (t->IsDirected()) {
    ELink* in = parts::OpenPart<ELink>(pool_, mngr_, kNoSid, true, kLoggerName, "in-neighbour link");
    if (in == nullptr) return false;
    t->SetInNeighbors(in);
    t->SetInNeighborsSid(in->GetSid());
    t->MarkDirty();
  }
  d->state = State::kNeighbors;
  return true;
}

bool SchemaPersistent::CreateAttribute(SerializeInData* d, bool map) {
  if (!d->Has(State::kId | State::kOwnerType | State::kDataType)) {
    return Refuse(L"the attribute \"%ls\" lacks \"id\", \"type\" or \"datatype\"", d->name.c_str());
  }
  // Text values must come as "map" and all other types as "link". A mismatch would have the
  // contents read by the wrong kind of store.
  if ((d->data_type == kTextType) != map) {
    return Refuse(L"the attribute \"%ls\" keeps its values in the wrong form", d->name.c_str());
  }
  if (d->attributes.count(d->attribute_id) != 0) {
    return Refuse(L"the attribute id %llu repeated", static_cast<unsigned long long>(d->attribute_id));
  }
  // The entry name is the one the graph makes: "//" owner "//" name, or a
  // global name; the name itself holds no "//".
  const wchar_t* own = d->name.c_str();
  if (d->type_id != GLOBAL_TYPE) {
    String owner;
    if (!catalogue::DecodeName(types_->GetName(d->type_id), owner)) return false;
    String prefix(L"//");
    prefix.Append(owner).Append(L"//");
    // With an owner type "Person" the prefix is "//Person//", so the entry "//Person//age" passes
    // and own moves on to "age". An entry "//City//age" under the same owner is refused. For a
    // global attribute own stays at the start, so any "//" in its name is refused below.
    if (!d->name.StartsWith(prefix.c_str())) {
      return Refuse(L"the attribute name \"%ls\" does not name its owner type", d->name.c_str());
    }
    own += prefix.Length();
  }
  if (std::wcsstr(own, L"//") != nullptr) return Refuse(L"the attribute name \"%ls\" is not valid", d->name.c_str());
  uint64_t id = 0;
  AttrData* a = AddEntry(attributes_, d->name, id, "attribute");
  if (a == nullptr) return false;
  a->SetFlags(map ? ATTR_MAP : 0u);
  a->SetOwner(d->type_id);
  a->SetDataType(static_cast<uint32_t>(d->data_type));
  a->MarkDirty();
  // A new Basic link, or a text link, which the document then fills.
  if (!a->OpenStore(pool_)) {
    const int code = errno;
    attributes_->Remove(id);
    errno = code;
    return false;
  }
  d->attribute = a;
  if (!AddMapping(d->attributes, d->attribute_id, id)) return false;
  if (map) return a->GetMapLink()->GetStore()->Restore(d->GetIn());
  return a->GetLink()->Restore(d->GetIn());
}

bool SchemaPersistent::EndAttribute(SerializeInData* d) {
  if (!d->Has(State::kValues)) return Refuse(L"the attribute \"%ls\" lacks \"link\" or \"map\"", d->name.c_str());
  AttrData* a = d->attribute;
  // A text attribute has no plain link and no indexed or unique kind, so its flags are final since
  // CreateAttribute.
  if (a->IsMap()) return true;
  // The link's restore set its kind from "indexed" or "unique".
  uint32_t flags = a->GetFlags() & ~static_cast<uint32_t>(ATTR_UNIQUE | ATTR_INDEXED);
  switch (a->GetLink()->GetType()) {
    case Link::Unique:
      flags |= ATTR_UNIQUE;
      break;
    case Link::Indexed:
      flags |= ATTR_INDEXED;
      break;
    default:
      break;
  }
  a->SetFlags(flags);
  a->MarkDirty();
  return true;
}

bool SchemaPersistent::CreateIndex(SerializeInData* d) {
  const uint32_t needed = State::kIndexType | State::kOwner | State::kDirection | State::kReverse |
                          State::kIndexNeighbors | State::kMaxLength;
  if (!d->Has(needed)) return Refuse(L"the index \"%ls\" lacks a member before \"ranks\"", d->name.c_str());
  // The owner passes the tests of a new index: a number of a directed edge
  // type.
  AttrData* a = attributes_->Get(d->attribute_id);
  const DataType type = a != nullptr ? static_cast<DataType>(a->GetDataType()) : kNullType;
  TypeData* owner = a != nullptr ? types_->Get(a->GetOwner()) : nullptr;
  // The null tests stand before the uses of owner, and the short circuit keeps the later calls
  // from running on a missing attribute or type.
  if (a == nullptr || (type != kIntType && type != kDoubleType && type != kLongType) || owner == nullptr ||
      !owner->IsEdge() || !owner->IsDirected()) {
    return Refuse(L"the index \"%ls\" ranks an attribute that can not be ranked", d->name.c_str());
  }
  if (!ValidName(d->name)) return Refuse(L"the index name \"%ls\" is not a valid unicode string", d->name.c_str());
  // The lists come back as the document holds them, into a new index.
  auto* index = new (std::nothrow) IndexAutomaticRankEdgeAttribute(
      pool_, mngr_, type, static_cast<uint32_t>(d->max_length), static_cast<int>(d->direction), d->reverse,
      d->neighbors);
  if (index == nullptr) return Error::Fail(Error::kOutOfMemory);
  if (!index->IsOk()) {
    parts::ClosePart(index, true);
    return false;
  }
  uint64_t id = 0;
  IndexData* x = AddEntry(indexes_, d->name, id, "index");
  // Until SetIndex the new object belongs to no entry, so this path has to close it by hand. The
  // name was tested earlier to avoid building an index for an entry that could not be added.
  if (x == nullptr) {
    const int code = errno;
    parts::ClosePart(index, true);
    errno = code;
    return false;
  }
  x->SetSlotSid(index->GetSid());
  x->SetKind(0);
  x->SetAttribute(d->attribute_id);
  x->MarkDirty();
  x->SetIndex(index);
  // Here the entry already holds the index, so removing the entry is the whole clean-up; closing
  // the index as well, as the earlier path does, would release it twice.
  if (!x->RegisterWith(a, id)) {
    const int code = errno;
    indexes_->Remove(id);
    errno = code;
    return false;
  }
  return index->Restore(d->GetIn());
}

// ---- the end of "schema" -------------------------------------------------------------

bool SchemaPersistent::CheckCurrentBlock(TypeData* t, uint64_t id) {
  const uint64_t block = t->GetCurrentBlock();
  // Blocks count from 1 up to Count(): with 5 blocks, 5 is the last good one and 6 is refused. The
  // test comes first so that the owner is asked only of a block within the generator's range.
  if (block == 0 || block > generator_->Count()) {
    return parts::Damaged(kLoggerName, "Damaged catalogue: current block of entry %" PRIu64 ": %" PRIu64, id, block);
  }
  const uint64_t owner = generator_->TypeOf(oid_block::FirstOidOf(block));
  // A zero owner with errno set is returned as a failure with its code kept. A zero owner with no
  // code goes on to the comparison, where it is reported as a block that does not belong to this
  // entry.
  if (owner == 0 && errno != 0) return false;
  if (owner != id) {
    return parts::Damaged(kLoggerName, "Damaged catalogue: owner of the current block of entry %" PRIu64 ": %" PRIu64,
                          id, owner);
  }
  return true;
}

bool SchemaPersistent::CheckObjectBlocks(TypeData* t, uint64_t id) {
  Bitmap::Clusters clusters(generator_->GetObjectStore(), t->GetObjects());
  uint32_t bits = 0;
  // 32 clusters of 32 oids make a block: one look-up per block.
  const uint32_t perBlock = static_cast<uint32_t>(OID_BLOCK_SIZE / 32);
  for (uint32_t base = clusters.Next_NoLock(bits); base != Bitmap::kNoBase; base = clusters.Next_NoLock(bits)) {
    // With 32 clusters to a block, a cluster base of 70 lies in block 70 / 32 = 2. If the owner
    // matches, the walk skips to cluster 3 * 32 = 96, the first of block 3, and the rest of block
    // 2 is not looked at.
    const uint64_t block = base / perBlock;
    const uint64_t owner = generator_->TypeOf(oid_block::FirstOidOf(block));
    if (owner == 0 && errno != 0) return false;
    if (owner != id) {
      return parts::Damaged(kLoggerName, "Damaged catalogue: the objects of entry %" PRIu64 " in block %" PRIu64
                            " of entry %" PRIu64, id, block, owner);
    }
    // At the last possible block there is nothing to skip to, and the next cluster number might
    // not fit in 32 bits.
    if (block + 1 >= oid_block::kBlockLimit) break;
    clusters.SkipTo(static_cast<uint32_t>((block + 1) * perBlock));
  }
  // The loop ends in the same way when the bitmap is exhausted and when reading it fails, so the
  // iterator has to be asked which it was.
  return !clusters.Failed();
}

void SchemaPersistent::DiscardRestore(SerializeInData* d) {
  // The discard runs after a failure whose code the caller still needs, and the removals below may
  // overwrite it.
  const int code = errno;
  // Indexes first: they leave their attributes' index maps as they go.
  std::vector<uint64_t> ids;
  auto removeAll = [&ids](auto* collection) {
    // The ids are gathered before the first removal, so that removing entries can't disturb the
    // walk over the positions. Taking every entry is right because Import accepts only empty
    // collections: whatever is in them now came from this restore.
    ids.clear();
    for (uint32_t p = 0; p < collection->Positions(); ++p) ids.push_back(collection->IdOf(p));
    for (uint64_t id : ids) collection->Remove(id);
  };
  try {
    removeAll(indexes_);
    removeAll(attributes_);
    // Done while the types still exist, using the new ids in the map. Otherwise blocks the
    // generator has read would go on naming types that are gone.
    for (const auto& kv : d->types) generator_->ClearOwner(kv.second);
    removeAll(types_);
  } catch (const std::bad_alloc&) {
    // Without memory for the ids the entries stay.
  }
  Bitmap* store = generator_->GetObjectStore();
  // The list covers each object bitmap the restore created, including one whose type was never
  // made.
  for (uint64_t bitmap : d->bitmaps) store->Destroy_NoLock(bitmap);
  errno = code;
}

// Compares the types with the generator once everything is read. It can't happen earlier, because
// the types come first in the document and the owners of their blocks last. A false here leaves
// the state short of kEnded, so the listener's destructor discards the restore.
bool SchemaPersistent::EndSchema(SerializeInData*) {
  CachedCollection<TypeData>::Iterator it(types_);
  uint64_t id;
  while (TypeData* t = it.Next(id)) {
    if (!CheckCurrentBlock(t, id) || !CheckObjectBlocks(t, id)) return false;
  }
  return true;
}

}  // namespace kuvcore
