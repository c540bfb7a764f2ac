// File storage, its configuration and the two free-extent managers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/file.h"
#include "core/base/properties.h"
#include "core/base/record.h"
#include "core/storage/cache.h"
#include "core/storage/file_storage.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/storage_mngr.h"
#include "storage/fake_storage.h"

namespace kuvcore {
namespace {

using kuvtest::CaptureLog;
using kuvtest::TempDir;

// Runs FileStorage on real files: appending and reading back, refusals at Init, the extent count
// against the file length, and offsets past 4 GiB. FreeChainTest then adds a
// StorageMngrPersistent, whose chain starts at the top number kept in Observer and continues
// through the freed extents themselves. The last test sends extents through a one-frame pool into
// a file that a build of the other word width can read. Tests that check log lines must install
// their CaptureLog before building the storage, which keeps the consumer it finds then.
String Wide(const std::string& s) {
  String out;
  for (char c : s) {
    // Going through unsigned char keeps a byte such as 0xC3 at 0xC3 where char is signed, instead
    // of turning it negative.
    wchar_t w[2] = {static_cast<wchar_t>(static_cast<unsigned char>(c)), 0};
    out.Append(w);
  }
  return out;
}

// The header's side of the free chain: count and top free extent.
struct Observer : StorageObserver {
  void UpdateNumExtents(uint32_t n) override { count = n; }
  uint32_t GetTopFreeExtent() const override { return top; }
  void SetTopFreeExtent(uint32_t n) override { top = n; }
  uint32_t count = 0;
  // Starts as an empty chain. Zero would not do, because the chain tests treat extent zero as
  // damage.
  uint32_t top = kNoFreeExtent;
};

std::vector<uint8_t> Filled(uint8_t fill) { return std::vector<uint8_t>(kExtentBytes, fill); }

// Reads with pread, past FileStorage, so a test sees what is really at an offset. A short read
// shortens the result and a failed open or read empties it, which the caller notices as a wrong
// size.
std::vector<uint8_t> ReadRaw(const std::string& path, uint64_t offset, size_t n) {
  std::vector<uint8_t> out(n);
  int fd = ::open(path.c_str(), O_RDONLY);
  ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(offset));
  ::close(fd);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}

TEST(StorageConfigTest, PrintAndLoad) {
  StorageConfig c;
  std::ostringstream out;
  c.Print(out);
  EXPECT_EQ(out.str(), "kuv.storage.extentsize=64KB kuv.storage.allocationsize=10extents");

  Properties props;
  props.Set(L"kuv.storage.allocationsize", L"25");
  props.Set(L"kuv.storage.extentsize", L"-3");  // negative: the current value stays
  c.Load(props);
  EXPECT_EQ(c.GetAllocationSize(), 25u);
  EXPECT_EQ(c.GetExtentSize(), 64u);
  StorageConfig copy(c);
  EXPECT_EQ(copy.GetAllocationSize(), 25u);
}

class FileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.File("db"); }
  // A failed Init is reported but the object is still returned; tests that expect a refusal build
  // their own FileStorage instead.
  std::unique_ptr<FileStorage> Open(bool create, bool readOnly = false, uint32_t count = 0) {
    auto s = std::make_unique<FileStorage>(StorageConfig(), Wide(path_), create, readOnly, count);
    EXPECT_TRUE(s->Init());
    return s;
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(FileStorageTest, AppendsOneExtentPerAllocAndRoundTrips) {
  auto s = Open(true);
  Observer obs;
  s->SetExternalObserver(&obs);
  for (uint32_t i = 0; i < 3; ++i) {
    // A preset that no pass expects, so an Alloc that leaves n alone is noticed.
    uint32_t n = 99;
    ASSERT_TRUE(s->Alloc(nullptr, n));
    EXPECT_EQ(n, i);
    EXPECT_EQ(obs.count, i + 1);
    std::vector<uint8_t> b = Filled(static_cast<uint8_t>(0x10 + i));
    // Extent 1 goes through Flush, 0 and 2 through a dirty Unlock; both ways must put the bytes at
    // the extent's own place.
    ASSERT_TRUE(i == 1 ? s->Flush(b.data(), n) : s->Unlock(b.data(), n, true));
  }
  // A clean unlock writes nothing.
  std::vector<uint8_t> z = Filled(0xEE);
  // The 0xEE bytes must not reach the file: the reopened storage below still expects 0x12 in
  // extent 2.
  EXPECT_TRUE(s->Unlock(z.data(), 2, false));
  s.reset();

  auto r = Open(false, true, 3);
  for (uint32_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> b(kExtentBytes);
    ASSERT_TRUE(r->Lock(b.data(), i, false));
    EXPECT_EQ(b, Filled(static_cast<uint8_t>(0x10 + i))) << i;
  }
}

TEST_F(FileStorageTest, ReadBeyondEndFailsButNewExtentNeedsNoRead) {
  CaptureLog log;
  LogMngr::Set(Storage::LOGGER_NAME, &log);
  auto s = Open(true);
  std::vector<uint8_t> b = Filled(0x5A);
  // The file is empty, so this succeeds only because isNew skips the read.
  EXPECT_TRUE(s->Lock(b.data(), 1000, true));
  EXPECT_EQ(b, Filled(0x5A));  // untouched
  // Cleared so that the 21 checked below comes from this read.
  errno = 0;
  EXPECT_FALSE(s->Lock(b.data(), 0, false));
  EXPECT_EQ(errno, 21);
  EXPECT_TRUE(log.Contains("Storage|60|Error reading an extent from the file \"" + path_ + "\"."));
  // The storage goes before the consumer it was built with.
  s.reset();
  LogMngr::Clear();
}

TEST_F(FileStorageTest, LockedFileIsRefusedAndKeepsItsBytes) {
  {
    auto s = Open(true);
    std::vector<uint8_t> b = Filled(0x77);
    ASSERT_TRUE(s->Flush(b.data(), 0));
  }
  File holder(Wide(path_));
  ASSERT_TRUE(holder.CreateOrOpen(false, false, true));
  // Create mode is tried too: a refusal that came only after emptying the file would show in the
  // byte check after the loop.
  for (bool create : {false, true}) {
    FileStorage s(StorageConfig(), Wide(path_), create, false, 1);
    EXPECT_FALSE(s.Init()) << create;
    EXPECT_FALSE(s.IsOpen());
  }
  EXPECT_EQ(ReadRaw(path_, 0, kExtentBytes), Filled(0x77));
}

TEST_F(FileStorageTest, OtherExtentSizeIsRefused) {
  StorageConfig c;
  // The default is 64 KB; the setter accepts 32, and it is Init that refuses it.
  c.SetExtentSize(32);
  FileStorage s(c, Wide(path_), true, false, 0);
  EXPECT_FALSE(s.Init());
}

TEST_F(FileStorageTest, NeverHandsOutTheChainEndOrWrapsToZero) {
  // Starts three below 0xFFFFFFFF, two usable steps from the chain end. The first Alloc gives
  // 0xFFFFFFFD and moves the count to 0xFFFFFFFE; the next must fail and leave that count alone.
  auto s = Open(true, false, 0xFFFFFFFD);
  uint32_t n = 0;
  ASSERT_TRUE(s->Alloc(nullptr, n));
  EXPECT_EQ(n, 0xFFFFFFFDu);
  errno = 0;
  EXPECT_FALSE(s->Alloc(nullptr, n));
  EXPECT_NE(errno, 0);
  EXPECT_EQ(s->GetNumExtents(), 0xFFFFFFFEu);
}

// The count an existing file is opened with is held against its length:
// extents the file holds are never handed out again, and a count too far
// past the end to have ever been written is refused instead of growing the
// file to it.
TEST_F(FileStorageTest, ExtentCountIsHeldAgainstTheFileLength) {
  {
    auto s = Open(true);
    std::vector<uint8_t> b = Filled(1);
    // Writing only extent 4 still makes the file five extents long; the four before it are a gap
    // that reads as zeros.
    ASSERT_TRUE(s->Flush(b.data(), 4));  // five extents, the last written
  }
  struct Case {
    uint32_t count;
    bool opens;
    uint32_t used;         // the count the storage goes on from
    const char* logged;    // level and start of the line, or null
  } cases[] = {
      {5, true, 5, nullptr},
      {3, true, 5, "Storage|50|The file \""},                  // lowered: the larger figure
      {0, true, 5, "Storage|50|The file \""},
      {8, true, 8, "Storage|50|The header of the file \""},    // allocated, never written
      {0x0FFFFFF0, false, 0, "Storage|60|The header of the file \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    CaptureLog log;
    LogMngr::Set(Storage::LOGGER_NAME, &log);
    errno = 0;
    // A count of 3 is raised to the 5 extents in the file, so the next Alloc gives 5, not 3. A
    // count of 8 stands, and the next is 8. 0x0FFFFFF0 extents would be nearly 16 TiB and are
    // refused with code 4.
    FileStorage s(StorageConfig(), Wide(path_), false, false, c.count);
    EXPECT_EQ(s.Init(), c.opens);
    if (c.opens) {
      EXPECT_EQ(s.GetNumExtents(), c.used);
      uint32_t n = 0;
      ASSERT_TRUE(s.Alloc(nullptr, n));
      EXPECT_EQ(n, c.used);
    } else {
      EXPECT_EQ(errno, 4);
    }
    EXPECT_EQ(c.logged != nullptr, log.lines.size() == 1);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged));
    }
    LogMngr::Clear();
  }
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  // The successful cases each allocated an extent, yet the length is unchanged: Alloc reserves a
  // number, and the file grows when the extent is written.
  EXPECT_EQ(st.st_size, 5 * kExtentBytes);
  EXPECT_GE(FileStorage::MaxExtentsPastEnd(), FileStorage::kMinExtentsPastEnd);
}

