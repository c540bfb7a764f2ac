// Test doubles for the storage layer: an in-memory Storage that counts its
// I/O and fails on demand, a segment that only holds extent handles, and a
// log consumer that keeps the messages it receives.
#ifndef KUVCORE_TESTS_STORAGE_FAKE_STORAGE_H_
#define KUVCORE_TESTS_STORAGE_FAKE_STORAGE_H_

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/log.h"
#include "core/storage/basic_segment.h"
#include "core/storage/extent.h"
#include "core/storage/pool.h"
#include "core/storage/storage.h"

namespace kuvtest {

// Keeps extents in a map, so a test can read, plant and count them, or make reads and writes fail,
// with no file behind it. HandleSegment registers itself with a pool and owns bare extent handles;
// pins, flushes and preloads go through that pool, while its page operations are stubs. Its handle
// list changes inside the pool's critical section, and its destructor still calls the pool, so the
// pool must outlive it. CaptureLog joins the parts of each log message into one searchable line.
class FakeStorage : public kuvcore::Storage {
 public:
  explicit FakeStorage(uint32_t numExtents = 0)
      : Storage(kuvcore::StorageConfig(), kuvcore::String(L"fake.db"), true, false, numExtents) {}

  bool Init() override { return true; }

  bool Alloc(void*, uint32_t& n) override {
    ++allocs;
    // A number from the holes manager returns here, so neither the extent count nor the observer
    // changes; allocs has already counted the call.
    if (holes_ != nullptr && holes_->GetFree(n)) return true;
    std::lock_guard<std::mutex> lock(mu_);
    // The new number is the old count: with two extents the next is 2 and the count becomes 3.
    n = num_extents_.load();
    num_extents_.store(n + 1);
    if (observer_ != nullptr) observer_->UpdateNumExtents(n + 1);
    return true;
  }

  bool Lock(void* buffer, uint32_t n, bool isNew) override {
    // A new extent has no stored bytes to fetch; the buffer stays untouched and reads does not
    // rise.
    if (isNew) return true;
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the checks, so reads includes the attempts that fail.
    ++reads;
    auto it = extents_.find(n);
    if (fail_reads || it == extents_.end()) return kuvcore::Error::Fail(21);
    std::memcpy(buffer, it->second.data(), kuvcore::kExtentBytes);
    return true;
  }

  bool Unlock(void* buffer, uint32_t n, bool dirty) override {
    if (!dirty) return true;
    return Write(buffer, n);
  }

  bool Flush(void* buffer, uint32_t n) override {
    // Counted before the write is tried. One successful flush raises both flushes and writes,
    // while a dirty Unlock raises writes alone.
    ++flushes;
    return Write(buffer, n);
  }

  void Release(uint32_t n) override {
    // Only the number is recorded here; the bytes stay in extents_, so Stored can still show what
    // the extent last held.
    released.push_back(n);
    if (holes_ != nullptr) holes_->Release(n);
  }

  // The stored bytes of extent n (empty when never written).
  std::vector<uint8_t> Stored(uint32_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = extents_.find(n);
    return it == extents_.end() ? std::vector<uint8_t>() : it->second;
  }
  // Plants bytes without counting a write or telling the observer. Pass a full extent, because
  // Lock copies kExtentBytes from it. Putting extent 7 into an empty storage makes the count 8.
  void Put(uint32_t n, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    extents_[n] = bytes;
    if (n >= num_extents_.load()) num_extents_.store(n + 1);
  }
  int WritesOf(uint32_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_of_[n];
  }

  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  std::atomic<int> flushes{0};
  std::atomic<int> allocs{0};
  std::atomic<bool> fail_reads{false};
  std::atomic<bool> fail_writes{false};
  std::vector<uint32_t> released;

 private:
  bool Write(void* buffer, uint32_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    // Failing before the counters and the copy leaves the previous bytes of the extent in place.
    if (fail_writes) return kuvcore::Error::Fail(21);
    ++writes;
    ++writes_of_[n];
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    extents_[n].assign(p, p + kuvcore::kExtentBytes);
    return true;
  }

  std::mutex mu_;
  std::map<uint32_t, std::vector<uint8_t>> extents_;
  std::map<uint32_t, int> writes_of_;
};

// Holds extent handles of one kind; Flush and PreLoad as a page segment
// does them, without pages.
class HandleSegment : public kuvcore::BasicSegment {
 public:
  // With enter false the pool never learns of the segment; entered_ remembers that, so the
  // destructor removes only what was added.
  HandleSegment(kuvcore::Pool* pool, uint32_t kind, bool enter = true)
      : pool_(pool), type_(kuvcore::MakeExtentType(kind)), entered_(enter) {
    if (enter) {
      pool_->EnterCriticalSection();
      pool_->AddSegment(this);
      pool_->LeaveCriticalSection();
    }
  }
  ~HandleSegment() override {
    for (kuvcore::Extent* e : handles_) {
      // Each handle is cleared with release false, so its extent is not given back, and before the
      // delete because the pool works on the handle itself.
      pool_->Clear(e, false);
      delete e;
    }
    if (entered_) {
      pool_->EnterCriticalSection();
      pool_->RemoveSegment(this);
      pool_->LeaveCriticalSection();
    }
  }

