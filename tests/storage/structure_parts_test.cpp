// Opening a stored structure through its parts: a new structure stores the
// sids of its parts and its filled fields; an opening that fails at any
// part or check leaves no record behind when it was new, and leaves the
// stored structure whole when it was reopened.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/base/error.h"
#include "core/base/record.h"
#include "core/storage/extent.h"
#include "core/storage/segment.h"
#include "core/storage/structure.h"
#include "core/storage/structure_parts.h"
#include "storage/storage_env.h"

namespace kuvtest {
namespace {

using kuvcore::kNoSid;
namespace parts = kuvcore::parts;
namespace rec = kuvcore::rec;

// A part with a record of its own; the construction numbered fail_at from
// the last reset (counting from 0) fails with errno 28.
class Leaf : public kuvcore::RemovableStructure {
 public:
  static inline int made = 0;
  static inline int fail_at = -1;

  Leaf(kuvcore::Pool*, kuvcore::StructureMngr* mngr, uint64_t sid) : RemovableStructure(mngr, sid) {
    if (made++ == fail_at) {
      kuvcore::Error::Set(kuvcore::Error::kIOError);
      SetFailed();
      return;
    }
    if (sid_ == kNoSid) sid_ = mngr->Alloc(8);
    if (sid_ == kNoSid) SetFailed();
  }
  uint64_t Count() const override { return 0; }
  uint64_t Bytes() const override { return 0; }
  uint64_t Allocated() const override { return 0; }
  void GetStructures(kuvcore::Structures&) const override {}
};

// Header: first leaf, page segment, second leaf, a filled number.
constexpr uint32_t kOffFirst = 0, kOffPages = 8, kOffSecond = 16, kOffNumber = 24, kBytes = 32;
constexpr uint64_t kNumber = 77;

class Holder : public kuvcore::RemovableStructure {
 public:
  Holder(kuvcore::Pool* pool, kuvcore::StructureMngr* mngr, uint64_t sid, bool sound = true)
      : RemovableStructure(mngr, sid) {
    header_ = parts::OpenStructure(
        pool, mngr, kBytes, sid_, lock_, "Holder",
        parts::Fill([](uint8_t* h) { rec::StoreU64(h, kOffNumber, kNumber); }),
        parts::Part(first_, kOffFirst, "first leaf"),
        parts::Pages(pages_, kOffPages, 4368, kuvcore::MakeExtentType(kuvcore::kKindBTree), "Damaged holder"),
        parts::Part(second_, kOffSecond, "second leaf"),
        parts::Check([sound](const uint8_t*) { return sound || parts::Damaged("Holder", "Damaged holder"); }));
    if (header_ == nullptr) SetFailed();
  }
  ~Holder() override {
    parts::ClosePart(second_, IsRemoved());
    if (pages_ != nullptr) mngr_->ReleaseSegment(pages_->GetSid(), pages_, IsRemoved());
    parts::ClosePart(first_, IsRemoved());
    if (lock_ != nullptr) mngr_->Unlock(lock_);
  }
  uint64_t Count() const override { return 0; }
  uint64_t Bytes() const override { return 0; }
  uint64_t Allocated() const override { return 0; }
  void GetStructures(kuvcore::Structures&) const override {}

  uint64_t Field(uint32_t offset) const { return rec::LoadU64(header_, offset); }
  Leaf* first_ = nullptr;
  Leaf* second_ = nullptr;
  kuvcore::Segment* pages_ = nullptr;

 private:
  uint8_t* header_ = nullptr;
};

class StructurePartsTest : public ::testing::Test {
 protected:
  void SetUp() override { Leaf::made = 0, Leaf::fail_at = -1; }
  void TearDown() override { Leaf::fail_at = -1; }

  // A stored holder with a page in its segment; its sid.
  uint64_t Stored() {
    Holder h(env_.pool.get(), &mngr_, kNoSid);
    EXPECT_TRUE(h.IsOk());
    kuvcore::Extent* e = nullptr;
    uint64_t page = 0;
    EXPECT_NE(nullptr, h.pages_->Alloc(e, true, page));
    h.pages_->Unpin(e);
    return h.GetSid();
  }
  void Store(uint64_t sid, uint32_t offset, uint64_t value) {
    kuvcore::Extent* lock = nullptr;
    uint8_t* h = static_cast<uint8_t*>(mngr_.Lock(sid, lock));
    ASSERT_NE(nullptr, h);
    rec::StoreU64(h, offset, value);
    mngr_.Unlock(lock);
  }

