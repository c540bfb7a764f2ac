// The element names of the backup document.
#include "core/base/serialize/serialize.h"

namespace kuvcore {

// The texts are part of the backup format, so changing one here stops the structures from
// recognising that element in backups written before the change. Each initialiser is a constant,
// so the pointers are set before any dynamic initialisation in the program runs.
const wchar_t* const Serialize::KUV = L"kuv";
const wchar_t* const Serialize::KUV_VERSION = L"version";
const wchar_t* const Serialize::DBHEADER = L"dbheader";
const wchar_t* const Serialize::DBHEADER_NAME = L"name";
const wchar_t* const Serialize::SCHEMA = L"schema";
const wchar_t* const Serialize::SCHEMA_NODES = L"nodes";
// Same text as EDGE_EDGES below. Equal literals may or may not share one address, so a name read
// from a document has to be compared by its characters, not by pointer.
const wchar_t* const Serialize::SCHEMA_EDGES = L"edges";
const wchar_t* const Serialize::SCHEMA_ATTRIBUTES = L"attributes";
const wchar_t* const Serialize::SCHEMA_INDEXES = L"indexes";
// ATTR_ID has this text too; the enclosing element decides which of the two is meant.
const wchar_t* const Serialize::TYPE_ID = L"id";
const wchar_t* const Serialize::TYPE_DIRECTED = L"directed";
const wchar_t* const Serialize::TYPE_CLUSTER = L"cluster";
const wchar_t* const Serialize::TYPE_OBJECTS = L"objects";
const wchar_t* const Serialize::EDGE_RESTRICTED = L"restricted";
const wchar_t* const Serialize::EDGE_EDGES = L"edges";
const wchar_t* const Serialize::EDGE_TAILS = L"tails";
const wchar_t* const Serialize::EDGE_HEADS = L"heads";
// INDEX_NEIGHBORS repeats this text as a constant of its own, so editing one leaves the other as
// it was.
const wchar_t* const Serialize::EDGE_NEIGHBORS = L"neighbors";
const wchar_t* const Serialize::EDGE_OUT = L"out";
const wchar_t* const Serialize::EDGE_IN = L"in";
const wchar_t* const Serialize::OIDGEN = L"oidgen";
const wchar_t* const Serialize::OIDGEN_CLUSTERS = L"clusters";
const wchar_t* const Serialize::ATTR_ID = L"id";
const wchar_t* const Serialize::ATTR_TYPE = L"type";
const wchar_t* const Serialize::ATTR_DATATYPE = L"datatype";
const wchar_t* const Serialize::ATTR_INDEXED = L"indexed";
const wchar_t* const Serialize::ATTR_UNIQUE = L"unique";
const wchar_t* const Serialize::ATTR_LINK = L"link";
const wchar_t* const Serialize::ATTR_MAP = L"map";
const wchar_t* const Serialize::LINK_VALUES = L"values";
const wchar_t* const Serialize::LINK_OIDS = L"oids";
const wchar_t* const Serialize::LINK_STRINGS = L"strings";
// Shares "type" with ATTR_TYPE.
const wchar_t* const Serialize::INDEX_TYPE = L"type";
const wchar_t* const Serialize::INDEX_OWNER = L"owner";
const wchar_t* const Serialize::INDEX_DIRECTION = L"direction";
const wchar_t* const Serialize::INDEX_REVERSE = L"reverse";
const wchar_t* const Serialize::INDEX_NEIGHBORS = L"neighbors";
const wchar_t* const Serialize::INDEX_MAXLENGTH = L"maxlength";
const wchar_t* const Serialize::RANKSCORE_DATA = L"ranks";

}  // namespace kuvcore
