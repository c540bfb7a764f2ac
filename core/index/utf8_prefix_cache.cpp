// Kept text prefixes: the well-formedness walk, the comparison a prefix
// decides, and the sequence-checked entries.
#include "core/index/utf8_prefix_cache.h"

#include <cstring>

namespace kuvcore {

namespace {

// Bytes of the shortest-form character at p (0 when it is none), reading at
// most avail bytes. Code points up to 0x10FFFF, U+0000 excluded.
unsigned WellFormedChar(const uint8_t* p, size_t avail) {
  if (avail == 0) return 0;
  const uint8_t c = p[0];
  if (c >= 0x01 && c < 0x80) return 1;
  auto cont = [p](unsigned i) { return (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || !cont(1) || !cont(2)) return 0;
    return c == 0xE0 && p[1] < 0xA0 ? 0 : 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

size_t UTF8PrefixCache::WellFormed(const uint8_t* chars, uint32_t count, size_t avail, size_t limit,
                                   bool* complete) {
  size_t at = 0;
  uint32_t i = 0;
  const size_t most = avail < limit ? avail : limit;
  while (i < count) {
    const unsigned n = WellFormedChar(chars + at, most - at);
    if (n == 0) break;
    at += n;
    ++i;
  }
  *complete = i == count;
  return at;
}

void UTF8PrefixCache::Take(const uint8_t* chars, uint32_t count, size_t avail, Prefix* out) {
  out->count = count;
  out->bytes = static_cast<uint8_t>(WellFormed(chars, count, avail, kBytes, &out->complete));
  std::memcpy(out->text, chars, out->bytes);
}

int UTF8PrefixCache::Compare(const uint8_t* chars, uint32_t count, size_t bytes, bool complete,
                             const Prefix& p) {
  const size_t n = bytes < p.bytes ? bytes : p.bytes;
  for (size_t k = 0; k < n; ++k) {
    // Equal bytes before: the characters holding byte k start together, and
    // shortest forms order as their code points.
    if (chars[k] != p.text[k]) return chars[k] < p.text[k] ? -1 : 1;
  }
  // One well-formed part is a prefix of the other: a whole text that ends
  // there comes first (it has fewer characters); otherwise nothing is known.
  if (bytes == p.bytes) {
    if (complete && p.complete) return count < p.count ? -1 : (count > p.count ? 1 : 0);
    if (complete) return -1;
    if (p.complete) return 1;
    return 2;
  }
  if (bytes < p.bytes) return complete ? -1 : 2;
  return p.complete ? 1 : 2;
}

uint64_t UTF8PrefixCache::Tag(uint64_t id, uint64_t epoch) {
  // Ids below 2^41 and 22 bits of the epoch; always even and nonzero.
  return ((id << 22) | (epoch & 0x3FFFFF)) << 1;
}

size_t UTF8PrefixCache::Slot(uint64_t id) {
  return static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> 50);  // 16384 slots
}

bool UTF8PrefixCache::Get(uint64_t id, uint64_t epoch, Prefix* out) const {
  if (id == 0 || id >= (uint64_t{1} << 41)) return false;
  const Entry& e = entries_[Slot(id)];
  const uint64_t tag = Tag(id, epoch);
  if (e.tag.load(std::memory_order_acquire) != tag) return false;
  uint64_t w[kWords];
  for (unsigned i = 0; i < kWords; ++i) w[i] = e.words[i].load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (e.tag.load(std::memory_order_relaxed) != tag) return false;  // rewritten meanwhile
  uint8_t raw[kWords * 8];
  std::memcpy(raw, w, sizeof raw);
  std::memcpy(&out->count, raw, 4);
  out->bytes = raw[4];
  out->complete = raw[5] != 0;
  if (out->bytes > kBytes) return false;
  std::memcpy(out->text, raw + 6, kBytes);
  return true;
}

void UTF8PrefixCache::Put(uint64_t id, uint64_t epoch, const Prefix& p) {
  if (id == 0 || id >= (uint64_t{1} << 41)) return;
  Entry& e = entries_[Slot(id)];
  uint64_t old = e.tag.load(std::memory_order_relaxed);
  // One filler at a time: the one that marks the entry odd writes it.
  if ((old & 1) != 0 || !e.tag.compare_exchange_strong(old, old | 1, std::memory_order_acquire)) return;
  std::atomic_thread_fence(std::memory_order_release);
  uint8_t raw[kWords * 8] = {};
  std::memcpy(raw, &p.count, 4);
  raw[4] = p.bytes;
  raw[5] = p.complete ? 1 : 0;
  std::memcpy(raw + 6, p.text, kBytes);
  uint64_t w[kWords];
  std::memcpy(w, raw, sizeof raw);
  for (unsigned i = 0; i < kWords; ++i) e.words[i].store(w[i], std::memory_order_relaxed);
  e.tag.store(Tag(id, epoch), std::memory_order_release);
}

}  // namespace kuvcore
