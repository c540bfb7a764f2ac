// CachedCollection<T>: one named collection of the catalogue (the types, the
// attributes or the indexes of a schema), with T the in-memory holder of an
// entry's data record (Schema::TypeData, AttrData or IndexData).
//
// Stored form, all little-endian, every record allocated at its exact size
// in the collection's structure manager:
//   collection header (Slot, 16 bytes): u64 sid of the position tree (all
//     ones in a temporary collection, which has none), u32 number of
//     positions, holes included, 4 bytes unused;
//   position tree: BPlusTree from the position (u32, 0-based) to the sid of
//     the position's CollectionEntry, all ones for a hole; its keys run
//     0..positions-1 without gaps;
//   CollectionEntry (16 bytes): u64 data record sid, u64 name record sid;
//   name record: the name in the stored UTF8 form and a zero byte (while a
//     file of format 9 is upgraded: zero-terminated 32-bit code points,
//     converted on opening).
//
// In memory the whole directory is cached and every record stays locked
// for the collection's life: look-ups by id index the item vector, look-ups
// by name search the name map; neither touches a page.
//
// Ids: an entry's id is its position + 2, or'ed with SESSION_ID_BIT in a
// temporary (session) collection. Ids are 32-bit values in 64-bit numbers;
// 0 names nothing and type 1 (GLOBAL_TYPE) has no entry. A removed entry
// leaves a hole, which the next Add fills (the highest hole first).
//
// Opening trusts nothing it reads: tree keys, counts, sids and names are
// checked before they address anything, and a damaged directory fails the
// construction with code 4 and a SEVERE line.
//
// No lock of its own: all sessions read a persistent collection under the
// shared transaction lock (look-ups and walks change no state at all) and
// change it under the exclusive one; a session's collections belong to its
// thread.
#ifndef KUVCORE_GRAPH_CACHED_COLLECTION_H_
#define KUVCORE_GRAPH_CACHED_COLLECTION_H_

#include <cstdint>
#include <map>
#include <vector>

#include "core/base/utf8.h"
#include "core/index/bplus_tree.h"
#include "core/storage/structure.h"

namespace kuvcore {

class Extent;
class Pool;
class String;

// Marks the ids of a session's own catalogue entries.
constexpr uint64_t SESSION_ID_BIT = 0x100000;
// The owner type of global attributes; it has no catalogue entry.
constexpr uint64_t GLOBAL_TYPE = 1;

namespace catalogue {

// Ids are position + 2 and must stay below SESSION_ID_BIT.
constexpr uint32_t kMaxPositions = static_cast<uint32_t>(SESSION_ID_BIT) - 2;

// A name as the name map keeps it: the stored text (checked when it was
// read) with its character count and where its characters lie. Short
// names are also copied into the key, so that a look-up compares within
// the map's nodes instead of reaching into the records' pages.
struct NameKey {
  static constexpr uint32_t kInline = 40;
  const unsigned char* stored = nullptr;
  const uint8_t* chars = nullptr;
  uint32_t count = 0;
  uint32_t avail = 0;  // bytes of the characters
  uint8_t head[kInline];
  const uint8_t* Chars() const { return avail <= kInline ? head : chars; }
};

// The name order: UTF8::Compare of the stored forms, a prepared stored
// text for look-ups.
struct NameLess {
  using is_transparent = void;
  bool operator()(const NameKey& a, const NameKey& b) const {
    return UTF8::Compare(a.stored, b.stored) < 0;
  }
  bool operator()(const utf8::PreparedText& a, const NameKey& b) const {
    return utf8::ComparePrepared(a, b.Chars(), b.count, b.avail) < 0;
  }
  bool operator()(const NameKey& a, const utf8::PreparedText& b) const {
    return utf8::ComparePrepared(b, a.Chars(), a.count, a.avail) > 0;
  }
};

// Decodes a stored name into out; false with errno 36 when memory runs out
// (out is then empty).
bool DecodeName(const unsigned char* stored, String& out);

// The catalogue's logger.
extern const char* const kLoggerName;
// Logs a damaged catalogue at SEVERE (what, value) and leaves errno 4;
// returns false.
bool Damaged(const char* what, uint64_t value);

}  // namespace catalogue

template <class T>
class CachedCollection : public RemovableStructure {
 public:
  using PositionTree = BPlusTree<unsigned int, unsigned long long, Compare<unsigned int>>;

