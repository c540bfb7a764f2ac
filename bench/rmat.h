// A seeded R-MAT edge generator for the benchmarks: the recursive-matrix
// model with probabilities a, b, c (d = 1 - a - b - c) over the 2^scale
// square just above the node count, pairs falling outside it drawn again.
// The same seed gives the same edges on every build.
#ifndef KUVCORE_BENCH_RMAT_H_
#define KUVCORE_BENCH_RMAT_H_

#include <cstdint>
#include <utility>
#include <vector>

namespace kuvbench {

class Rmat {
 public:
  Rmat(uint64_t nodes, uint64_t seed, double a = 0.57, double b = 0.19, double c = 0.19)
      : nodes_(nodes), state_(seed), a_(a), ab_(a + b), abc_(a + b + c) {
    while ((uint64_t{1} << scale_) < nodes) ++scale_;
  }

  // The next edge as 0-based node indexes (tail, head).
  std::pair<uint64_t, uint64_t> Next() {
    for (;;) {
      uint64_t tail = 0, head = 0;
      for (unsigned bit = 0; bit < scale_; ++bit) {
        const double r = Uniform();
        tail <<= 1;
        head <<= 1;
        if (r < a_) {
        } else if (r < ab_) {
          head |= 1;
        } else if (r < abc_) {
          tail |= 1;
        } else {
          tail |= 1;
          head |= 1;
        }
      }
      if (tail < nodes_ && head < nodes_) return {tail, head};
    }
  }

  // n edges at once.
  std::vector<std::pair<uint64_t, uint64_t>> Edges(uint64_t n) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    out.reserve(n);
    for (uint64_t i = 0; i < n; ++i) out.push_back(Next());
    return out;
  }

  // splitmix64, for the draws and for callers that want their own.
  uint64_t NextRandom() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  double Uniform() { return static_cast<double>(NextRandom() >> 11) * (1.0 / 9007199254740992.0); }

  uint64_t nodes_;
  uint64_t state_;
  double a_, ab_, abc_;
  unsigned scale_ = 0;
};

}  // namespace kuvbench

#endif  // KUVCORE_BENCH_RMAT_H_
