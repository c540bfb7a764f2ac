// Graph: the abstract interface of a database's graph, through which every
// node, edge, type, attribute, query and index operation runs, each taking
// the caller's Tx (its session) first. A database owns its one graph
// (DbGraphImpl, db_graph_impl.h) and all its sessions share it.
//
// Conventions of every operation: ids of types, attributes and indexes are
// catalogue positions + 2 (SESSION_ID_BIT set for a session's own entries;
// 0 names nothing, 1 is the global type); oids are 64-bit. Failure is the
// result 0, false, null or all ones, with the code in errno after a SEVERE
// line. Each operation takes the transaction lock itself and gives it back
// (in autocommit mode) on every path, so a caller never holds the lock
// around a call. Nodes, Edges and GetId read without the lock.
//
// The order of the operations below is the interface's slot order.
#ifndef KUVCORE_GRAPH_GRAPH_H_
#define KUVCORE_GRAPH_GRAPH_H_

#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/base/data_type.h"
#include "core/base/value.h"
#include "core/structures/edge_ends.h"
#include "core/structures/operation.h"
#include "core/structures/values.h"

namespace kuvcore {

class Objects;
class String;
class Tx;
class Values;

class Graph {
 public:
  // The ends of an edge, as GetEdge fills them.
  using Edge = EdgeEnds;

  // The kind of an attribute; the numbers are the attribute links' kinds.
  // A creator takes any other number as Basic.
  enum AttributeKind : int { Basic = 0, Unique = 1, Indexed = 2 };

  // The select operations (operation.h), numbered as callers pass them.
  using Operation = ::kuvcore::Operation;

  // The order of a value iterator (values.h).
  using Order = ::kuvcore::Order;

  // Edge directions; an undirected type ignores them.
  enum EdgeDirection : int { Ingoing = 1, Outgoing = 2 };

  // What GetType fills; tail and head are 0 unless restricted.
  struct Type {
    bool node = false;
    bool edge = false;
    bool directed = false;
    bool restricted = false;
    bool neighbors = false;
    uint64_t objects = 0;
    uint64_t tail = 0;
    uint64_t head = 0;
  };

  // What GetAttribute of a definition fills.
  struct Attribute {
    uint64_t owner = 0;  // GLOBAL_TYPE for a global attribute
    DataType dataType = kNullType;
    uint64_t size = 0;   // distinct values (a text attribute: its texts)
    uint64_t count = 0;  // objects holding a value
    AttributeKind kind = Basic;
    bool session = false;  // the id carries SESSION_ID_BIT
  };

  // What GetAttributeStatistics fills. It owns its three values.
  struct AttributeStatistics {
    uint64_t total = 0;
    uint64_t nil = 0;
    uint64_t distinct = 0;
    Value min;
    Value max;
    Value mode;
    uint64_t modeCount = 0;
    double mean = 0;
    double variance = 0;
    double median = 0;
  };

  // What GetIndex fills; a rank index sets kind 0, the two reserved
  // fields 0 and flag true.
  struct Index {
    uint32_t kind = 0;
    uint32_t reserved32 = 0;
    uint64_t reserved64 = 0;
    bool flag = false;
    uint64_t attribute = 0;
  };

  Graph() = default;
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  virtual ~Graph() = default;

