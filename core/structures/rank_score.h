// RankScore: the stored lists behind a rank index. For each ranked oid (a
// node) it keeps one list of entries, each a numeric value and an oid, in
// the order the rank index gave, at most maxLength (at most 4093) long. A
// list is one block of a buddy heap; a B+ tree from oid to heap address
// finds it. The store keeps whole lists: ordering and trimming belong to
// the rank index (rank_order.h has its order and selection).
//
// Stored header record (24 bytes, little-endian):
//   0 u64 key tree sid   8 u64 heap sid   16 u32 maxLength (20: unused)
// List block (4 + 16 n bytes):
//   0 u32 n (1..maxLength)
//   4 + 16 i  u64 value of entry i: a long's or a double's 64 bits, or an
//             int's 32 bits with the high 4 bytes zero
//  12 + 16 i  u64 oid of entry i
// The data type of the values is not stored: the owner passes it at every
// opening.
//
// Everything read from the file is checked before use: a list whose n is 0,
// above maxLength or beyond its block fails with code 4 and a SEVERE line.
//
// No lock of its own: changes run under the exclusive transaction lock,
// reads under at least the shared one; a session's store is used by the
// session's thread only.
#ifndef KUVCORE_STRUCTURES_RANK_SCORE_H_
#define KUVCORE_STRUCTURES_RANK_SCORE_H_

#include <cstdint>
#include <cstring>

#include "core/base/data_type.h"
#include "core/base/serialize/serialize_in.h"
#include "core/base/serialize/serialize_out.h"
#include "core/index/bplus_tree.h"
#include "core/storage/buddy_mem.h"
#include "core/storage/structure.h"

namespace kuvcore {

class Extent;
class Pool;
class StructureMngr;
class Value;

class RankScore : public RemovableStructure, private SerializeIn::Listener {
 public:
  // One entry as it is passed in and out: the value's 64 bits and an oid.
  struct RANK_DATA {
    // int: its 32 bits, zero-extended; long: two's complement; double:
    // its IEEE 754 bits.
    uint64_t value;
    uint64_t oid;

    int32_t GetInt() const { return static_cast<int32_t>(static_cast<uint32_t>(value)); }
    int64_t GetLong() const { return static_cast<int64_t>(value); }
    double GetDouble() const {
      double d;
      std::memcpy(&d, &value, sizeof d);
      return d;
    }
    void SetInt(int32_t v) { value = static_cast<uint32_t>(v); }
    void SetLong(int64_t v) { value = static_cast<uint64_t>(v); }
    void SetDouble(double v) { std::memcpy(&value, &v, sizeof value); }
  };

  using KeyTree = BPlusTree<unsigned long long, unsigned long long, Compare<unsigned long long>>;

  static const char* const LOGGER_NAME;  // "RankScore"
  static constexpr uint32_t kMaxLength = 4093;
  static constexpr uint32_t kHeaderBytes = 24;
  static constexpr size_t kOffTree = 0;
  static constexpr size_t kOffHeap = 8;
  static constexpr size_t kOffMaxLength = 16;
  static constexpr uint32_t kEntryBytes = 16;
  // Ranked oids and entry oids a backup may name: issued oids fit 37 bits
  // and start at the first block of 1024.
  static constexpr uint64_t kMinOid = 1024;
  static constexpr uint64_t kMaxOid = (uint64_t{1} << 37) - 1;

  static uint32_t BlockBytes(uint32_t n) { return 4 + kEntryBytes * n; }

  // sid kNoSid creates a store with maxLength capped at 4093 (0 is refused
  // with 20); any other sid reopens one and takes maxLength from its header.
  // type is 1 int, 3 double or 6 long (else 11). Test IsOk().
  RankScore(Pool* pool, StructureMngr* mngr, uint64_t sid, DataType type, uint32_t maxLength);
  ~RankScore() override;

