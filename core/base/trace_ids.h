// The fixed trace function ids of the traced engine operations, with the
// group bit (tested against _gTraceGroup) and the mode mask (tested against
// _gTraceFunctionMode) of each. The id is the byte of the begin record, so
// the numbers are part of the call-trace file and never change; ids missing
// below are unused.
#ifndef KUVCORE_BASE_TRACE_IDS_H_
#define KUVCORE_BASE_TRACE_IDS_H_

#include <cstdint>

namespace kuvcore {
namespace trace {

// Groups of traced operations.
enum : uint32_t {
  kGroupEngine = 1,     // the engine instance
  kGroupDatabase = 2,   // databases (graph pools)
  kGroupGraph = 4,      // the graph
  kGroupObjects = 16,   // object sets
  kGroupSession = 128,  // sessions
};

// Mode masks.
enum : uint32_t {
  kModeChange = 1,  // changes state
  kModeRead = 2,    // only reads
  kModeBoth = 3,
};

// Trace function ids. Values recorded at begin follow the receiver pointer
// (operations marked "no receiver" start with an argument).
enum TraceId : uint8_t {
  kKUVOpen = 0,                     // string path, bool read-only -> pointer
  kKUVCreate = 1,                   // string path, string alias -> pointer
  kKUVConstruct = 3,                // bytes: configuration image
  kKUVDestruct = 5,
  kGraphPoolDestruct = 6,
  kGraphPoolFlush = 7,
  kGraphPoolDumpStoragePath = 8,    // pointer, string -> bool
  kGraphPoolDumpStorageStream = 9,  // pointer, pointer -> bool
  kGraphPoolDumpData = 10,          // pointer, string -> bool
  kGraphPoolGetStatistics = 11,     // pointer
  kGraphPoolNewSession = 12,        // -> pointer
  kGraphDestruct = 13,
  kGraphDump = 14,                  // pointer
  kGraphNewNodeType = 16,           // pointer, string -> u64
  kGraphNewEdgeType = 17,           // pointer, string, bool, bool -> u64
  kGraphNewRestrictedEdgeType = 18, // pointer, string, u64, u64, bool -> u64
  kGraphFindType = 19,              // pointer, string -> u64
  kGraphGetType = 20,               // pointer, u64, pointer, pointer -> bool
  kGraphNewAttribute = 21,          // pointer, string, u32, u32, u64 -> u64
  kGraphNewUnnamedAttribute = 22,   // pointer, u32, u32, u64 -> u64
  kGraphGetAttributeData = 23,      // pointer, u64, pointer, String -> bool
  kGraphFindAttributes = 24,        // pointer, u64, pointer -> u32
  kGraphFindAttribute = 25,         // pointer, u64, string, pointer -> bool
  kGraphRemoveAttribute = 26,       // pointer, u64 -> bool
  kGraphIndexAttribute = 27,        // pointer, u64, u32 -> bool
  kGraphGetValues = 28,             // pointer, u64, u32 -> pointer
  kGraphNewNode = 29,               // pointer, u64 -> u64
  kGraphGetObjectType = 30,         // pointer, u64 -> u64
  kGraphDrop = 31,                  // pointer, u64 -> bool
  kGraphGetTypes = 32,              // pointer, pointer, pointer
  kGraphNewEdge = 33,               // pointer, u64, u64, u64 -> u64
  kGraphNewEdgeByValues = 34,       // pointer, u64, value, u64, value, u64 -> u64
  kGraphGetEdge = 35,               // pointer, u64, pointer -> bool
  kGraphGetEdgePeer = 36,           // pointer, u64, u64 -> u64
  kGraphFindEdge = 37,              // pointer, u64, u64, u64, bool, pointer -> bool, u64
  kGraphSetAttribute = 38,          // pointer, u64, u64, value -> bool
  kGraphGetAttribute = 39,          // pointer, u64, u64, pointer -> bool, value
  kGraphGetAttributes = 40,         // pointer, u64, pointer, pointer -> u32
  kGraphFindObject = 41,            // pointer, u64, value, u64 -> bool
  kGraphSelectType = 42,            // pointer, u64 -> pointer
  kGraphSelect = 43,                // pointer, u64, u32, value -> pointer
  kGraphSelectBetween = 44,         // pointer, u64, u32, value, value -> pointer
  kGraphFindEdges = 45,             // pointer, u64, u64, u64, u32 -> pointer
  kGraphExplode = 46,               // pointer, u64, u64, i32 -> pointer
  kGraphExplodeSet = 47,            // pointer, pointer, u64, i32 -> pointer
  kGraphNeighbors = 48,             // pointer, u64, u64, i32, bool -> pointer
  kGraphNeighborsSet = 49,          // pointer, pointer, u64, i32, bool -> pointer
  kObjectsConstruct = 50,           // pointer (manager)
  kObjectsConstructView = 51,       // pointer, pointer, u64
  kObjectsConstructCopy = 52,       // pointer (manager), pointer (source)
  kObjectsConstructCombine = 53,    // pointer, pointer, pointer, u32
  kObjectsDestruct = 54,
  kObjectsAdd = 55,                 // u64 -> bool
  kObjectsExists = 56,              // u64 -> bool
  kObjectsAny = 57,                 // -> u64 (the smallest oid)
  kObjectsNext = 58,                // u64, pointer, bool -> bool, u64
  kObjectsCopy = 60,                // pointer -> u64
  kObjectsRemove = 61,              // u64 -> bool
  kObjectsClear = 62,
  kObjectsMakeTemp = 63,            // -> bool
  kObjectsUnion = 64,               // pointer -> u64
  kObjectsIntersection = 65,        // pointer -> u64
  kObjectsDifference = 66,          // pointer -> u64
  kObjectsNewUnion = 67,            // no receiver: session, pointer, pointer -> pointer
  kObjectsNewIntersection = 68,     // no receiver: session, pointer, pointer -> pointer
  kObjectsNewDifference = 69,       // no receiver: session, pointer, pointer -> pointer
  kObjectsIterator = 70,            // -> pointer
  kObjectsIteratorFrom = 71,        // u64 -> pointer
  kObjectsIteratorAt = 72,          // u64 -> pointer
  kObjectsSample = 73,              // no receiver: pointer, pointer, pointer, u64 -> pointer
  kSessionGetDbGraph = 74,          // -> pointer
  kSessionDestruct = 75,
};

constexpr unsigned kTraceIdCount = 76;

struct TraceFunction {
  uint8_t group;  // 0 for an unused id
  uint8_t mode;
};

// Indexed by trace id.
inline constexpr TraceFunction kTraceFunctions[kTraceIdCount] = {
    {1, 1},   {1, 1},  {0, 0},  {1, 1},  {0, 0},  {1, 1},  {2, 1},  {2, 1},   // 0-7
    {2, 1},   {2, 1},  {2, 1},  {2, 2},  {2, 3},  {4, 1},  {4, 1},  {0, 0},   // 8-15
    {4, 1},   {4, 1},  {4, 1},  {4, 2},  {4, 2},  {4, 1},  {4, 1},  {4, 2},   // 16-23
    {4, 2},   {4, 2},  {4, 1},  {4, 1},  {4, 2},  {4, 1},  {4, 2},  {4, 1},   // 24-31
    {4, 2},   {4, 1},  {4, 1},  {4, 2},  {4, 2},  {4, 2},  {4, 1},  {4, 2},   // 32-39
    {4, 2},   {4, 2},  {4, 2},  {4, 2},  {4, 2},  {4, 2},  {4, 2},  {4, 2},   // 40-47
    {4, 2},   {4, 2},  {16, 1}, {16, 1}, {16, 1}, {16, 1}, {16, 1}, {16, 1},  // 48-55
    {16, 2},  {16, 2}, {16, 2}, {0, 0},  {16, 1}, {16, 1}, {16, 1}, {16, 1},  // 56-63
    {16, 1},  {16, 1}, {16, 1}, {16, 1}, {16, 1}, {16, 1}, {16, 2}, {16, 2},  // 64-71
    {16, 2},  {16, 1}, {128, 3}, {128, 3},                                     // 72-75
};

constexpr uint32_t TraceGroupOf(unsigned id) {
  return id < kTraceIdCount ? kTraceFunctions[id].group : 0;
}
constexpr uint32_t TraceModeOf(unsigned id) {
  return id < kTraceIdCount ? kTraceFunctions[id].mode : 0;
}

}  // namespace trace
}  // namespace kuvcore

#endif  // KUVCORE_BASE_TRACE_IDS_H_
