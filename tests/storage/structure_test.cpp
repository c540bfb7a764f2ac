// Structure bases: when a header record is given back, and the statistics
// line.
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/storage/structure.h"

namespace kuvcore {
namespace {

// Records live as numbers; only allocation and release are watched.
class CountingMngr : public StructureMngr {
 public:
  explicit CountingMngr(bool temp) : temp_(temp) {}
  // The size is ignored. Sids count up from 100 and are not reused, so a released sid stays dead
  // and membership in live tells whether its record still exists.
  uint64_t Alloc(uint32_t) override {
    live.insert(next_);
    return next_++;
  }
  void* Resize(uint64_t&, Extent*&, uint32_t) override { return nullptr; }
  // Live sids share one byte, since no contents are tested. Null for an unknown sid is what makes
  // a Probe's construction fail.
  void* Lock(uint64_t sid, Extent*&) override { return live.count(sid) ? &byte_ : nullptr; }
  void MarkDirty(Extent*) override {}
  void Unlock(Extent*& h) override { h = nullptr; }
  void Release(uint64_t sid) override { live.erase(sid); }
  bool IsTemp() const override { return temp_; }
  uint32_t MaxSize() const override { return 65516; }
  void ReleaseSegment(uint64_t, BasicSegment*, bool) override {}
  bool IsEmpty() const override { return live.empty(); }
  bool IsUpgrading(uint32_t&) const override { return false; }
  uint32_t GetRecordCapacity(uint64_t sid) override { return live.count(sid) ? 16 : 0; }
  std::set<uint64_t> live;

 private:
  bool temp_;
  uint64_t next_ = 100;
  char byte_ = 0;
};

// The creation pattern in its smallest form; fails when its record cannot
// be locked.
class Probe : public RemovableStructure {
 public:
  // kNoSid asks for a new record; another sid reopens that one. On failure sid_ is cleared, so the
  // failed probe names no record.
  Probe(StructureMngr* m, uint64_t sid) : RemovableStructure(m, sid) {
    if (sid_ == kNoSid) sid_ = mngr_->Alloc(16);
    if (mngr_->Lock(sid_, lock_) == nullptr) {
      sid_ = kNoSid;
      SetFailed();
    }
  }
  // Runs before the base destructor, so the lock is given back before the base can release the
  // record.
  ~Probe() override {
    if (lock_ != nullptr) mngr_->Unlock(lock_);
  }
  uint64_t Count() const override { return 0; }
  uint64_t Bytes() const override { return 0; }
  uint64_t Allocated() const override { return 0; }
  void GetStructures(Structures&) const override {}
};

TEST(RemovableStructureTest, RecordIsReleasedWhenRemovedOrTemporary) {
  struct Case {
    bool temp;
    bool removed;
    bool kept;
  };
  // A record outlives its structure only when the manager is not temporary and the structure was
  // not removed.
  for (Case c : {Case{false, false, true}, Case{false, true, false}, Case{true, false, false},
                 Case{true, true, false}}) {
    CountingMngr m(c.temp);
    uint64_t sid;
    {
      Probe p(&m, kNoSid);
      ASSERT_TRUE(p.IsOk());
      sid = p.GetSid();
      p.SetRemoved(c.removed);
    }
    EXPECT_EQ(m.live.count(sid) == 1, c.kept) << c.temp << c.removed;
    if (c.kept) {
      Probe again(&m, sid);  // reopens from the stored sid
      EXPECT_TRUE(again.IsOk());
      EXPECT_EQ(again.GetSid(), sid);
    }
  }
}

TEST(RemovableStructureTest, FailedConstructionReleasesNothing) {
  // With a temporary manager a successful probe would give its record back even without
  // SetRemoved, so this is the stricter setting for a failed one.
  CountingMngr m(true);
  m.Alloc(8);  // another structure's record, sid 100
  {
    Probe p(&m, 555);  // no such record
    EXPECT_FALSE(p.IsOk());
  }
  EXPECT_EQ(m.live.size(), 1u);
}

// Closing the stream flushes the text into buf, so it must come before buf is read. The text has
// to fit in 256 bytes.
std::string DumpOf(Structures& s, bool reset) {
  char buf[256] = {0};
  FILE* f = fmemopen(buf, sizeof buf, "w");
  EXPECT_EQ(s.Dump(f, reset), reset);
  std::fclose(f);
  return buf;
}

TEST(StructuresTest, DumpRoundsKBUpAndResets) {
  Structures s;
  EXPECT_EQ(DumpOf(s, false), "[B=0/0KB/0KB, S=0/0KB/0KB, M=0/0KB/0KB, O=0/0KB/0KB]\n");
  // The first number prints as it is, signed and 64 bits wide; the other two are bytes rounded up
  // to whole KB: 0 gives 0, 1 and 1024 give 1, 1025 gives 2, 2049 gives 3.
  s.b = {3, 1, 1024};
  s.s = {-1, 1025, 65536};
  s.m = {int64_t{1} << 40, 2048, 2049};
  s.o = {7, 0, 1};
  EXPECT_EQ(DumpOf(s, true),
            "[B=3/1KB/1KB, S=-1/2KB/64KB, M=1099511627776/2KB/3KB, O=7/0KB/1KB]\n");
  EXPECT_EQ(DumpOf(s, false), "[B=0/0KB/0KB, S=0/0KB/0KB, M=0/0KB/0KB, O=0/0KB/0KB]\n");
}

}  // namespace
}  // namespace kuvcore
