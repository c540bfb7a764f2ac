// A small seedable pseudo-random generator of the engine's own: the same
// sequence on every build and platform, one independent state per thread.
// Used where any uniform source will do (bitmap sampling).
#ifndef KUVCORE_BASE_RANDOM_H_
#define KUVCORE_BASE_RANDOM_H_

#include <cstdint>

namespace kuvcore {

class Random {
 public:
  static constexpr uint64_t kDefaultSeed = 0x6B75766B75763031ull;

  explicit Random(uint64_t seed = kDefaultSeed) { Seed(seed); }

  // Restarts the sequence; equal seeds give equal sequences.
  void Seed(uint64_t seed);

  uint64_t Next64();
  uint32_t Next32() { return static_cast<uint32_t>(Next64() >> 32); }

  // floor(k x r) for a uniform r in [0, 1): an index below k (0 when k is 0).
  uint32_t Below(uint32_t k) {
    return static_cast<uint32_t>((static_cast<uint64_t>(Next32()) * k) >> 32);
  }

  // The calling thread's own generator, started from kDefaultSeed.
  static Random& ForThread();

 private:
  uint64_t s_[2];
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_RANDOM_H_
