// SchemaPersistent::SerializeInData: the state of the catalogue's restore
// from the "schema" object of a backup document, from Import to the end of
// that object, on the reader's data stack.
//
// The document names types and attributes by the source database's ids;
// the restore creates every entry anew (ids in document order) and
// translates each reference through the type and attribute maps. Every
// entry object starts from a clean state: what one entry read never stands
// in for a member another entry lacks.
//
// What a restore takes, beyond what the nested structures check:
//   "schema": "nodes", "edges", "attributes", "indexes" (each optional),
//     then "oidgen", in this order and each at most once;
//   a type: "id" (2 .. 2^32-1, no session bit, once per map), "objects",
//     "cluster" (one element, block 1 .. 2^27-1, used slots <= 1024);
//     an edge type then "directed", "restricted" (optional: one element of
//     two node types already read), all before "edges", which creates it;
//     then "tails", "heads" (both required) and "neighbors" ("out", and
//     "in" for a directed type);
//   an attribute: "id", "type" (1 or a type read), "datatype", then "link"
//     (any data type but text) or "map" (text only) last; its name is
//     "//" owner "//" name, or a global name without "//";
//   an index: "type" "AutomaticRankEdgeAttribute", "owner" (an int, double
//     or long attribute of a directed edge type), "direction" 1 or 2,
//     "reverse", "neighbors", "maxlength" >= 1, all before "ranks";
//   every member at most once. At the end of "schema" each type's current
//   block and every member of its object set lie in blocks it owns.
// A restore that stops before the end of "schema" removes every entry it
// made with its structures and object set, and clears their blocks' owners:
// half a catalogue (a type whose block was never read) would not open.
#ifndef KUVCORE_GRAPH_SCHEMA_BACKUP_H_
#define KUVCORE_GRAPH_SCHEMA_BACKUP_H_

#include <cstdint>
#include <vector>

#include "core/base/data_type.h"
#include "core/base/serialize/serialize_in.h"
#include "core/base/string.h"
#include "core/graph/schema_persistent.h"
#include "core/structures/oid_generator.h"

namespace kuvcore {

class SchemaPersistent::SerializeInData : public SerializeIn::Listener::Data {
 public:
  using IdMap = OidGenerator::TypeMap;

  enum State {
    kEnded = 0,
    kSchema = 1,
    kNodes = 2,
    kNodeType = 3,
    kEdges = 4,
    kEdgeType = 5,
    kAttributes = 6,
    kAttribute = 7,
    kIndexes = 8,
    kIndex = 9,
    kOidGen = 10,
    kCluster = 11,
    kRestricted = 12,
    kNeighbors = 13,
  };

  // The members of "schema" in their order; part holds the last one read.
  enum Part { kNoPart = 0, kNodesPart, kEdgesPart, kAttributesPart, kIndexesPart, kOidGenPart };

  // The members of the entry being read, one bit each.
  enum Member : uint32_t {
    kId = 1u << 0,
    kObjects = 1u << 1,
    kClusterMember = 1u << 2,
    kDirected = 1u << 3,
    kRestrictedMember = 1u << 4,
    kEdgesMember = 1u << 5,
    kTails = 1u << 6,
    kHeads = 1u << 7,
    kNeighborsMember = 1u << 8,
    kOut = 1u << 9,
    kIn = 1u << 10,
    kOwnerType = 1u << 11,
    kDataType = 1u << 12,
    kValues = 1u << 13,  // "link" or "map"
    kIndexType = 1u << 14,
    kOwner = 1u << 15,
    kDirection = 1u << 16,
    kReverse = 1u << 17,
    kIndexNeighbors = 1u << 18,
    kMaxLength = 1u << 19,
    kRanks = 1u << 20,
  };

  SerializeInData(SerializeIn* in, SchemaPersistent* schema) : Data(in), schema(schema) {}
  // A restore that did not reach the end of "schema" takes back what it
  // made, so that the database opens, empty.
  ~SerializeInData() override;

  // A new entry object begins: nothing of the previous one is kept.
  void StartEntry(const wchar_t* entryName);
  // Records a member; false when the entry had it already.
  bool Take(uint32_t member) {
    if ((members & member) != 0) return false;
    members |= member;
    return true;
  }
  bool Has(uint32_t wanted) const { return (members & wanted) == wanted; }

  SchemaPersistent* schema;
  int state = kSchema;
  int saved_state = kSchema;
  int part = kNoPart;
  uint32_t members = 0;
  uint32_t elements = 0;  // of the open "cluster" or "restricted" array
  String name;
  uint64_t type_id = 0;       // a type's source id; an attribute's owner (new id)
  uint64_t attribute_id = 0;  // an attribute's source id; an index's owner (new id)
  uint64_t objects = 0;
  uint64_t block = 0;
  uint64_t used = 0;
  bool directed = false;
  uint64_t tail = 0;
  uint64_t head = 0;
  TypeData* edge_type = nullptr;
  AttrData* attribute = nullptr;
  DataType data_type = kNullType;
  uint64_t direction = 0;
  bool reverse = false;
  bool neighbors = false;
  uint64_t max_length = 0;
  IdMap types;
  IdMap attributes;
  // The object sets made in the generator's store.
  std::vector<uint64_t> bitmaps;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_SCHEMA_BACKUP_H_