// Offsets are 64-bit on every build: extent 65536 starts at byte 2^32.
TEST_F(FileStorageTest, ExtentBeyondFourGiBLandsAtItsOffset) {
  auto s = Open(true);
  std::vector<uint8_t> b = Filled(0);
  rec::StoreU32(b.data(), 0, 0xC0FFEE01);
  // 65536 times 65536 is 2^32, which a 32-bit offset would wrap to 0, the place of extent 0.
  ASSERT_TRUE(s->Flush(b.data(), 65536));
  std::vector<uint8_t> back(kExtentBytes);
  ASSERT_TRUE(s->Lock(back.data(), 65536, false));
  EXPECT_EQ(back, b);
  s.reset();
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), (uint64_t{1} << 32) + kExtentBytes);
  // Lock and Flush would agree even if both used the same wrong offset, so the marker is also read
  // at its absolute position.
  std::vector<uint8_t> raw = ReadRaw(path_, uint64_t{1} << 32, 4);
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_EQ(rec::LoadU32(raw.data(), 0), 0xC0FFEE01u);
}

class FreeChainTest : public FileStorageTest {
 protected:
  void SetUp() override {
    // Sets path_, which Open needs.
    FileStorageTest::SetUp();
    storage_ = Open(true);
    mngr_ = std::make_unique<StorageMngrPersistent>(&obs_, storage_.get());
    ASSERT_TRUE(mngr_->IsOk());
    // Both links are set before the first Append, so obs_.count follows every allocation and
    // Release has a manager to go to.
    storage_->SetExternalObserver(&obs_);
    storage_->SetExternalHolesManager(mngr_.get());
    // Extents 0 to 9 each hold their own number in every byte, so none of them looks freed.
    for (uint32_t i = 0; i < 10; ++i) Append(static_cast<uint8_t>(i));
  }
  void Append(uint8_t fill) {
    uint32_t n;
    ASSERT_TRUE(storage_->Alloc(nullptr, n));
    std::vector<uint8_t> b = Filled(fill);
    ASSERT_TRUE(storage_->Flush(b.data(), n));
  }
  uint32_t Next() {
    uint32_t n = 12345;
    EXPECT_TRUE(storage_->Alloc(nullptr, n));
    return n;
  }
  std::vector<uint8_t> Raw(uint32_t n) {
    std::vector<uint8_t> b(kExtentBytes);
    EXPECT_TRUE(storage_->Lock(b.data(), n, false));
    return b;
  }
  // Declared first and therefore destroyed last, since the storage and the manager both keep its
  // address.
  Observer obs_;
  std::unique_ptr<FileStorage> storage_;
  std::unique_ptr<StorageMngrPersistent> mngr_;
};

