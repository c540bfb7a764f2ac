// EdgeEnds: the two ends of one edge as its type's edge clusters keep them
// and the graph hands them out; tail 0 and head 0 mean no edge.
#ifndef KUVCORE_STRUCTURES_EDGE_ENDS_H_
#define KUVCORE_STRUCTURES_EDGE_ENDS_H_

#include <cstdint>

namespace kuvcore {

struct EdgeEnds {
  uint64_t tail = 0;
  uint64_t head = 0;
};

}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_EDGE_ENDS_H_
