// DbGraph, DbGraphImpl: the graph of one database. DbGraphImpl adds the
// DbGraphRoot record, whose sid the database header keeps in its
// graph-root field:
//
// DbGraphRoot (8 bytes, little-endian, locked for the graph's life):
//    0 u64 sid of the graph's GraphSlot (all ones until the slot exists)
//
// The database builds it as the last step of creating or opening its file
// and deletes it when it closes; all its sessions share it.
#ifndef KUVCORE_GRAPH_DB_GRAPH_IMPL_H_
#define KUVCORE_GRAPH_DB_GRAPH_IMPL_H_

#include <cstdint>

#include "core/graph/graph_impl.h"

namespace kuvcore {

class DbGraph : public GraphImpl {
 public:
  using GraphImpl::GraphImpl;
};

class DbGraphImpl : public DbGraph {
 public:
  struct Root {
    static constexpr uint32_t kBytes = 8;
    static constexpr uint32_t kOffSlot = 0;
  };

  // Creates the graph (rootSid kNoSid: a new root record and GraphSlot) or
  // reopens it from its root record. Test IsOk(); GetRootSid() names the
  // root either way.
  DbGraphImpl(Cache* cache, StructureMngr* mngr, uint64_t rootSid, Pool* pool);
  // Unlocks the root (released when its manager is temporary), then the
  // graph object goes.
  ~DbGraphImpl() override;

  bool IsOk() const { return ok_; }
  uint64_t GetRootSid() const { return root_sid_; }

 private:
  uint8_t* root_ = nullptr;
  StructureMngr* root_mngr_;
  uint64_t root_sid_;
  Extent* root_lock_ = nullptr;
  bool ok_ = false;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_DB_GRAPH_IMPL_H_