TEST_F(FreeChainTest, LastFreedFirstReusedThenAppend) {
  storage_->Release(5);
  // The chain is now 7, then 5, then the end: each freed extent stores the former top at byte 16.
  storage_->Release(7);
  EXPECT_EQ(obs_.top, 7u);
  std::vector<uint8_t> f5 = Raw(5), f7 = Raw(7);
  EXPECT_EQ(rec::LoadU32(f5.data(), 0), 0xFFFFFFFFu);
  EXPECT_EQ(rec::LoadU32(f5.data(), 4), 0x0F0F0F0Fu);
  EXPECT_EQ(rec::LoadU32(f5.data(), 16), 0xFFFFFFFFu);  // first freed ends the chain
  EXPECT_EQ(rec::LoadU32(f7.data(), 16), 5u);

  EXPECT_EQ(Next(), 7u);
  EXPECT_EQ(obs_.top, 5u);
  EXPECT_EQ(Next(), 5u);
  EXPECT_EQ(obs_.top, kNoFreeExtent);
  // Two extents were reused without growing the file; only the empty chain makes the next Alloc
  // append number 10.
  EXPECT_EQ(obs_.count, 10u);
  EXPECT_EQ(Next(), 10u);
  EXPECT_EQ(obs_.count, 11u);
}

