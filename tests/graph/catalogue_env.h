// Helpers of the catalogue tests: a database whose graph root holds one
// record the test keeps (a collection header or a schema slot), stored
// names read back, and a structure manager that refuses chosen requests
// over a real one, to drive the failure paths.
#ifndef KUVCORE_TESTS_GRAPH_CATALOGUE_ENV_H_
#define KUVCORE_TESTS_GRAPH_CATALOGUE_ENV_H_

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/base/error.h"
#include "core/base/string.h"
#include "core/graph/cached_collection.h"
#include "core/storage/structure_mngr.h"

namespace kuvtest {

inline std::wstring NameOf(const unsigned char* stored) {
  kuvcore::String s;
  if (stored == nullptr || !kuvcore::catalogue::DecodeName(stored, s)) return L"<none>";
  return std::wstring(s.c_str(), s.Length());
}

// Passes everything to a real manager; allocations, locks and resizes can
// be made to fail from a given request on (errno 36, as a refusal).
class FailingMngr : public kuvcore::StructureMngr {
 public:
  explicit FailingMngr(kuvcore::StructureMngr* real) : real_(real) {}

  // Fail the n-th allocation from now (1 = the next), and with sticky
  // every later allocation and resize too; 0 switches it off.
  void FailAlloc(int n, bool sticky = false) {
    alloc_countdown_ = n;
    sticky_ = sticky;
    failing_ = false;
  }
  // Ends a sticky failure.
  void Heal() { FailAlloc(0); }

  uint64_t Alloc(uint32_t size) override {
    if (Refuse()) return kuvcore::kNoSid;
    return real_->Alloc(size);
  }
  void* Resize(uint64_t& sid, kuvcore::Extent*& handle, uint32_t size) override {
    if (failing_) return kuvcore::Error::Set(kuvcore::Error::kOutOfMemory), nullptr;
    return real_->Resize(sid, handle, size);
  }
  void* Lock(uint64_t sid, kuvcore::Extent*& handle) override { return real_->Lock(sid, handle); }
  void MarkDirty(kuvcore::Extent* handle) override { real_->MarkDirty(handle); }
  void Unlock(kuvcore::Extent*& handle) override { real_->Unlock(handle); }
  void Release(uint64_t sid) override { real_->Release(sid); }
  bool IsTemp() const override { return real_->IsTemp(); }
  uint32_t MaxSize() const override { return real_->MaxSize(); }
  void ReleaseSegment(uint64_t sid, kuvcore::BasicSegment* segment, bool removed) override {
    real_->ReleaseSegment(sid, segment, removed);
  }
  bool IsEmpty() const override { return real_->IsEmpty(); }
  bool IsUpgrading(uint32_t& version) const override { return real_->IsUpgrading(version); }
  uint32_t GetRecordCapacity(uint64_t sid) override { return real_->GetRecordCapacity(sid); }

 private:
  bool Refuse() {
    if (failing_) return kuvcore::Error::Set(kuvcore::Error::kOutOfMemory), true;
    if (alloc_countdown_ > 0 && --alloc_countdown_ == 0) {
      failing_ = sticky_;
      kuvcore::Error::Set(kuvcore::Error::kOutOfMemory);
      return true;
    }
    return false;
  }

  kuvcore::StructureMngr* real_;
  int alloc_countdown_ = 0;
  bool sticky_ = false;
  bool failing_ = false;
};

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_GRAPH_CATALOGUE_ENV_H_
