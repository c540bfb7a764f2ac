// The growable array behind every list of the pattern automata. Its capacity
// follows one fixed rule (see adapt_capacity) so that lists grow by doubling
// and shrink only well below half full. Storage is taken on the first element:
// most states keep several lists and many of them stay empty.
// Allocation failure throws std::bad_alloc; the public entry points of the
// pattern code catch it and report a refusal.
#ifndef KUVCORE_BASE_REGEXP_VECTOR_LIST_H_
#define KUVCORE_BASE_REGEXP_VECTOR_LIST_H_

#include <cstdint>
#include <new>
#include <utility>

namespace kuvcore {
namespace RegExp {

template <typename T>
class VectorList {
 public:
  static const uint32_t kInitialCapacity = 8;

  VectorList() : items_(nullptr), count_(0), capacity_(kInitialCapacity) {}
  ~VectorList() { release(); }
  VectorList(VectorList&& other) noexcept
      : items_(other.items_), count_(other.count_), capacity_(other.capacity_) {
    other.items_ = nullptr;
    other.count_ = 0;
    other.capacity_ = kInitialCapacity;
  }
  VectorList& operator=(VectorList&& other) noexcept {
    if (this != &other) {
      release();
      items_ = other.items_;
      count_ = other.count_;
      capacity_ = other.capacity_;
      other.items_ = nullptr;
      other.count_ = 0;
      other.capacity_ = kInitialCapacity;
    }
    return *this;
  }
  VectorList(const VectorList&) = delete;
  VectorList& operator=(const VectorList&) = delete;

  uint32_t count() const { return count_; }
  uint32_t capacity() const { return capacity_; }
  bool empty() const { return count_ == 0; }
  T& operator[](uint32_t i) { return items_[i]; }
  const T& operator[](uint32_t i) const { return items_[i]; }
  T* begin() { return items_; }
  T* end() { return items_ + count_; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + count_; }
  T& last() { return items_[count_ - 1]; }

  // Called before the count changes to n. Growing doubles until n fits;
  // below half full the capacity is re-derived from n; then c is halved while
  // it exceeds n + 4 and the capacity becomes 2c.
  void adapt_capacity(uint32_t n) {
    uint64_t c = capacity_;
    if (n > capacity_) {
      while (c < n) c *= 2;
    } else if (n >= capacity_ / 2.0) {
      return;
    }
    while (c > static_cast<uint64_t>(n) + 4) c /= 2;
    uint64_t wanted = 2 * c;
    if (wanted > 0x40000000u) throw std::bad_alloc();
    if (wanted != capacity_) reallocate(static_cast<uint32_t>(wanted));
  }

  void add(T value) {
    adapt_capacity(count_ + 1);
    ensure_storage();
    new (items_ + count_) T(std::move(value));
    ++count_;
  }

  // Inserts at index at (0..count), moving the later elements up.
  void insert(uint32_t at, T value) {
    adapt_capacity(count_ + 1);
    ensure_storage();
    if (at == count_) {
      new (items_ + count_) T(std::move(value));
    } else {
      new (items_ + count_) T(std::move(items_[count_ - 1]));
      for (uint32_t i = count_ - 1; i > at; --i) items_[i] = std::move(items_[i - 1]);
      items_[at] = std::move(value);
    }
    ++count_;
  }

  void remove(uint32_t at) {
    for (uint32_t i = at; i + 1 < count_; ++i) items_[i] = std::move(items_[i + 1]);
    items_[count_ - 1].~T();
    uint32_t n = count_ - 1;
    count_ = n;
    shrink_quietly(n);
  }

  // Keeps the first n elements.
  void truncate(uint32_t n) {
    if (n >= count_) return;
    for (uint32_t i = n; i < count_; ++i) items_[i].~T();
    count_ = n;
    shrink_quietly(n);
  }

  void clear() { truncate(0); }

 private:
  void ensure_storage() {
    if (items_ == nullptr) {
      items_ = static_cast<T*>(::operator new(sizeof(T) * capacity_));
    }
  }

  void reallocate(uint32_t capacity) {
    if (items_ == nullptr) {
      capacity_ = capacity;
      return;
    }
    T* fresh = static_cast<T*>(::operator new(sizeof(T) * capacity));
    for (uint32_t i = 0; i < count_; ++i) {
      new (fresh + i) T(std::move(items_[i]));
      items_[i].~T();
    }
    ::operator delete(items_);
    items_ = fresh;
    capacity_ = capacity;
  }

  // Shrinking is an optimisation; a failed reallocation keeps the old block.
  void shrink_quietly(uint32_t n) {
    try {
      adapt_capacity(n);
    } catch (const std::bad_alloc&) {
    }
  }

  void release() {
    for (uint32_t i = 0; i < count_; ++i) items_[i].~T();
    ::operator delete(items_);
    items_ = nullptr;
    count_ = 0;
  }

  T* items_;
  uint32_t count_;
  uint32_t capacity_;
};

}  // namespace RegExp
}  // namespace kuvcore

#endif  // KUVCORE_BASE_REGEXP_VECTOR_LIST_H_