// A chain read from a damaged file is cut and the file grows instead.
TEST_F(FreeChainTest, DamagedChainIsCutAndAllocationAppends) {
  struct Case {
    const char* name;
    uint32_t top;
  };
  for (Case c : {Case{"extent zero", 0}, Case{"beyond the file", 500},
                 Case{"not freed", 3} /* extent 3 holds data */}) {
    CaptureLog log;
    LogMngr::Set(Storage::LOGGER_NAME, &log);
    // The storage keeps the consumer it was built with: rebuild it.
    uint32_t count = storage_->GetNumExtents();
    // The old storage must close before the same file is opened again; the manager is then rebuilt
    // because it holds the old storage's address.
    storage_.reset();
    storage_ = Open(false, false, count);
    mngr_ = std::make_unique<StorageMngrPersistent>(&obs_, storage_.get());
    storage_->SetExternalObserver(&obs_);
    storage_->SetExternalHolesManager(mngr_.get());
    // Stands in for a damaged header: zero and 500 are no valid links, and extent 3 lacks the
    // freed mark.
    obs_.top = c.top;
    uint32_t n = Next();
    EXPECT_EQ(n, count) << c.name;
    EXPECT_EQ(obs_.top, kNoFreeExtent) << c.name;
    EXPECT_TRUE(log.Contains("Storage|60|Damaged chain of free extents")) << c.name;
    std::vector<uint8_t> b = Filled(0xAB);
    // Writing the appended extent keeps the file as long as the count, so the second round opens
    // with 11 extents and a matching length.
    ASSERT_TRUE(storage_->Flush(b.data(), n));
    LogMngr::Clear();
  }
}