  // The collection header's layout.
  struct Slot {
    static constexpr uint32_t kBytes = 16;
    static constexpr uint32_t kOffTree = 0;
    static constexpr uint32_t kOffPositions = 8;
  };
  // CollectionEntry's layout.
  struct Entry {
    static constexpr uint32_t kBytes = 16;
    static constexpr uint32_t kOffData = 0;
    static constexpr uint32_t kOffName = 8;
  };

  // One live entry: its entry and name records, locked for its life, and
  // its holder.
  struct Item {
    bool removed = false;
    uint64_t sid = kNoSid;  // the CollectionEntry
    uint8_t* entry = nullptr;
    Extent* entry_lock = nullptr;
    Extent* name_lock = nullptr;
    catalogue::NameKey name;
    T* holder = nullptr;
  };

  using NameMap = std::map<catalogue::NameKey, uint32_t, catalogue::NameLess>;

  // Walks the live entries in name order. The collection must not change
  // while a walk is open.
  class Iterator {
   public:
    // A null collection gives an empty walk.
    explicit Iterator(const CachedCollection* c) : c_(c) {
      if (c != nullptr) {
        it_ = c->names_.begin();
        end_ = c->names_.end();
      }
    }
    bool HasNext() const { return it_ != end_; }
    // The next entry's holder, its id and its stored name; null once the
    // walk is done.
    T* Next(uint64_t& id, const unsigned char** name = nullptr);

   private:
    const CachedCollection* c_;
    typename NameMap::const_iterator it_{};
    typename NameMap::const_iterator end_{};
  };

  // sid kNoSid creates a collection, any other sid opens the stored one.
  // A collection whose manager is temporary never has a position tree.
  // Test IsOk(): false with errno (4 for a damaged directory).
  CachedCollection(Pool* pool, StructureMngr* mngr, uint64_t sid, bool temporary = false);
  ~CachedCollection() override;

  // A new entry named name; its holder, with a fresh data record, and its
  // id in id. Null when the name is there already (errno 0, id untouched),
  // when the collection is full (29) or when a step fails (its code; all
  // records taken are given back).
  T* Add(const wchar_t* name, uint64_t& id);
  // The id of the entry named name; 0 when there is none.
  uint64_t Find(const wchar_t* name) const;
  // The holder of the live entry with that id; null for every other id.
  T* Get(uint64_t id) const;
  // Turns the live entry into a hole and gives back its records with its
  // holder (deleted as removed). False with nothing changed for an id that
  // names no live entry (errno 0) or when the stored directory cannot be
  // written (its code).
  bool Remove(uint64_t id);
  // The stored name of the live entry with that id, null for other ids.
  const unsigned char* GetName(uint64_t id) const;

  bool IsTemp() const { return temporary_; }
  // Positions, holes included, and holes.
  uint32_t Positions() const { return static_cast<uint32_t>(items_.size()); }
  uint64_t Holes() const { return holes_; }
  // The id of a position.
  uint64_t IdOf(uint32_t position) const {
    return (position + uint64_t{2}) | (temporary_ ? SESSION_ID_BIT : 0);
  }

  // Live entries.
  uint64_t Count() const override { return names_.size(); }
  // The position tree's bytes (0 without a tree).
  uint64_t Bytes() const override;
  uint64_t Allocated() const override;
  // Live entries and bytes to the maps group, positions to the others.
  void GetStructures(Structures& stats) const override;

 private:
  // The position an id names when it is live; false otherwise.
  bool PositionOf(uint64_t id, uint32_t& position) const;
  bool Load();
  bool LoadEntry(uint32_t position, uint64_t entrySid, bool upgrading);
  bool ConvertName(Item* item, uint64_t& nameSid);
  bool CheckName(Item* item, const unsigned char* stored, uint32_t capacity);
  // Unlocks (and with release, releases) an item's records and frees it.
  void DropItem(Item* item, bool release);
  void SetPositions(uint32_t n);

  Pool* pool_;
  bool temporary_;
  uint8_t* slot_ = nullptr;
  PositionTree* tree_ = nullptr;
  std::vector<Item*> items_;
  uint64_t holes_ = 0;
  NameMap names_;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_CACHED_COLLECTION_H_
