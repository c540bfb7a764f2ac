// Searches in bitmap blocks: the narrowing search gives exactly the answers
// of the plain halving search it replaced (kept here as the reference) for
// blocks of every shape, and stays inside the block on damaged ones. The bit
// counting and decoding loops answer as plain loops in both their forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/index/bitmap_bits.h"
#include "core/index/bitmap_block.h"

namespace kuvtest {
namespace {

using namespace kuvcore::bitmap_block;

// The search as it was: first, last, then halving.
int32_t HalvingL1(const uint8_t* b, uint32_t n, uint32_t base) {
  // A hit returns its index, a miss returns -(position) - 1, where position is the place the base
  // would be inserted. An empty block therefore gives -1, position 0.
  if (n == 0) return -1;
  uint32_t first = L1Base(b, 0);
  if (base <= first) return base == first ? 0 : -1;
  uint32_t last = L1Base(b, n - 1);
  if (base >= last) return base == last ? static_cast<int32_t>(n - 1) : -static_cast<int32_t>(n) - 1;
  // The first and last entries are already ruled out, so the position lies between 1 and n - 1.
  // For 25 in {10, 20, 30}, lo is 1 and hi is 2; entry 1 holds 20, lo becomes 2, and the result is
  // -3, position 2.
  uint32_t lo = 1, hi = n - 1;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    uint32_t v = L1Base(b, mid);
    if (v == base) return static_cast<int32_t>(mid);
    if (v < base) lo = mid + 1; else hi = mid;
  }
  return -static_cast<int32_t>(lo) - 1;
}

// The same search and the same coding of misses as HalvingL1, with 64-bit keys, so a key may lie
// above every 32-bit base.
int32_t HalvingL2(const uint8_t* b, uint32_t n, uint64_t key) {
  if (n == 0) return -1;
  uint64_t first = L2Key(b, 0);
  if (key <= first) return key == first ? 0 : -1;
  uint64_t last = L2Key(b, n - 1);
  if (key >= last) return key == last ? static_cast<int32_t>(n - 1) : -static_cast<int32_t>(n) - 1;
  uint32_t lo = 1, hi = n - 1;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    uint64_t v = L2Key(b, mid);
    if (v == key) return static_cast<int32_t>(mid);
    if (v < key) lo = mid + 1; else hi = mid;
  }
  return -static_cast<int32_t>(lo) - 1;
}

std::vector<uint8_t> L1Block(const std::vector<uint32_t>& bases) {
  std::vector<uint8_t> b(L1Bytes(static_cast<uint32_t>(bases.size())));
  SetL1Count(b.data(), static_cast<uint32_t>(bases.size()));
  // Bases are written in the order given, without sorting, which lets the damaged block test build
  // blocks that are out of order.
  for (size_t i = 0; i < bases.size(); ++i) SetL1Pair(b.data(), static_cast<uint32_t>(i), bases[i], 1);
  return b;
}

