// Oid blocks: objects of one type are handed out in blocks of 1024
// consecutive oids, blocks numbered from 1, so no oid below 1024 is ever
// issued and 0 names no object. Object sets hold oids up to
// bitmap_block::kMaxOid, so at most kBlockLimit - 1 blocks exist.
#ifndef KUVCORE_STRUCTURES_OID_BLOCK_H_
#define KUVCORE_STRUCTURES_OID_BLOCK_H_

#include <cstdint>

#include "core/index/bitmap_block.h"

namespace kuvcore {

constexpr uint64_t OID_BLOCK_SIZE = 1024;

namespace oid_block {

constexpr unsigned kBits = 10;
constexpr uint64_t kFirstOid = OID_BLOCK_SIZE;
// The first block number whose oids reach 2^37: never handed out.
constexpr uint64_t kBlockLimit = uint64_t{1} << 27;

inline uint64_t BlockOf(uint64_t oid) { return oid >> kBits; }
inline uint64_t SlotOf(uint64_t oid) { return oid & (OID_BLOCK_SIZE - 1); }
inline uint64_t FirstOidOf(uint64_t block) { return block << kBits; }
// Whether oid can name an object: issued oids lie in 1024 .. kMaxOid.
inline bool IsObjectOid(uint64_t oid) { return oid >= kFirstOid && oid <= bitmap_block::kMaxOid; }

}  // namespace oid_block
}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_OID_BLOCK_H_
