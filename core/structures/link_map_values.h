// Link::MapValues: the oid side of an attribute link. For every oid holding
// a value it keeps that value's vid, w bytes wide (w = 1, 4 or 8; 0 for a
// link without values), in a sparse array cut into groups of 64 oids.
//
// Stored header record (16 bytes, little-endian):
//   0 u64 group index sid   8 u64 word sequence sid
//
// The group index maps the group key g = oid >> 6 to the 1-based number h
// of the group's first word in the word sequence. A group is 8w + 1 words:
// word h (1-based) is the presence word (bit i: member oid g * 64 + i holds
// a vid), then the vids packed 8 / w to a word, member i in word
// h + 1 + i / (8 / w) at byte (i mod (8 / w)) * w, little-endian.
//
// Groups are never freed and never move: removing a member clears its
// presence bit only, and its old bytes stay until it is set again. An index
// entry is made only once all words of its group exist.
//
// Oids above kMaxOid (2^37 - 33, the largest oid a bitmap holds) are refused:
// their group key would not fit the index's 32 bits.
//
// No lock: callers hold the transaction lock or own the session's store.
#ifndef KUVCORE_STRUCTURES_LINK_MAP_VALUES_H_
#define KUVCORE_STRUCTURES_LINK_MAP_VALUES_H_

#include <cstdint>

#include "core/index/bitmap_block.h"
#include "core/index/bplus_tree.h"
#include "core/index/sequence.h"
#include "core/storage/structure.h"
#include "core/structures/link.h"

namespace kuvcore {

class Pool;
class SerializeOut;

class Link::MapValues : public RemovableStructure {
 public:
  class Iterator;

  // The header record's layout.
  struct Slot {
    static constexpr uint32_t kBytes = 16;
    static constexpr uint32_t kOffIndex = 0;
    static constexpr uint32_t kOffWords = 8;
  };
  using GroupIndex = BPlusTree<unsigned int, unsigned long long, Compare<unsigned int>>;
  using Words = Sequence<unsigned long long>;

  static constexpr uint64_t kMaxOid = bitmap_block::kMaxOid;
  static constexpr uint32_t kMembers = 64;

  // width is the bytes of a vid: 0, 1, 4 or 8 (anything else fails with 20).
  // sid kNoSid creates the map; any other sid reopens it. Test IsOk().
  MapValues(Pool* pool, uint32_t width, StructureMngr* mngr, uint64_t sid);
  ~MapValues() override;

  // Groups (entries of the group index).
  uint64_t Count() const override;
  uint64_t Bytes() const override;
  uint64_t Allocated() const override;
  // The group index and the word sequence add their entries.
  void GetStructures(Structures& stats) const override;

  uint32_t GetWidth() const { return width_; }
  // The vid in the low width bytes at bytes (little-endian), zero-extended.
  static uint64_t LoadVid(const unsigned char* bytes, uint32_t width) {
    uint64_t vid = 0;
    for (uint32_t i = width; i-- > 0;) vid = (vid << 8) | bytes[i];
    return vid;
  }
  uint32_t GetWordsPerGroup() const { return words_per_group_; }

  // Where an oid's group was found: its first word, 0 until a look-up
  // found it. Groups never move, so a place stays good for the map's life;
  // a read followed by a write of the same oid passes it on and the write
  // skips the group look-up.
  using Place = MapPlace;

  // Copies the oid's w vid bytes to out and returns true when it holds a
  // vid; false otherwise, out untouched. A read that fails also gives
  // false, with *failed set (when given) and errno holding the code.
  // *place (when given) receives the oid's group when it exists.
  bool Get(uint64_t oid, unsigned char* out, bool* failed = nullptr, Place* place = nullptr);
  // Stores the w bytes at in as the oid's vid and marks it present. False
  // with errno on failure, the oid then as it was (12: an oid past kMaxOid;
  // 20: a map of width 0). A place that Get filled for this oid is used
  // instead of looking the group up.
  bool Set(uint64_t oid, const unsigned char* in, Place* place = nullptr);
  // Marks the oid absent; an oid whose group never existed changes nothing.
  // False with errno on failure (12 as for Set).
  bool Remove(uint64_t oid);

  // Writes the body of a backup's "oids" object: per group, in ascending
  // order, an array named by its first oid in hexadecimal, holding for its
  // 64 members in order each vid in hexadecimal and, for each run of N
  // absent members, ":N" (N in hexadecimal). A group without members gives
  // ":40". A read failure clears the writer's ok flag.
  void Export(SerializeOut* out);

 private:
  friend class Iterator;

  // The first word of group g: 1 found, 0 absent, -1 a failed read.
  int FindGroup(uint32_t g, uint64_t& h);
  // Appends the zeroed words of group g, then its index entry.
  bool AppendGroup(uint32_t g, uint64_t& h);
  // The 1-based word holding member i's vid and the byte offset in it.
  uint64_t VidWord(uint64_t h, uint32_t i) const { return h + 1 + i / per_word_; }
  uint32_t VidOffset(uint32_t i) const { return (i % per_word_) * width_; }
  // Whether two words lie in one page of the word sequence.
  bool SamePage(uint64_t a, uint64_t b) const;
  // Reads a whole word; false on failure.
  bool ReadWord(uint64_t word, uint64_t& out);
  // Copies member i's vid of the group at h out.
  bool ReadVid(uint64_t h, uint32_t i, unsigned char* out);
  // Copies the group's words (presence word first) to words, which holds
  // GetWordsPerGroup() of them; false on failure.
  bool ReadGroup(uint64_t h, uint64_t* words);

  uint8_t* slot_ = nullptr;
  uint32_t width_;
  uint32_t per_word_;         // vids to a word (0 for width 0)
  uint32_t words_per_group_;  // 8w + 1
  GroupIndex* index_ = nullptr;
  Words* words_ = nullptr;
};

// Walks the members holding a vid in ascending oid order. Keeps the group
// index leaf of its position pinned until it is destroyed; the map is not
// changed while it walks.
class Link::MapValues::Iterator {
 public:
  explicit Iterator(MapValues* map);
  ~Iterator();
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  bool HasNext() const { return member_ < kMembers; }
  // Copies the current member's vid to out, moves on and returns its oid;
  // all ones when there is none (or its vid cannot be read: Failed()).
  uint64_t Next(unsigned char* out);
  // The same with the vid zero-extended.
  uint64_t NextVid(uint64_t& vid) {
    unsigned char bytes[8] = {};
    uint64_t oid = Next(bytes);
    vid = LoadVid(bytes, map_->width_);
    return oid;
  }
  // True when the walk ended on a failed read (errno holds the code).
  bool Failed() const { return failed_; }

 private:
  // Moves to the next present member, crossing groups as needed.
  void Advance();

  MapValues* map_;
  GroupIndex::Iterator groups_;
  uint32_t group_ = 0;
  uint64_t h_ = 0;
  uint64_t presence_ = 0;
  uint32_t member_ = kMembers;
  bool started_ = false;
  bool failed_ = false;
};

}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_LINK_MAP_VALUES_H_
