// The reference half of the bitmap benchmarks: the data sets every bitmap
// benchmark runs on (1M ascending oids, two sets of 1M random oids at
// density 1/32 and one of 1k) and the public compressed-bitmap reference
// library (CRoaring) on the same data: build, iterate and combine, new and
// in place.
//
// The reference is built when its header is installed. Until the build
// links the library and defines KUV_BENCH_REFERENCE_LINKED, its functions
// are declared weak: a file links without it and registers no reference
// benchmark (RegisterReference returns false).
#ifndef KUVCORE_BENCH_BITMAP_REFERENCE_H_
#define KUVCORE_BENCH_BITMAP_REFERENCE_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#if __has_include(<roaring/roaring.h>)
#include <roaring/roaring.h>
#define KUV_BENCH_REFERENCE 1
#ifndef KUV_BENCH_REFERENCE_LINKED
extern "C" {
#pragma weak roaring_bitmap_create
#pragma weak roaring_bitmap_free
#pragma weak roaring_bitmap_add
#pragma weak roaring_bitmap_copy
#pragma weak roaring_bitmap_or
#pragma weak roaring_bitmap_and
#pragma weak roaring_bitmap_andnot
#pragma weak roaring_bitmap_or_inplace
#pragma weak roaring_bitmap_and_inplace
#pragma weak roaring_bitmap_andnot_inplace
#pragma weak roaring_bitmap_get_cardinality
#pragma weak roaring_bitmap_portable_size_in_bytes
#pragma weak roaring_bitmap_run_optimize
#pragma weak roaring_iterate
}
#endif
#endif

namespace kuvbench {

const uint64_t kN = 1000000;           // elements of the large sets
const uint64_t kRandomSpan = kN * 32;  // random oids: density 1/32

inline std::vector<uint64_t> Ascending(uint64_t n, uint64_t step = 1) {
  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < n; ++i) v.push_back(i * step);
  return v;
}

inline std::vector<uint64_t> RandomOids(uint64_t n, uint64_t span, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < n; ++i) v.push_back(rng() % span);
  return v;
}

// 0: ascending, 1 and 2: random (the 1:1 pair), 3: the small random set
// (1 against 3 is the 1:1000 pair).
inline const std::vector<uint64_t>& Data(int which) {
  static const std::vector<uint64_t> asc = Ascending(kN);
  static const std::vector<uint64_t> rnd = RandomOids(kN, kRandomSpan, 1);
  static const std::vector<uint64_t> rnd2 = RandomOids(kN, kRandomSpan, 2);
  static const std::vector<uint64_t> small = RandomOids(kN / 1000, kRandomSpan, 3);
  switch (which) {
    case 0: return asc;
    case 1: return rnd;
    case 2: return rnd2;
    default: return small;
  }
}

// The right operand of a ratio: 1 (1:1) or 1000 (1:1000).
inline int OtherOf(int64_t ratio) { return ratio == 1 ? 2 : 3; }

#ifdef KUV_BENCH_REFERENCE

inline roaring_bitmap_t* RefBuild(const std::vector<uint64_t>& v) {
  roaring_bitmap_t* r = roaring_bitmap_create();
  for (uint64_t x : v) roaring_bitmap_add(r, static_cast<uint32_t>(x));
  return r;
}

// Built once per data set.
inline roaring_bitmap_t* RefData(int which) {
  static roaring_bitmap_t* built[4] = {};
  if (built[which] == nullptr) built[which] = RefBuild(Data(which));
  return built[which];
}

inline bool RefAccumulate(uint32_t value, void* param) {
  *static_cast<uint64_t*>(param) += value;
  return true;
}

inline void RefIterate(benchmark::State& state) {
  roaring_bitmap_t* r = RefData(1);
  uint64_t n = roaring_bitmap_get_cardinality(r);
  for (auto _ : state) {
    uint64_t sum = 0;
    roaring_iterate(r, RefAccumulate, &sum);
    benchmark::DoNotOptimize(sum);
  }
  state.counters["elements_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

// The timed loop of a combination into a new bitmap (op 0 or, 1 and,
// 2 and-not); the result is freed outside the timing.
inline void RefCombineLoop(benchmark::State& state, roaring_bitmap_t* a, roaring_bitmap_t* other, int op) {
  for (auto _ : state) {
    roaring_bitmap_t* r = op == 0   ? roaring_bitmap_or(a, other)
                          : op == 1 ? roaring_bitmap_and(a, other)
                                    : roaring_bitmap_andnot(a, other);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    roaring_bitmap_free(r);
    state.ResumeTiming();
  }
}

// Args: op (0 or, 1 and, 2 and-not), ratio; a new bitmap each time.
inline void RefCombine(benchmark::State& state) {
  roaring_bitmap_t* a = RefData(1);
  roaring_bitmap_t* other = RefData(OtherOf(state.range(1)));
  int op = static_cast<int>(state.range(0));
  uint64_t n = roaring_bitmap_get_cardinality(a) + roaring_bitmap_get_cardinality(other);
  RefCombineLoop(state, a, other, op);
  state.counters["elements_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

// As RefCombine, changing a fresh copy of the left operand in place.
inline void RefCombineInPlace(benchmark::State& state) {
  roaring_bitmap_t* a = RefData(1);
  roaring_bitmap_t* other = RefData(OtherOf(state.range(1)));
  int op = static_cast<int>(state.range(0));
  uint64_t n = roaring_bitmap_get_cardinality(a) + roaring_bitmap_get_cardinality(other);
  for (auto _ : state) {
    state.PauseTiming();
    roaring_bitmap_t* r = roaring_bitmap_copy(a);
    state.ResumeTiming();
    if (op == 0) {
      roaring_bitmap_or_inplace(r, other);
    } else if (op == 1) {
      roaring_bitmap_and_inplace(r, other);
    } else {
      roaring_bitmap_andnot_inplace(r, other);
    }
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    roaring_bitmap_free(r);
    state.ResumeTiming();
  }
  state.counters["elements_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}

inline bool ReferenceLinked() {
#ifdef KUV_BENCH_REFERENCE_LINKED
  return true;
#else
  return &roaring_bitmap_create != nullptr;
#endif
}

// Registers fn under prefix/op:N/ratio:M for the three ops and both ratios.
inline void RegisterCombine(const char* prefix, void (*fn)(benchmark::State&)) {
  for (int op = 0; op < 3; ++op) {
    for (int ratio : {1, 1000}) {
      std::string name =
          std::string(prefix) + "/op:" + std::to_string(op) + "/ratio:" + std::to_string(ratio);
      benchmark::RegisterBenchmark(name.c_str(), fn)->Args({op, ratio})->Unit(
          benchmark::kMillisecond);
    }
  }
}

#else

inline bool ReferenceLinked() { return false; }

#endif  // KUV_BENCH_REFERENCE

}  // namespace kuvbench

#endif  // KUVCORE_BENCH_BITMAP_REFERENCE_H_