std::vector<uint8_t> L2Block(const std::vector<uint32_t>& keys) {
  std::vector<uint8_t> b(L2Bytes(static_cast<uint32_t>(keys.size())));
  SetL2Count(b.data(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) SetL2Entry(b.data(), static_cast<uint32_t>(i), keys[i], i);
  return b;
}

// Ascending distinct bases of the shapes blocks take.
std::vector<uint32_t> Shape(int kind, uint32_t n, std::mt19937_64& rng) {
  std::set<uint32_t> s;
  const uint32_t start = static_cast<uint32_t>(rng() % 1000000);
  // Duplicates do not grow the set, so each kind must offer at least n distinct values or the loop
  // would not end. Kind 0, for example, draws from 3n candidates, and kind 1 adds a new value each
  // time.
  while (s.size() < n) {
    uint32_t v;
    switch (kind) {
      case 0: v = start + static_cast<uint32_t>(rng() % (uint64_t{n} * 3)); break;        // even spread
      case 1: v = start + static_cast<uint32_t>(s.size()); break;                          // one dense run
      case 2: v = (rng() % 2 ? start : 0xF0000000u) + static_cast<uint32_t>(rng() % n); break;  // two far heaps
      case 3: v = static_cast<uint32_t>(uint64_t{1} << (rng() % 32)) + static_cast<uint32_t>(rng() % 1000); break;
      default: v = rng() % 2 ? static_cast<uint32_t>(rng()) : start + static_cast<uint32_t>(s.size() % 64);
    }
    // kEndBase is left out, so the blocks hold ordinary bases alone.
    if (v != kEndBase) s.insert(v);
  }
  return std::vector<uint32_t>(s.begin(), s.end());
}

TEST(BitmapBlockTest, NarrowingSearchAnswersAsHalvingDid) {
  std::mt19937_64 rng(7);
  const uint32_t sizes[] = {0, 1, 2, 3, 9, 10, 17, 100, 1000, 5200, kL1Capacity};
  uint64_t probes = 0;
  for (int kind = 0; kind < 5; ++kind) {
    for (uint32_t n : sizes) {
      SCOPED_TRACE(std::to_string(kind) + "/" + std::to_string(n));
      std::vector<uint32_t> bases = Shape(kind, n, rng);
      std::vector<uint8_t> l1 = L1Block(bases);
      std::vector<uint8_t> l2 = L2Block(bases);
      std::vector<uint32_t> at;
      for (uint32_t v : bases) {
        at.push_back(v);
        // Unsigned arithmetic wraps, so the neighbour below base 0 is 0xFFFFFFFF, a valid probe as
        // well.
        at.push_back(v - 1);
        at.push_back(v + 1);
      }
      for (int k = 0; k < 200; ++k) at.push_back(static_cast<uint32_t>(rng()));
      at.push_back(0);
      at.push_back(0xFFFFFFFFu);
      // Bounds a level-2 key would give, or looser ones.
      const uint64_t low = bases.empty() ? 0 : bases.front() - (rng() % 2 ? 0 : bases.front() % 1000);
      // The upper bound is exclusive, hence the + 1, computed in 64 bits so that it cannot wrap.
      // Probes outside the bounds are tried too and must still get the answer of the full search.
      const uint64_t high = bases.empty() ? 1 : uint64_t{bases.back()} + 1 + (rng() % 2 ? 0 : rng() % 100000);
      for (uint32_t x : at) {
        ASSERT_EQ(FindL1(l1.data(), n, x), HalvingL1(l1.data(), n, x)) << x;
        ASSERT_EQ(FindL1Within(l1.data(), n, x, low, high), HalvingL1(l1.data(), n, x)) << x;
        ASSERT_EQ(FindL2Plus(l2.data(), n, x), HalvingL2(l2.data(), n, x)) << x;
        ++probes;
      }
      // A key wider than 32 bits lies above every entry, so it has to be reported as missing at
      // position n.
      ASSERT_EQ(FindL2Plus(l2.data(), n, uint64_t{1} << 40), HalvingL2(l2.data(), n, uint64_t{1} << 40));
    }
  }
  // Guards against a test that passes because its loops hardly ran.
  EXPECT_GT(probes, 100000u);
}

// On unordered or repeated entries there is no right answer to compare with, so just the range of
// the result is checked.
TEST(BitmapBlockTest, DamagedBlocksAreSearchedWithinTheirEntries) {
  std::mt19937_64 rng(9);
  for (int round = 0; round < 300; ++round) {
    const uint32_t n = 1 + static_cast<uint32_t>(rng() % 3000);
    std::vector<uint32_t> bases(n);
    // Every third round takes values from the whole range; the others draw from 50 values, so
    // larger blocks are full of duplicates. Odd rounds are then sorted in descending order.
    for (uint32_t& v : bases) v = round % 3 == 0 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng() % 50);
    if (round % 2) std::sort(bases.begin(), bases.end(), std::greater<uint32_t>());
    std::vector<uint8_t> l1 = L1Block(bases);
    std::vector<uint8_t> l2 = L2Block(bases);
    for (int k = 0; k < 50; ++k) {
      const uint32_t x = static_cast<uint32_t>(rng());
      for (int32_t r : {FindL1(l1.data(), n, x), FindL2Plus(l2.data(), n, x), FindL1Within(l1.data(), n, x, 0, 60)}) {
        // Turns a miss back into its position, in 64 bits so that negating the smallest int32_t
        // cannot overflow. A position may equal n, past the last entry, but a hit may not.
        const int64_t index = r >= 0 ? r : -int64_t{r} - 1;
        ASSERT_LE(index, int64_t{n});
        if (r >= 0) {
          ASSERT_LT(index, int64_t{n});
        }
      }
    }
  }
}

}  // namespace
}  // namespace kuvtest