  //  1 the graph part of the storage dump.
  virtual void Dump(Tx* tx, FILE* out) = 0;
  //  2-4
  virtual uint64_t GetId(Tx* tx) = 0;
  virtual uint64_t Nodes(Tx* tx) = 0;
  virtual uint64_t Edges(Tx* tx) = 0;
  //  5-9 types
  virtual uint64_t NewNodeType(Tx* tx, const wchar_t* name) = 0;
  virtual uint64_t NewEdgeType(Tx* tx, const wchar_t* name, bool directed, bool neighbors) = 0;
  virtual uint64_t NewRestrictedEdgeType(Tx* tx, const wchar_t* name, uint64_t tailType,
                                         uint64_t headType, bool neighbors) = 0;
  virtual uint64_t FindType(Tx* tx, const wchar_t* name) = 0;
  virtual bool GetType(Tx* tx, uint64_t type, Type* data, String* name) = 0;
  // 10-16 attribute definitions
  virtual uint64_t NewAttribute(Tx* tx, const wchar_t* name, DataType dataType, AttributeKind kind,
                                uint64_t owner) = 0;
  // A session attribute with a generated name.
  virtual uint64_t NewAttribute(Tx* tx, DataType dataType, AttributeKind kind, uint64_t owner) = 0;
  virtual bool GetAttribute(Tx* tx, uint64_t attribute, Attribute* data, String* name) = 0;
  // The number of ids, all ones on failure.
  virtual uint32_t FindAttributes(Tx* tx, uint64_t owner, std::vector<uint64_t>& ids) = 0;
  virtual bool FindAttribute(Tx* tx, uint64_t owner, const wchar_t* name, uint64_t& attribute) = 0;
  virtual bool RemoveAttribute(Tx* tx, uint64_t attribute) = 0;
  virtual bool IndexAttribute(Tx* tx, uint64_t attribute, AttributeKind kind) = 0;
  // 17-18 statistics
  virtual bool GetAttributeStatistics(Tx* tx, uint64_t attribute, AttributeStatistics* stats,
                                      bool basicOnly) = 0;
  virtual bool GetAttributeIntervalCount(Tx* tx, uint64_t attribute, Value& low, bool lowIncluded,
                                         Value& high, bool highIncluded, uint64_t& count) = 0;
  // 19
  virtual bool RemoveType(Tx* tx, uint64_t type) = 0;
  // 20 a value iterator the caller owns.
  virtual Values* GetValues(Tx* tx, uint64_t attribute, Order order) = 0;
  // 21-24 objects
  virtual uint64_t NewNode(Tx* tx, uint64_t type) = 0;
  virtual uint64_t GetObjectType(Tx* tx, uint64_t oid) = 0;
  virtual bool Drop(Tx* tx, uint64_t oid) = 0;
  // Either vector may be null.
  virtual void GetTypes(Tx* tx, std::vector<uint64_t>* nodeTypes, std::vector<uint64_t>* edgeTypes) = 0;
  // 25-29 edges
  virtual uint64_t NewEdge(Tx* tx, uint64_t tail, uint64_t head, uint64_t type) = 0;
  // The ends are the objects holding the values in unique or indexed
  // attributes.
  virtual uint64_t NewEdge(Tx* tx, uint64_t tailAttribute, Value& tailValue, uint64_t headAttribute,
                           Value& headValue, uint64_t type) = 0;
  virtual bool GetEdge(Tx* tx, uint64_t edge, Edge& ends) = 0;
  virtual uint64_t GetEdgePeer(Tx* tx, uint64_t edge, uint64_t node) = 0;
  virtual bool FindEdge(Tx* tx, uint64_t tail, uint64_t head, uint64_t type, bool alsoReversed,
                        uint64_t& edge) = 0;
  // 30-32 attribute values
  virtual bool SetAttribute(Tx* tx, uint64_t oid, uint64_t attribute, Value& value) = 0;
  virtual bool GetAttribute(Tx* tx, uint64_t oid, uint64_t attribute, Value& value) = 0;
  // The number of attributes with a value, all ones on failure; values
  // (may be null) receives new Values the caller owns.
  virtual uint32_t GetAttributes(Tx* tx, uint64_t oid, std::vector<uint64_t>& ids,
                                 std::vector<Value*>* values) = 0;
  // 33-36 selections; the sets belong to the caller.
  virtual bool FindObject(Tx* tx, uint64_t attribute, Value& value, uint64_t& oid) = 0;
  virtual Objects* Select(Tx* tx, uint64_t type) = 0;
  virtual Objects* Select(Tx* tx, uint64_t attribute, Operation op, const Value& value) = 0;
  virtual Objects* Select(Tx* tx, uint64_t attribute, Operation op, const Value& low,
                          const Value& high) = 0;
  // 37-41 traversal
  virtual Objects* FindEdges(Tx* tx, uint64_t tail, uint64_t head, uint64_t type, uint32_t limit) = 0;
  virtual Objects* Explode(Tx* tx, uint64_t node, uint64_t type, int direction) = 0;
  virtual Objects* Explode(Tx* tx, Objects* nodes, uint64_t type, int direction) = 0;
  virtual Objects* Neighbors(Tx* tx, uint64_t node, uint64_t type, int direction, bool firstOnly) = 0;
  virtual Objects* Neighbors(Tx* tx, Objects* nodes, uint64_t type, int direction, bool firstOnly) = 0;
  // 42 rank index
  virtual uint64_t NewIndexAutomaticRankEdgeAttribute(Tx* tx, const wchar_t* name, bool temporary,
                                                      uint64_t attribute, int direction, bool reverse,
                                                      bool neighbors, uint32_t maxLength,
                                                      volatile double* progress) = 0;
  // 43 the type of a live node and its name; 0 for anything else.
  virtual uint64_t CheckNode(Tx* tx, uint64_t oid, String& name) = 0;
  // 44-47 indexes
  virtual void GetIndexes(Tx* tx, std::vector<uint64_t>& ids) = 0;
  virtual uint64_t FindIndex(Tx* tx, const wchar_t* name) = 0;
  virtual bool GetIndex(Tx* tx, uint64_t index, Index* data, String* name) = 0;
  virtual bool RemoveIndex(Tx* tx, uint64_t index) = 0;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_GRAPH_H_
