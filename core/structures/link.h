// Link: the values of one attribute of data type int, string, double, bool,
// timestamp, long or oid, kept in both directions: per oid its value id
// (vid) in the value map, per distinct value its holders in the value tree.
#ifndef KUVCORE_STRUCTURES_LINK_H_
#define KUVCORE_STRUCTURES_LINK_H_

#include <cstdint>

namespace kuvcore {

class Link {
 public:
  class MapValues;
};

}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_LINK_H_
