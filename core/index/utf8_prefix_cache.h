// UTF8PrefixCache: the first bytes of pooled texts that searches of a string
// tree compared lately, by string id, so that the keys of its inner pages
// (met by every search) are compared without reading the pool. Only a prefix
// made of whole, well-formed shortest-form characters is kept: over such
// bytes the byte order is the code-point order of the tree, so a comparison
// the prefix decides needs no decoding; one it does not decide goes to the
// pool as before.
//
// Readers fill and read it at once under the shared lock: each entry is a
// sequence-checked group of atomic words, claimed by one filler at a time; a
// reader that sees an entry change under it treats it as a miss. Entries are
// tagged with the pool's change count, so that a pool written in place drops
// every entry at once.
#ifndef KUVCORE_INDEX_UTF8_PREFIX_CACHE_H_
#define KUVCORE_INDEX_UTF8_PREFIX_CACHE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kuvcore {

class UTF8PrefixCache {
 public:
  static constexpr unsigned kBytes = 18;  // prefix bytes an entry holds

  // The kept start of one text.
  struct Prefix {
    uint32_t count = 0;     // characters of the whole text
    uint8_t bytes = 0;      // well-formed prefix bytes kept (whole characters)
    bool complete = false;  // the prefix is the whole text
    uint8_t text[kBytes] = {};
  };

  // The well-formed prefix of a text's count characters at chars, of which
  // avail bytes may be read: at most kBytes bytes, whole characters.
  static void Take(const uint8_t* chars, uint32_t count, size_t avail, Prefix* out);
  // The well-formed leading bytes of a text (at most limit), and whether
  // they hold all its count characters.
  static size_t WellFormed(const uint8_t* chars, uint32_t count, size_t avail, size_t limit, bool* complete);
  // Order of a text (its count characters, of which the first `bytes` bytes
  // are well-formed, all of them when complete) against a kept prefix: -1,
  // 0 or 1, or 2 when the prefix does not decide.
  static int Compare(const uint8_t* chars, uint32_t count, size_t bytes, bool complete, const Prefix& p);

  // Whether id's prefix is kept under the pool's change count epoch.
  bool Get(uint64_t id, uint64_t epoch, Prefix* out) const;
  void Put(uint64_t id, uint64_t epoch, const Prefix& p);

 private:
  static constexpr unsigned kEntries = 16384;
  static constexpr unsigned kWords = 3;  // 24 bytes: count, length, flag, text
  struct Entry {
    std::atomic<uint64_t> tag{0};  // even: (id, epoch); odd: being written
    std::atomic<uint64_t> words[kWords];
  };
  static uint64_t Tag(uint64_t id, uint64_t epoch);
  static size_t Slot(uint64_t id);

  Entry entries_[kEntries];
};

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_UTF8_PREFIX_CACHE_H_