namespace kuvtest {
namespace {

namespace bits = kuvcore::bitmap_bits;

// Both forms of the counting and decoding loops against plain loops, over
// pairs with every popcount, zero pairs and the stops that end a copy.
TEST(BitmapBitsTest, BothFormsAnswerAsPlainLoops) {
  std::mt19937_64 rng(11);
  const uint32_t n = 600;
  std::vector<uint8_t> b(L1Bytes(n));
  SetL1Count(b.data(), n);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t w = static_cast<uint32_t>(rng());
    switch (rng() % 5) {
      case 0: w = 0; break;                          // a zero pair
      case 1: w = 1u << (rng() % 32); break;        // one element
      case 2: w = 0xFFFFFFFFu; break;               // a full cluster
      default: w &= static_cast<uint32_t>(rng());  // a sparse mix
    }
    // Bases rise in steps of three from 5, so a limit on the base can fall on an entry or between
    // two.
    SetL1Pair(b.data(), i, i * 3 + 5, w);
  }
  std::vector<bool> forms = {false};
  // The form using the processor's instruction is tested where the machine has it; the plain form
  // runs everywhere.
  if (bits::HasPopcount()) forms.push_back(true);
  for (bool instruction : forms) {
    SCOPED_TRACE(instruction);
    for (int k = 0; k < 400; ++k) {
      const uint32_t from = static_cast<uint32_t>(rng() % n), to = from + static_cast<uint32_t>(rng() % (n - from + 1));
      // One call in three gets a base limit that may cut the range short, and every second call
      // gets a limit on the sum, so each stop is met alone and together with the other.
      const uint32_t below = k % 3 ? ~0u : static_cast<uint32_t>(rng() % (n * 3 + 10));
      const uint64_t most = k % 2 ? ~uint64_t{0} : rng() % 400;
      uint64_t sum = 0;
      uint32_t want = from;
      for (; want < to; ++want) {
        const uint32_t w = L1Bits(b.data(), want);
        if (w == 0 || L1Base(b.data(), want) >= below) break;
        const unsigned c = static_cast<unsigned>(__builtin_popcount(w));
        // A pair that would push the sum past the limit is left out whole, and stop points at it.
        // With a limit of 40, a sum of 30 and a full pair of 32, the count stays 30.
        if (sum + c > most) break;
        sum += c;
      }
      uint32_t stop = 0;
      ASSERT_EQ(bits::CountPairsWith(instruction, b.data(), from, to, below, most, &stop), sum);
      ASSERT_EQ(stop, want);
    }
    for (uint32_t room : {32u, 33u, 100u, 128u, 4096u}) {
      std::vector<uint64_t> want, got(room + 32);
      uint32_t i = static_cast<uint32_t>(rng() % n), j = i;
      // A pair is taken while 32 slots are free, enough for a full one, whatever its real size.
      // With room 33, two decoded elements already end the loop. Zero pairs add nothing here and
      // are passed over, whereas the counting loop stops at them.
      for (; j < n && want.size() + 32 <= room; ++j) {
        // Clears the lowest set bit each time, so elements come out in ascending order.
        for (uint32_t w = L1Bits(b.data(), j); w != 0; w &= w - 1) {
          want.push_back(uint64_t{L1Base(b.data(), j)} * 32 + static_cast<unsigned>(__builtin_ctz(w)));
        }
      }
      // Goes in as the first pair to decode and comes back as the first one not decoded, which is
      // compared with j.
      uint32_t at = i;
      const uint32_t k = bits::DecodePairsWith(instruction, b.data(), &at, n, got.data(), room);
      got.resize(k);
      ASSERT_EQ(got, want) << room;
      ASSERT_EQ(at, j);
    }
  }
}

}  // namespace
}  // namespace kuvtest
