// Serialize: the common base of the backup streams. Its ok flag is how every
// reader and writer of a backup reports failure (there are no exceptions:
// every user checks it), and it holds the element names of the backup
// document, shared by the structures that write and read it.
#ifndef KUVCORE_BASE_SERIALIZE_SERIALIZE_H_
#define KUVCORE_BASE_SERIALIZE_SERIALIZE_H_

namespace kuvcore {

class Serialize {
 public:
  bool IsOk() const { return ok_; }
  void SetOk(bool ok) { ok_ = ok; }

  // Element names. Several share a text; readers tell them apart by where
  // they occur.
  static const wchar_t* const KUV;                // "kuv"
  static const wchar_t* const KUV_VERSION;        // "version"
  static const wchar_t* const DBHEADER;           // "dbheader"
  static const wchar_t* const DBHEADER_NAME;      // "name"
  static const wchar_t* const SCHEMA;             // "schema"
  static const wchar_t* const SCHEMA_NODES;       // "nodes"
  static const wchar_t* const SCHEMA_EDGES;       // "edges"
  static const wchar_t* const SCHEMA_ATTRIBUTES;  // "attributes"
  static const wchar_t* const SCHEMA_INDEXES;     // "indexes"
  static const wchar_t* const TYPE_ID;            // "id"
  static const wchar_t* const TYPE_DIRECTED;      // "directed"
  static const wchar_t* const TYPE_CLUSTER;       // "cluster"
  static const wchar_t* const TYPE_OBJECTS;       // "objects"
  static const wchar_t* const EDGE_RESTRICTED;    // "restricted"
  static const wchar_t* const EDGE_EDGES;         // "edges"
  static const wchar_t* const EDGE_TAILS;         // "tails"
  static const wchar_t* const EDGE_HEADS;         // "heads"
  static const wchar_t* const EDGE_NEIGHBORS;     // "neighbors"
  static const wchar_t* const EDGE_OUT;           // "out"
  static const wchar_t* const EDGE_IN;            // "in"
  static const wchar_t* const OIDGEN;             // "oidgen"
  static const wchar_t* const OIDGEN_CLUSTERS;    // "clusters"
  static const wchar_t* const ATTR_ID;            // "id"
  static const wchar_t* const ATTR_TYPE;          // "type"
  static const wchar_t* const ATTR_DATATYPE;      // "datatype"
  static const wchar_t* const ATTR_INDEXED;       // "indexed"
  static const wchar_t* const ATTR_UNIQUE;        // "unique"
  static const wchar_t* const ATTR_LINK;          // "link"
  static const wchar_t* const ATTR_MAP;           // "map"
  static const wchar_t* const LINK_VALUES;        // "values"
  static const wchar_t* const LINK_OIDS;          // "oids"
  static const wchar_t* const LINK_STRINGS;       // "strings"
  static const wchar_t* const INDEX_TYPE;         // "type"
  static const wchar_t* const INDEX_OWNER;        // "owner"
  static const wchar_t* const INDEX_DIRECTION;    // "direction"
  static const wchar_t* const INDEX_REVERSE;      // "reverse"
  static const wchar_t* const INDEX_NEIGHBORS;    // "neighbors"
  static const wchar_t* const INDEX_MAXLENGTH;    // "maxlength"
  static const wchar_t* const RANKSCORE_DATA;     // "ranks"

 protected:
  Serialize() = default;
  ~Serialize() = default;
  Serialize(const Serialize&) = delete;
  Serialize& operator=(const Serialize&) = delete;

  bool ok_ = true;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_SERIALIZE_SERIALIZE_H_
