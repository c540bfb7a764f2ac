// Sequences of 8-, 10- and 256-byte elements: growth by whole pages and the
// place of every element around the page boundaries, in-place writes,
// checked element numbers, statistics and reopening through one frame.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/index/sequence.h"
#include "core/storage/segment.h"
#include "storage/storage_env.h"

namespace kuvtest {
namespace {

using kuvcore::ByteRecord;
using kuvcore::Extent;
using kuvcore::Sequence;

// There is no general body: an element type without its own specialization fails to link instead
// of getting some default pattern.
template <class T>
T Make(uint64_t i);
template <>
unsigned long long Make<unsigned long long>(uint64_t i) {
  // The product wraps at 64 bits, and because the multiplier is odd, different i still give
  // different values.
  return i * 0x9E3779B97F4A7C15ull;
}
template <>
ByteRecord<10> Make<ByteRecord<10>>(uint64_t i) {
  ByteRecord<10> r;
  // The cast keeps the low eight bits: element 1 holds 7 to 16, and the pattern repeats every 256
  // elements.
  for (int j = 0; j < 10; ++j) r.bytes[j] = static_cast<uint8_t>(i * 7 + j);
  return r;
}
template <>
ByteRecord<256> Make<ByteRecord<256>>(uint64_t i) {
  ByteRecord<256> r;
  for (int j = 0; j < 256; ++j) r.bytes[j] = static_cast<uint8_t>(i * 13 + j);
  return r;
}
template <class T>
bool Same(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Carries the expected layout as literal numbers to hold against the sequence's own. With 65520
// bytes for elements in a page, 65520 / 10 gives 6552 and 65520 / 256 rounds down to 255.
template <class T, uint32_t Size, uint32_t PerPage>
struct Case {
  using Element = T;
  static constexpr uint32_t kSize = Size;
  static constexpr uint32_t kPerPage = PerPage;
};

template <class C>
class SequenceTest : public ::testing::Test {
 protected:
  using T = typename C::Element;
  using Seq = Sequence<T>;

  // The initializer of sid has run before this body, so the first Open passes kNoSid and creates;
  // later ones pass the saved sid.
  SequenceTest() : env(1), mngr(65516) { Open(); }
  void Open() {
    seq.reset(new Seq(env.pool.get(), &mngr, sid));
    ASSERT_TRUE(seq->IsOk());
    sid = seq->GetSid();
  }
  void Reopen() {
    // The sequence was built on the old pool, so it goes before the environment reopens; Open then
    // asks env for its pool again. mngr stays alive throughout.
    seq.reset();
    env.Reopen();
    Open();
  }
  // Page and byte offset of element i.
  void Place(uint64_t i, uint64_t& page, uint64_t& offset) {
    Extent* e = nullptr;
    uint8_t* p = seq->Pin(i, false, e);
    ASSERT_NE(p, nullptr);
    Extent* pe = nullptr;
    // Element numbers start at 1, pages at 0. Both pins fall on the same page, so one frame serves
    // them and the pointer difference is an offset within it.
    page = (i - 1) / C::kPerPage;
    uint8_t* base = static_cast<uint8_t*>(seq->GetSegment()->Pin(page, false, pe));
    offset = static_cast<uint64_t>(p - base);
    seq->GetSegment()->Unpin(pe);
    seq->Unpin(e);
  }

  // Members are destroyed in reverse order, so seq goes before the manager and the pool it was
  // given.
  PoolEnv env;
  MemMngr mngr;
  std::unique_ptr<Seq> seq;
  uint64_t sid = kuvcore::kNoSid;
};

using Cases = ::testing::Types<Case<unsigned long long, 8, 8190>, Case<ByteRecord<10>, 10, 6552>,
                               Case<ByteRecord<256>, 256, 255>>;
TYPED_TEST_SUITE(SequenceTest, Cases);

TYPED_TEST(SequenceTest, PagesAndPlaces) {
  using T = typename TestFixture::T;
  const uint32_t per = TypeParam::kPerPage;
  EXPECT_EQ(TestFixture::Seq::kElementsPerPage, per);
  EXPECT_EQ(this->seq->GetElementsPerPage(), per);
  EXPECT_EQ(this->seq->Count(), 0u);
  EXPECT_EQ(this->seq->GetCapacity(), 0u);
  EXPECT_EQ(this->seq->Allocated(), 0u);
  T first = Make<T>(1);
  ASSERT_EQ(this->seq->Append(&first), 1u);
  EXPECT_EQ(this->seq->GetCapacity(), per);
  EXPECT_EQ(this->seq->GetSegment()->CountPages(), 1u);
  for (uint64_t i = 2; i <= per; ++i) {
    T v = Make<T>(i);
    ASSERT_EQ(this->seq->Append(&v), i);
  }
  EXPECT_EQ(this->seq->GetSegment()->CountPages(), 1u);
  ASSERT_EQ(this->seq->Append(), per + 1u);  // no element: its user writes it
  EXPECT_EQ(this->seq->GetCapacity(), 2u * per);
  EXPECT_EQ(this->seq->GetSegment()->CountPages(), 2u);
  T last = Make<T>(per + 1);
  ASSERT_TRUE(this->seq->Write(per + 1, last));
  uint64_t page = 0, offset = 0;
  // With 8-byte elements, number 8190 ends page 0 at offset 8189 * 8 = 65512, and number 8191
  // opens page 1 at offset 0.
  this->Place(per, page, offset);
  EXPECT_EQ(page, 0u);
  EXPECT_EQ(offset, (per - 1) * uint64_t{TypeParam::kSize});
  this->Place(per + 1, page, offset);
  EXPECT_EQ(page, 1u);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(this->seq->Bytes(), (per + 1u) * uint64_t{TypeParam::kSize});
  EXPECT_EQ(this->seq->Allocated(), 2u * 65536);
  kuvcore::Structures st;
  this->seq->GetStructures(st);
  EXPECT_EQ(st.o.count, static_cast<int64_t>(per + 1));

  // In-place writes, then everything back after reopening through one frame.
  T changed = Make<T>(999999);
  // The new value must differ from the old one even in byte patterns that repeat every 256: 999999
  // leaves 63, while per / 2 leaves 204 or 127 for the two record types.
  ASSERT_TRUE(this->seq->Write(per / 2, changed));
  this->Reopen();
  ASSERT_EQ(this->seq->Count(), per + 1u);
  EXPECT_EQ(this->seq->GetCapacity(), 2u * per);
  for (uint64_t i = 1; i <= per + 1; ++i) {
    T got;
    ASSERT_TRUE(this->seq->Read(i, got));
    ASSERT_TRUE(Same(got, i == per / 2 ? changed : Make<T>(i))) << i;
  }
  // The next page is taken only after the second fills.
  for (uint64_t i = per + 2; i <= 2u * per; ++i) ASSERT_EQ(this->seq->Append(), i);
  // The last Append brought the count to exactly 2 * per, which the two pages still hold.
  EXPECT_EQ(this->seq->GetSegment()->CountPages(), 2u);
}

TYPED_TEST(SequenceTest, ElementNumbersAreCheckedAgainstTheCount) {
  using T = typename TestFixture::T;
  LogCapture capture;
  T v = Make<T>(5);
  for (int i = 0; i < 3; ++i) ASSERT_NE(this->seq->Append(&v), 0u);
  T got;
  // With three elements, 0 lies below the first number and 4 just past the last. kPerPage lies
  // inside the allocated page, so a check against capacity would let it through; the largest value
  // would expose arithmetic that wraps.
  for (uint64_t bad : {uint64_t{0}, uint64_t{4}, uint64_t{TypeParam::kPerPage}, ~uint64_t{0}}) {
    SCOPED_TRACE(bad);
    errno = 0;
    // Starting from a non-null value shows that a refused Pin clears the caller's pointer.
    Extent* e = reinterpret_cast<Extent*>(1);
    EXPECT_EQ(this->seq->Pin(bad, false, e), nullptr);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(errno, 4);
    EXPECT_FALSE(this->seq->Read(bad, got));
    EXPECT_FALSE(this->seq->Write(bad, v));
  }
  EXPECT_TRUE(capture.HasSevere());
  EXPECT_EQ(this->seq->Count(), 3u);
  EXPECT_TRUE(this->seq->Read(3, got));
}

TEST(SequenceFigures, EdgeRecords) {
  PoolEnv env(1);
  MemMngr mngr(65516);
  Sequence<ByteRecord<10>> seq(env.pool.get(), &mngr, kuvcore::kNoSid);
  ASSERT_TRUE(seq.IsOk());
  for (int i = 0; i < 3; ++i) seq.Append();
  // Bytes counts the elements, 3 * 10, while Allocated counts the whole page.
  EXPECT_EQ(seq.Bytes(), 30u);
  EXPECT_EQ(seq.Allocated(), 65536u);
}

// A header whose count exceeds its pages fails the reopening.
TEST(SequenceFigures, DamagedHeaderIsRefused) {
  LogCapture capture;
  PoolEnv env(1);
  MemMngr mngr(65516);
  uint64_t sid;
  {
    Sequence<unsigned long long> seq(env.pool.get(), &mngr, kuvcore::kNoSid);
    ASSERT_TRUE(seq.IsOk());
    seq.Append();
    sid = seq.GetSid();
  }
  Extent* lock = nullptr;
  uint8_t* slot = static_cast<uint8_t*>(mngr.Lock(sid, lock));
  // The count lies at offset 0. One page holds 8190 elements, so 9000 would need two, while the
  // single Append took only one.
  kuvcore::rec::StoreU64(slot, 0, 9000);
  mngr.Unlock(lock);
  errno = 0;
  Sequence<unsigned long long> seq(env.pool.get(), &mngr, sid);
  EXPECT_FALSE(seq.IsOk());
  EXPECT_EQ(errno, 4);
  EXPECT_TRUE(capture.HasSevere());
}

}  // namespace
}  // namespace kuvtest