  PoolEnv env_;
  MemMngr mngr_{65516};
};

TEST_F(StructurePartsTest, ANewStructureKeepsItsPartsAndFilledFields) {
  uint64_t sid;
  uint64_t first, pages, second;
  {
    Holder h(env_.pool.get(), &mngr_, kNoSid);
    ASSERT_TRUE(h.IsOk());
    sid = h.GetSid();
    first = h.first_->GetSid();
    pages = h.pages_->GetSid();
    second = h.second_->GetSid();
    EXPECT_EQ(first, h.Field(kOffFirst));
    EXPECT_EQ(pages, h.Field(kOffPages));
    EXPECT_EQ(second, h.Field(kOffSecond));
    EXPECT_EQ(kNumber, h.Field(kOffNumber));
  }
  Holder again(env_.pool.get(), &mngr_, sid);
  ASSERT_TRUE(again.IsOk());
  EXPECT_EQ(first, again.first_->GetSid());
  EXPECT_EQ(pages, again.pages_->GetSid());
  EXPECT_EQ(second, again.second_->GetSid());
  EXPECT_EQ(kNumber, again.Field(kOffNumber));
}

// Every part a new structure made is given back with its record, whichever
// part fails.
TEST_F(StructurePartsTest, AFailedCreationLeavesNoRecord) {
  const uint32_t before = mngr_.CountRecords();
  for (int failing : {0, 1}) {
    SCOPED_TRACE(failing);
    Leaf::made = 0;
    Leaf::fail_at = failing;
    errno = 0;
    Holder h(env_.pool.get(), &mngr_, kNoSid);
    EXPECT_FALSE(h.IsOk());
    EXPECT_EQ(28, errno);
    EXPECT_EQ(kNoSid, h.GetSid());
    EXPECT_EQ(nullptr, h.first_);
    EXPECT_EQ(nullptr, h.pages_);
    EXPECT_EQ(nullptr, h.second_);
    EXPECT_EQ(before, mngr_.CountRecords());
  }
}

// A reopening that fails (a part lost or refusing, the check refusing)
// reports it and changes nothing stored: the next opening finds it whole.
TEST_F(StructurePartsTest, AFailedReopeningKeepsWhatIsStored) {
  struct Case {
    const char* name;
    uint32_t lost;  // offset of a sid set to kNoSid; kBytes: none
    int fail_at;    // Leaf construction that fails; -1 none
    bool sound;
    int code;
  } cases[] = {
      {"first leaf lost", kOffFirst, -1, true, 4},
      {"segment lost", kOffPages, -1, true, 4},
      {"second leaf lost", kOffSecond, -1, true, 4},
      {"second leaf refuses", kBytes, 1, true, 28},
      {"check refuses", kBytes, -1, false, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t sid = Stored();
    const uint32_t records = mngr_.CountRecords();
    uint64_t kept = 0;
    if (c.lost != kBytes) {
      kuvcore::Extent* lock = nullptr;
      kept = rec::LoadU64(static_cast<uint8_t*>(mngr_.Lock(sid, lock)), c.lost);
      mngr_.Unlock(lock);
      Store(sid, c.lost, kNoSid);
    }
    Leaf::made = 0;
    Leaf::fail_at = c.fail_at;
    {
      LogCapture log;
      errno = 0;
      Holder h(env_.pool.get(), &mngr_, sid, c.sound);
      EXPECT_FALSE(h.IsOk());
      EXPECT_EQ(c.code, errno);
      if (c.code == 4) {
        EXPECT_TRUE(log.HasSevere());
      }
      EXPECT_EQ(sid, h.GetSid());
      EXPECT_EQ(nullptr, h.first_);
      EXPECT_EQ(nullptr, h.pages_);
      EXPECT_EQ(nullptr, h.second_);
    }
    Leaf::fail_at = -1;
    EXPECT_EQ(records, mngr_.CountRecords());
    if (c.lost != kBytes) Store(sid, c.lost, kept);
    Holder again(env_.pool.get(), &mngr_, sid);
    ASSERT_TRUE(again.IsOk());
    EXPECT_EQ(1u, again.pages_->CountPages());
    EXPECT_EQ(kNumber, again.Field(kOffNumber));
    again.SetRemoved();
  }
}

// A header sid that names a record smaller than the header is damage: the
// header's fields would be read past the record's end.
TEST_F(StructurePartsTest, AHeaderSidToAShortRecordIsDamage) {
  const uint64_t small = mngr_.Alloc(8);
  ASSERT_NE(kNoSid, small);
  const uint32_t records = mngr_.CountRecords();
  LogCapture log;
  errno = 0;
  Holder h(env_.pool.get(), &mngr_, small);
  EXPECT_FALSE(h.IsOk());
  EXPECT_EQ(4, errno);
  EXPECT_TRUE(log.HasSevere());
  EXPECT_EQ(nullptr, h.first_);
  EXPECT_EQ(records, mngr_.CountRecords());
}

}  // namespace
}  // namespace kuvtest
