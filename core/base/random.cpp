// xorshift128+ seeded through splitmix64: fast, integer-only, and therefore
// identical on the 32-bit and the 64-bit build.
#include "core/base/random.h"

namespace kuvcore {

namespace {
uint64_t SplitMix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
}  // namespace

void Random::Seed(uint64_t seed) {
  uint64_t x = seed;
  s_[0] = SplitMix(x);
  s_[1] = SplitMix(x);
  if ((s_[0] | s_[1]) == 0) s_[1] = 1;  // the all-zero state never leaves zero
}

uint64_t Random::Next64() {
  uint64_t a = s_[0];
  const uint64_t b = s_[1];
  s_[0] = b;
  a ^= a << 23;
  s_[1] = a ^ b ^ (a >> 17) ^ (b >> 26);
  return s_[1] + b;
}

Random& Random::ForThread() {
  static thread_local Random r;
  return r;
}

}  // namespace kuvcore
