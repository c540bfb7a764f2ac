// Allocation failure on demand: replaces the global allocation functions of
// the test binary whose one source file includes this header. After Arm(n)
// the n-th following allocation fails (0: the next one); while a NoMemory
// lives every allocation fails. A failing allocation throws std::bad_alloc
// from the throwing forms and gives null from the nothrow forms. Fired
// tells whether the armed failure happened; Largest is the largest size
// asked for since ResetLargest.
#ifndef KUVCORE_TESTS_COMMON_FAILING_ALLOC_H_
#define KUVCORE_TESTS_COMMON_FAILING_ALLOC_H_

#include <atomic>
#include <cstdlib>
#include <new>

namespace kuvtest {
namespace failing_alloc {

// Allocations left before the failing one; negative: none fails.
inline std::atomic<long> countdown{-1};
inline std::atomic<bool> fired{false};
inline std::atomic<bool> none_left{false};
inline std::atomic<size_t> largest{0};

inline void Arm(long n) {
  fired = false;
  countdown = n;
}
inline void Disarm() { countdown = -1; }
inline bool Fired() { return fired.load(); }
inline void ResetLargest() { largest = 0; }
inline size_t Largest() { return largest.load(); }

// Every allocation fails while one of these lives.
class NoMemory {
 public:
  NoMemory() { none_left = true; }
  ~NoMemory() { none_left = false; }
  NoMemory(const NoMemory&) = delete;
  NoMemory& operator=(const NoMemory&) = delete;
};

inline void* Allocate(size_t n) {
  if (none_left.load(std::memory_order_relaxed)) return nullptr;
  size_t seen = largest.load(std::memory_order_relaxed);
  while (n > seen && !largest.compare_exchange_weak(seen, n)) {
  }
  long left = countdown.load(std::memory_order_relaxed);
  if (left >= 0) {
    if (left == 0) {
      countdown.store(-1);
      fired = true;
      return nullptr;
    }
    countdown.store(left - 1);
  }
  return std::malloc(n ? n : 1);
}

}  // namespace failing_alloc
}  // namespace kuvtest

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = kuvtest::failing_alloc::Allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) {
  void* p = kuvtest::failing_alloc::Allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return kuvtest::failing_alloc::Allocate(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return kuvtest::failing_alloc::Allocate(n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

#endif  // KUVCORE_TESTS_COMMON_FAILING_ALLOC_H_