  bool HasRank(uint64_t oid) const;
  // Stores entries[0..n) as the list of an oid that has none. False (20)
  // when n is 0 or above maxLength or the oid has a list; false with the
  // storage's code when a page or block cannot be had. Nothing changes on
  // failure.
  bool Insert(uint64_t oid, const RANK_DATA* entries, uint32_t n);
  // Replaces the list of an oid that has one; the block grows in place
  // when the heap allows. False (20) as for Insert and when the oid has no
  // list; on a storage failure the list may be lost (HasRank false), never
  // left pointing at a freed block.
  bool Update(uint64_t oid, const RANK_DATA* entries, uint32_t n);
  // Copies the first min(max, n) entries of the oid's list to out and
  // returns their number; 0 without a list (or with a damaged one: 4).
  uint32_t Select(uint64_t oid, uint32_t max, RANK_DATA* out) const;
  // Takes the first entry naming item out of the oid's list. A full list
  // (n = maxLength) is dropped whole and the result is true: the caller
  // rebuilds it. The only entry of a shorter list drops the list. False
  // when no entry names item (nothing changed) and after a partial removal.
  bool Remove(uint64_t oid, uint64_t item);
  // The same for the first entry naming item with that value (an int's
  // low 32 bits, a double equal as a number, so either zero, else all 64
  // bits): of parallel entries, the one that belongs.
  bool Remove(uint64_t oid, uint64_t item, uint64_t value);

  // Writes the object "ranks": per ranked oid in ascending order an array
  // named by the oid in hexadecimal holding n, then each entry's value (an
  // int sign-extended to 64 bits) and oid as quoted hexadecimal texts.
  // A damaged list stops the backup (writer's ok flag cleared, code 4).
  void Backup(SerializeOut* out);
  // Makes the store the reader's listener for the "ranks" object it has
  // just entered, until that object ends. False when the push fails.
  bool Restore(SerializeIn* in);

  uint64_t Count() const override;
  uint64_t Bytes() const override;
  uint64_t Allocated() const override;
  // Key tree to the maps group, heap to the others group.
  void GetStructures(Structures& stats) const override;

  DataType GetDataType() const { return type_; }
  uint32_t GetMaxLength() const { return max_length_; }
  KeyTree* GetKeyTree() const { return tree_; }
  BuddyMem* GetHeap() const { return heap_; }

 private:
  class SerializeInData;

  bool Open(bool creating, uint32_t maxLength);
  // The heap address of the oid's list; false when it has none.
  bool FindList(uint64_t oid, uint64_t& address) const;
  // Copies the first min(max, n) entries of the list at address; 0 when
  // the list is damaged.
  uint32_t ReadList(uint64_t oid, uint64_t address, uint32_t max, RANK_DATA* out) const;
  // The list block at address, pinned, with its entry count checked;
  // null with code 4 and a SEVERE line when the list is damaged.
  uint8_t* PinList(uint64_t oid, uint64_t address, bool write, Extent*& extent, uint32_t& n) const;
  void StoreEntries(uint8_t* block, const RANK_DATA* entries, uint32_t n) const;
  RANK_DATA LoadEntry(const uint8_t* block, uint32_t i) const;
  bool RemoveEntry(uint64_t oid, uint64_t item, const uint64_t* value);
  // Releases the list's block and takes the oid out of the tree.
  bool Drop(uint64_t oid, uint64_t address);
  bool ValidCount(uint32_t n) const { return n >= 1 && n <= max_length_; }

  bool OnSerializeBeginObject(Data* data, const wchar_t* name) override;
  bool OnSerializeEndObject(Data* data) override;
  bool OnSerializeAttribute(Data* data, const wchar_t* name, Value* value) override;
  bool OnSerializeBeginArray(Data* data, const wchar_t* name) override;
  bool OnSerializeEndArray(Data* data) override;
  bool OnSerializeElement(Data* data, Value& value, const unsigned char* text,
                          unsigned length) override;

  uint8_t* header_ = nullptr;
  Pool* pool_;
  DataType type_;
  uint32_t max_length_ = 0;
  KeyTree* tree_ = nullptr;
  BuddyMem* heap_ = nullptr;
};

}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_RANK_SCORE_H_