TEST_F(FreeChainTest, ChainLoopingBackToAReusedExtentIsCut) {
  storage_->Release(4);
  EXPECT_EQ(Next(), 4u);  // extent 4 is in use again, its bytes still say freed
  obs_.top = 4;          // a damaged header pointing back at it
  // Trusting the mark alone would hand extent 4 out twice; the manager cuts the chain and the file
  // grows to number 10.
  EXPECT_EQ(Next(), 10u);
  // Freed again, it may be reused again.
  storage_->Release(4);
  EXPECT_EQ(Next(), 4u);
}

TEST(StorageMngrTemporaryTest, NewestFreedFirst) {
  kuvtest::FakeStorage s;
  StorageMngrTemporary holes;
  s.SetExternalHolesManager(&holes);
  uint32_t a, b, c;
  s.Alloc(nullptr, a);
  s.Alloc(nullptr, b);
  s.Release(a);
  s.Release(b);
  ASSERT_TRUE(s.Alloc(nullptr, c));
  EXPECT_EQ(c, b);
  ASSERT_TRUE(s.Alloc(nullptr, c));
  EXPECT_EQ(c, a);
  // Both reuses came from the holes manager, which FakeStorage asks before it raises the count;
  // with no holes left, the next number is 2.
  EXPECT_EQ(s.GetNumExtents(), 2u);
  ASSERT_TRUE(s.Alloc(nullptr, c));
  EXPECT_EQ(c, 2u);
}

// A file written through a pool by one build is read back by the other.
TEST(CrossBuildTest, PoolWrittenFileReadsBackOnTheOtherWidth) {
  const std::string cross = kuvtest::CrossDir();
  if (cross.empty()) GTEST_SKIP() << "KUV_CROSS_DIR not set";
  auto run = [](const std::string& path, bool create) {
    // The writing run starts with no extents; the reading run opens read-only with the three
    // written before.
    FileStorage storage(StorageConfig(), Wide(path), create, !create, create ? 0 : 3);
    EXPECT_TRUE(storage.Init());
    CacheConfig cfg;
    cfg.SetPoolPersistentMinSize(1);
    cfg.SetPoolPersistentMaxSize(1);  // every pin evicts
    Cache cache(&storage, &storage, cfg, uint64_t{1} << 32);
    std::unique_ptr<PoolPersistent> pool(cache.CreatePersistentPool());
    // Declared after the pool, so it is destroyed first, while its destructor can still call the
    // pool.
    kuvtest::HandleSegment seg(pool.get(), kKindSequence);
    for (uint32_t i = 0; i < 3; ++i) {
      Extent* e = seg.NewHandle();
      // When reading, the handle must be told which extent it stands for; when writing, it gets
      // its number on the way, and the check below expects i.
      if (!create) e->SetNumber(i);
      uint8_t* f = seg.PinHandle(e, create);
      ASSERT_NE(f, nullptr) << path;
      // The bytes of the value differ from one another, so a changed byte order shows, and the
      // factor tells extents apart: extent 1 holds 0x020406080A0C0E10.
      if (create) rec::StoreU64(f, kExtentHeaderBytes, 0x0102030405060708ull * (i + 1));
      else EXPECT_EQ(rec::LoadU64(f, kExtentHeaderBytes), 0x0102030405060708ull * (i + 1));
      EXPECT_EQ(e->GetNumber(), i);
      // The pool has a single frame, so the next pin needs this one given up.
      pool->Unpin(e);
    }
  };
  const std::string mine = cross + "/" + kuvtest::BuildBits();
  ::mkdir(cross.c_str(), 0755);
  ::mkdir(mine.c_str(), 0755);
  run(mine + "/pool_extents.db", true);
  run(mine + "/pool_extents.db", false);
  const std::string other =
      cross + "/" + (std::string(kuvtest::BuildBits()) == "32" ? "64" : "32") + "/pool_extents.db";
  // The other build's file is there only if that build has already run with the same directory;
  // otherwise only this build's own file is checked.
  if (::access(other.c_str(), R_OK) == 0) run(other, false);
}

}  // namespace
}  // namespace kuvcore