  kuvcore::Extent* NewHandle() {
    auto* e = new kuvcore::Extent(this);
    // The pool prepares the handle before it joins handles_, where PreLoad can find it. The
    // segment keeps ownership until Drop or its destructor.
    pool_->Init(e);
    pool_->EnterCriticalSection();
    handles_.push_back(e);
    pool_->LeaveCriticalSection();
    return e;
  }
  // Drops a handle (with release, its extent goes back to the file).
  void Drop(kuvcore::Extent* e, bool release) {
    // The handle leaves the list first, so a PreLoad step that takes the section later cannot pick
    // it up; the pool clears it next, and the delete comes last.
    pool_->EnterCriticalSection();
    for (size_t i = 0; i < handles_.size(); ++i)
      if (handles_[i] == e) handles_.erase(handles_.begin() + i);
    pool_->LeaveCriticalSection();
    pool_->Clear(e, release);
    delete e;
  }
  // The caller must unpin the handle afterwards. The pointer is to the start of the extent, so
  // data belongs kExtentHeaderBytes further on.
  uint8_t* PinHandle(kuvcore::Extent* e, bool dirty) {
    return static_cast<uint8_t*>(pool_->Pin(e, dirty, type_));
  }

  kuvcore::Pool* GetPool() const override { return pool_; }
  kuvcore::StructureMngr* GetStructureMngr() const override { return nullptr; }
  uint32_t CountExtents() const override { return static_cast<uint32_t>(handles_.size()); }
  uint64_t CountPages() const override { return 0; }
  uint32_t CountAllocatedExtents() const override { return CountExtents(); }
  uint64_t CountAllocatedPages() const override { return 0; }
  uint32_t GetPageSize() const override { return kuvcore::kExtentPayloadBytes; }
  // Widened before multiplying, since 65536 handles of 64 KB already reach 2^32.
  uint64_t Allocated() const override { return CountExtents() * uint64_t{kuvcore::kExtentBytes}; }
  bool IsTemp() const override { return pool_->IsTemp(); }
  void Clear() override {}
  void* Alloc(kuvcore::Extent*&, bool, uint64_t&) override { return nullptr; }
  void Free(uint64_t) override {}
  void* Pin(uint64_t, bool, kuvcore::Extent*&) override { return nullptr; }
  void Unpin(kuvcore::Extent* e) override { pool_->Unpin(e); }
  void SetDirty(kuvcore::Extent* e) override { e->SetDirty(); }
  // Counts the dirty handles passed to the pool, not the writes that succeeded.
  uint64_t Flush() override {
    uint64_t n = 0;
    for (kuvcore::Extent* e : handles_)
      if (e->IsDirty()) {
        pool_->Flush(e, nullptr);
        ++n;
      }
    return n;
  }
  uint64_t PreLoad() override {
    ++preloads;
    uint64_t n = 0;
    // The size is read again under the critical section at each step, so handles may be added
    // during the walk. The pin itself happens outside the section, and a handle that cannot be
    // pinned is passed over without ending the walk.
    for (size_t i = 0;; ++i) {
      pool_->EnterCriticalSection();
      kuvcore::Extent* e = i < handles_.size() ? handles_[i] : nullptr;
      pool_->LeaveCriticalSection();
      if (e == nullptr) break;
      if (pool_->Pin(e, false, type_) != nullptr) {
        pool_->Unpin(e);
        ++n;
      }
    }
    return n;
  }
  uint64_t GetExtentType() const override { return type_; }
  void ReleaseOneExtent() override {}
  void StartRelease() override {}
  void StartDelete() override {}

  std::atomic<int> preloads{0};

 private:
  kuvcore::Pool* pool_;
  uint64_t type_;
  bool entered_;
  std::vector<kuvcore::Extent*> handles_;
};

// Keeps every message it receives, under the given level or above.
class CaptureLog : public kuvcore::LogConsumer {
 public:
  void NotifyLog(const char* producer, unsigned short level, const char* message) override {
    std::lock_guard<std::mutex> lock(mu_);
    // No level is filtered out. The joined form lets one search cover all three parts: a message
    // of level 60 from Storage begins with Storage|60|.
    lines.push_back(std::string(producer) + "|" + std::to_string(level) + "|" + message);
  }
  bool Contains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Reading this directly takes no lock, so do it only once no thread is logging.
  std::vector<std::string> lines;

 private:
  std::mutex mu_;
};

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_STORAGE_FAKE_STORAGE_H_
