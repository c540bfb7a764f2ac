// The database header and the header area of a new file, byte by byte at
// their file offsets; header fields and header-area records corrupted on
// disk are refused at open without a crash.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/file.h"
#include "core/base/record.h"
#include "core/storage/buddy_mem.h"
#include "core/storage/segment.h"
#include "storage/db_env.h"
#include "storage/storage_env.h"

namespace kuvcore {
namespace {

using kuvtest::ReadBytes;
using kuvtest::TestDb;
using kuvtest::WriteBytes;

// A new database with one record in its dynamic heap, closed.
void MakeDatabase(const std::string& path) {
  TestDb db;
  ASSERT_TRUE(db.Open(path, true, 4, L"golden"));
  uint64_t sid = db.dynamic()->Alloc(40);
  ASSERT_NE(sid, kNoSid);
  db.header()->SetGraphRoot(sid);
}

TEST(DbHeaderTest, NewFileBytesAtTheirOffsets) {
  kuvtest::TempDir dir;
  std::string path = dir.File("golden.kuv");
  MakeDatabase(path);
  std::vector<uint8_t> f = ReadBytes(path);
  ASSERT_EQ(f.size(), 2u * 65536);  // the header extent and one heap extent
  const uint8_t* b = f.data();
  EXPECT_EQ(rec::LoadU32(b, 0), 9u);            // extent kind
  EXPECT_EQ(rec::LoadU32(b, 4), 0x0F0F0F0Fu);   // marker
  EXPECT_NE(rec::LoadU64(b, 8), 0u);            // write time
  EXPECT_NE(rec::LoadU64(b, 16), ~uint64_t{0});  // graph root set
  EXPECT_EQ(rec::LoadU64(b, 24), ~uint64_t{0});  // eraser root
  EXPECT_EQ(rec::LoadU32(b, 32), 0xB0C3000Au);  // magic
  EXPECT_EQ(rec::LoadU32(b, 40), 2u);           // extent count
  EXPECT_EQ(rec::LoadU32(b, 48), 0xFFFFFFFFu);  // top free extent
  EXPECT_EQ(rec::LoadU32(b, 56), 65536u);       // extent size
  EXPECT_EQ(b[64], sizeof(void*) == 8 ? 0x03 : 0x01);  // little-endian, word
  EXPECT_EQ(b[65], 0);                          // Linux
  const wchar_t* alias = L"golden";
  for (int i = 0; i < 7; ++i) EXPECT_EQ(rec::LoadU32(b, 72 + 4 * i), static_cast<uint32_t>(alias[i]));
  for (size_t off : {36, 44, 52, 60}) EXPECT_EQ(rec::LoadU32(b, off), 0u) << off;  // reserved
  EXPECT_EQ(rec::LoadU16(b, 66), 0u);
  // Header area: the heap's slot, its segment header, table and block.
  EXPECT_EQ(rec::LoadU64(b, 584 + 120), 1u);      // segment sid
  EXPECT_EQ(rec::LoadU64(b, 584), 12u);           // allocated words: one 40-byte block
  EXPECT_EQ(rec::LoadU64(b, 712), 2u);            // directory-table sid
  EXPECT_EQ(rec::LoadU64(b, 712 + 8), 1u);        // pages in use
  EXPECT_EQ(rec::LoadU64(b, 712 + 16), ~uint64_t{0});
  EXPECT_EQ(rec::LoadU64(b, 712 + 24), 0x0F0F0F0F00000003u);
  EXPECT_EQ(rec::LoadU32(b, 712 + 32), 1u);       // extent count
  EXPECT_EQ(rec::LoadU32(b, 712 + 40), 65520u);   // page size
  EXPECT_EQ(rec::LoadU64(b, 760), 3u);            // the one directory block
  EXPECT_EQ(rec::LoadU64(b, 768), 1u);            // the heap's first extent
  EXPECT_EQ(rec::LoadU32(b, 65536), 3u);          // which is a heap extent
}

TEST(DbHeaderTest, FlushWritesTheHeaderAfterTheOtherExtents) {
  kuvtest::TempDir dir;
  std::string path = dir.File("flush.kuv");
  TestDb db;
  ASSERT_TRUE(db.Open(path, true));
  uint64_t sid = db.dynamic()->Alloc(100);
  ASSERT_NE(sid, kNoSid);
  db.header()->SetGraphRoot(sid);
  db.Flush();
  // The file as flushed, opened while the database stays open.
  std::string copy = dir.File("copy.kuv");
  WriteBytes(copy, ReadBytes(path));
  TestDb other;
  ASSERT_TRUE(other.Open(copy, false));
  EXPECT_EQ(other.header()->GetGraphRoot(), sid);
  EXPECT_EQ(other.header()->GetNumExtents(), 2u);
  EXPECT_GE(other.dynamic()->GetHeap()->BlockBytes(sid), 100u);
  EXPECT_TRUE(other.dynamic()->GetHeap()->Check());
}

uint32_t StoredCount(const std::string& path) {
  std::vector<uint8_t> f = ReadBytes(path);
  return f.size() >= 44 ? rec::LoadU32(f.data(), 40) : 0;
}

off_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A flush that cannot write every extent (a full disk: a file size limit in
// a child process) reports false with code 28, keeps the extents dirty and
// leaves the header the file had, also at close; a later flush that
// succeeds writes everything, header last.
TEST(DbHeaderTest, FailedFlushLeavesTheLastMatchingHeader) {
  kuvtest::TempDir dir;
  const std::string path = dir.File("full.kuv");
  const uint64_t kType = MakeExtentType(kKindSequence);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes name the first step that went wrong.
    std::signal(SIGXFSZ, SIG_IGN);
    auto limit = [](off_t bytes) {
      struct rlimit r;
      getrlimit(RLIMIT_FSIZE, &r);
      r.rlim_cur = bytes < 0 ? r.rlim_max : static_cast<rlim_t>(bytes);
      return setrlimit(RLIMIT_FSIZE, &r) == 0;
    };
    auto grow = [&](Segment& seg, int pages) {
      for (int i = 0; i < pages; ++i) {
        Extent* e;
        uint64_t page;
        seg.Alloc(e, false, page);
        if (page == Segment::kNoPage) return false;
      }
      return true;
    };
    {
      TestDb db;
      if (!db.Open(path, true, 64)) _exit(10);
      Segment seg(db.dynamic(), kNoSid, db.pool(), 65520, kType);
      if (!seg.IsOk() || !grow(seg, 2)) _exit(11);
      db.header()->SetGraphRoot(seg.GetSid());
      if (!db.Flush()) _exit(12);
      const uint32_t count = StoredCount(path);
      const off_t size = FileSize(path);
      if (!limit(size) || !grow(seg, 3)) _exit(13);
      errno = 0;
      if (db.Flush() || errno != 28) _exit(14);
      if (StoredCount(path) != count || FileSize(path) != size) _exit(15);
      if (!limit(-1)) _exit(16);
      if (!db.Flush()) _exit(17);
      if (StoredCount(path) != count + 3 || FileSize(path) != size + 3 * 65536) _exit(18);
      // Closing after a failed flush: the header is not written either.
      if (!limit(FileSize(path)) || !grow(seg, 2)) _exit(19);
      if (db.Flush()) _exit(20);
      db.header()->Close();
      if (StoredCount(path) != count + 3 || FileSize(path) != size + 3 * 65536) _exit(21);
      _exit(0);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The header still matches the file: the extents it counts are all there.
  EXPECT_EQ(static_cast<off_t>(StoredCount(path)) * 65536, FileSize(path));
  kuvtest::LogCapture log;
  TestDb db;
  ASSERT_TRUE(db.Open(path, false));
  EXPECT_FALSE(log.log.Contains("|50|"));
}

// After DropWrites the database file gets no more writes: changes, dirty
// extents evicted through a pool of two frames, the header and the close
// leave it byte for byte as it was.
TEST(DbHeaderTest, DroppedWritesLeaveTheFileAsItWas) {
  kuvtest::TempDir dir;
  const std::string path = dir.File("drop.kuv");
  MakeDatabase(path);
  const std::vector<uint8_t> before = ReadBytes(path);
  {
    TestDb db;
    ASSERT_TRUE(db.Open(path, false, 2));
    db.cache()->DropWrites();
    EXPECT_TRUE(db.cache()->DropsWrites());
    Segment seg(db.dynamic(), kNoSid, db.pool(), 65520, MakeExtentType(kKindSequence));
    ASSERT_TRUE(seg.IsOk());
    for (int i = 0; i < 6; ++i) {
      Extent* e;
      uint64_t page;
      ASSERT_NE(seg.Alloc(e, true, page), nullptr);
      seg.Unpin(e);
    }
    db.header()->SetAlias(L"changed");
    EXPECT_TRUE(db.Flush());
    seg.StartDelete();
  }
  EXPECT_TRUE(ReadBytes(path) == before);
}

TEST(DbHeaderTest, AliasAndBuildPlatform) {
  kuvtest::TempDir dir;
  TestDb db;
  ASSERT_TRUE(db.Open(dir.File("a.kuv"), true));
  DbHeader* h = db.header();
  std::wstring a127(127, L'x');
  h->SetAlias(a127.c_str());
  EXPECT_EQ(std::wstring(h->GetAlias().c_str()), a127);
  std::wstring a200(200, L'y');
  h->SetAlias(a200.c_str());
  EXPECT_EQ(std::wstring(h->GetAlias().c_str()), a200.substr(0, 127));
  EXPECT_EQ(rec::LoadU32(h->GetRecord(), DbHeader::kOffAlias + 4 * 127), 0u);
  // A stored alias without its zero stops at 127 characters.
  for (int i = 0; i < 128; ++i) rec::StoreU32(h->GetRecord(), DbHeader::kOffAlias + 4 * i, 'z');
  EXPECT_EQ(h->GetAlias().Length(), 127u);

  h->SetBuildPlatform(1, 1, 2);
  h->SetBuildPlatform(1, 0, 7);
  uint8_t endian, word, os;
  h->GetBuildPlatform(endian, word, os);
  EXPECT_EQ(endian, 1);
  EXPECT_EQ(word, 0);
  EXPECT_EQ(os, 2);  // 7 left it as it was
}

TEST(DbHeaderTest, ReadNumExtentsOfAShortFile) {
  kuvtest::TempDir dir;
  std::string path = dir.File("short.kuv");
  WriteBytes(path, std::vector<uint8_t>(583, 0));
  String wpath;
  wpath.Set(path.c_str());
  File f(wpath);
  ASSERT_TRUE(f.CreateOrOpen(false, true, false));
  uint32_t magic = 1, n = 1;
  EXPECT_FALSE(DbHeader::ReadNumExtents(&f, magic, n));
  EXPECT_EQ(magic, 1u);
}

// Each case corrupts one stored field of a good file; the open fails with
// code 4 and nothing crashes.
TEST(DbHeaderTest, CorruptedFieldsAreRefusedAtOpen) {
  kuvtest::TempDir dir;
  std::string good = dir.File("good.kuv");
  MakeDatabase(good);
  std::vector<uint8_t> bytes = ReadBytes(good);
  struct Case {
    const char* what;
    size_t offset;
    uint64_t value;
    int width;
  } cases[] = {
      {"magic", 32, 0xB0C30008, 4},
      {"extent size", 56, 4096, 4},
      {"byte order", 64, 0x02, 1},
      {"heap segment sid", 584 + 120, 5, 8},
      {"directory table sid", 712, 7, 8},
      {"directory block sid", 760, 0, 8},
      {"heap extent count", 712 + 32, 9000, 4},
      {"heap page size", 712 + 40, 4368, 4},
      {"directory entry of 2^32", 768, uint64_t{1} << 32, 8},
      {"extent kind of the header", 0, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = bytes;
    if (c.width == 1) bad[c.offset] = static_cast<uint8_t>(c.value);
    else if (c.width == 4) rec::StoreU32(bad.data(), c.offset, static_cast<uint32_t>(c.value));
    else rec::StoreU64(bad.data(), c.offset, c.value);
    std::string path = dir.File("bad.kuv");
    WriteBytes(path, bad);
    kuvtest::LogCapture capture;
    TestDb db;
    errno = 0;
    EXPECT_FALSE(db.Open(path, false));
    EXPECT_EQ(errno, 4);
    EXPECT_TRUE(capture.HasSevere());
  }
  // A graph root that names no live heap block is refused when locked.
  std::vector<uint8_t> bad = bytes;
  rec::StoreU64(bad.data(), 16, rec::LoadU64(bad.data(), 16) + 2);
  std::string path = dir.File("root.kuv");
  WriteBytes(path, bad);
  TestDb db;
  ASSERT_TRUE(db.Open(path, false));
  Extent* e = nullptr;
  errno = 0;
  EXPECT_EQ(db.dynamic()->Lock(db.header()->GetGraphRoot(), e), nullptr);
  EXPECT_EQ(errno, 4);
}

}  // namespace
}  // namespace kuvcore
