// Databases: the header a new database gets, the files that are refused at
// open (with the file left as it was), the upgrade of the previous format,
// flushing, read-only opens, the temporary file and files of the other
// pointer width.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "common/test_util.h"
#include "core/base/record.h"
#include "core/graph/db_graph_impl.h"
#include "core/graph/graph.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv.h"
#include "core/graph/session.h"
#include "core/storage/cache.h"
#include "core/storage/db_header.h"
#include "core/storage/structure_mngr.h"
#include "core/storage/structure_mngr_dynamic.h"
#include "graph/graph_env.h"

namespace kuvcore {
namespace {

using kuvtest::Exists;
using kuvtest::ReadBytes;
using kuvtest::Wide;
using kuvtest::WriteBytes;

// File offsets of header fields (the record starts at byte 16).
constexpr size_t kMagicAt = 32, kExtentsAt = 40, kExtentSizeAt = 56, kFlagsAt = 64, kOsAt = 65,
                 kAliasAt = 72;

// Stops at the first zero unit, or after 128 units when none is zero. Each four-byte unit is
// narrowed to a char, so the result is meaningful for ASCII aliases like the ones used here. The
// last possible load is at 72 + 4 * 127 = 580, so the caller must pass at least 584 bytes.
std::string AliasOf(const std::vector<uint8_t>& file) {
  std::string s;
  for (size_t i = 0; i < 128; ++i) {
    uint32_t c = rec::LoadU32(file.data(), kAliasAt + 4 * i);
    if (c == 0) break;
    s.push_back(static_cast<char>(c));
  }
  return s;
}

// A closed database at path, made through an engine.
void MakeDatabase(const std::string& path, const wchar_t* alias = L"good") {
  // The pool is deleted before kuv leaves scope, so the engine outlives it and callers can go on
  // to read, patch or lock a closed file. A failed ASSERT here returns from this helper and not
  // from the calling test.
  KUV kuv(kuvtest::SmallConfig());
  GraphPool* db = kuv.Create(Wide(path), alias);
  ASSERT_NE(db, nullptr);
  delete db;
}

TEST(GraphPoolTest, NewDatabaseHeader) {
  kuvtest::TempDir dir;
  // The dot sits in the directory name on purpose, because the file name has none. Cutting the
  // path at its last dot leaves a path ending in "/rel1", and the part after the last slash is
  // then "rel1".
  ASSERT_EQ(mkdir(dir.File("rel1.2").c_str(), 0700), 0);
  std::string path = dir.File("rel1.2/graph");
  MakeDatabase(path, nullptr);
  std::vector<uint8_t> f = ReadBytes(path);
  // This is an ASSERT because the header loads below index straight into the vector and would run
  // off the end of a shorter file.
  ASSERT_GE(f.size(), size_t{65536});
  EXPECT_EQ(rec::LoadU32(f.data(), kMagicAt), 0xB0C3000Au);
  EXPECT_EQ(rec::LoadU32(f.data(), kExtentSizeAt), 65536u);
  EXPECT_GE(rec::LoadU32(f.data(), kExtentsAt), 1u);
  // The flag byte depends on the build that runs the test: 0x01 | 0x02 = 0x03 with 8-byte pointers
  // and 0x01 with 4-byte ones.
  uint8_t word64 = sizeof(void*) == 8 ? 0x02 : 0x00;
  EXPECT_EQ(f[kFlagsAt], 0x01 | word64);  // little-endian, this build's word
  EXPECT_EQ(f[kOsAt], 0);                  // Linux
  EXPECT_EQ(AliasOf(f), "rel1");           // cut at the last "." first
  EXPECT_FALSE(Exists(path + ".tmp"));

  // An alias longer than the field keeps its first 127 characters.
  std::string longPath = dir.File("long.kuv");
  std::wstring longAlias(200, L'x');
  // Index 126 is the last of the 127 characters kept, so a distinct letter there shows that the
  // cut falls neither one too early nor one too late. The unit after it, at offset 72 + 508, must
  // be the zero terminator.
  longAlias[126] = L'y';
  MakeDatabase(longPath, longAlias.c_str());
  std::vector<uint8_t> g = ReadBytes(longPath);
  EXPECT_EQ(AliasOf(g), std::string(126, 'x') + "y");
  EXPECT_EQ(rec::LoadU32(g.data(), kAliasAt + 4 * 127), 0u);
  KUV kuv(kuvtest::SmallConfig());
  GraphPool* db = kuv.Open(Wide(longPath), true);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(std::wstring(db->GetHeader()->GetAlias().c_str()), longAlias.substr(0, 127));
  delete db;
}

TEST(GraphPoolTest, AliasDerivedFromThePath) {
  struct {
    const wchar_t* path;
    const wchar_t* alias;
  } cases[] = {
      {L"/data/graphs/social.db", L"social"}, {L"/data/rel1.2/graph", L"rel1"},
      {L"plain", L"plain"},                   {L"dir/.hidden", L""},
      {L"a.b.c", L"a.b"},                     {L"/ends/with/", L""},
  };
  // The cut at the last dot comes before the cut at the last slash. So "dir/.hidden" becomes
  // "dir/" and then an empty alias, while "a.b.c" loses just its last part and gives "a.b".
  for (auto& c : cases) {
    EXPECT_EQ(std::wstring(DatabaseStorage::DeriveAlias(String(c.path)).c_str()), c.alias)
        << c.path;
  }
}

// A child process that holds the file's lock until the parent lets it go.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    // The child reports through ready_ and waits on release_. If a pipe can't be made, pid_ stays
    // -1 and locked_ stays false, so the caller's ASSERT on locked() stops the test and the
    // destructor has nothing to reap.
    if (pipe(ready_) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), O_RDWR);
      // flock without LOCK_NB waits for another holder to let go, so 'n' means that the open or
      // the lock call failed, not that the file was busy.
      char c = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      // _exit leaves at once, without running the exit handlers or flushing the stdio buffers that
      // the child inherited from the test process.
      if (write(ready_[1], &c, 1) != 1) _exit(1);
      if (read(release_[0], &c, 1) < 0) _exit(1);
      _exit(0);
    }
    char c = 0;
    // The read blocks until the child has tried the lock, so once the constructor returns true
    // from locked() the lock is already held and no sleep is needed.
    locked_ = read(ready_[0], &c, 1) == 1 && c == 'y';
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    char c = 'x';
    // One byte wakes the child, which then exits. If the byte can't be sent the child is killed
    // instead, because the waitpid below would otherwise block for good.
    if (write(release_[1], &c, 1) != 1) kill(pid_, SIGKILL);
    int status;
    // Waiting for the child's end matters, since its lock goes when the process closes its
    // descriptor. After this the file is free again.
    waitpid(pid_, &status, 0);
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) close(fd);
  }
  bool locked() const { return locked_; }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST(GraphPoolTest, RefusedFilesStayAsTheyWere) {
  kuvtest::TempDir dir;
  std::string good = dir.File("good.kuv");
  MakeDatabase(good);
  // Each case starts from a fresh copy of these bytes with one thing changed, so a refusal can be
  // put down to that change alone.
  const std::vector<uint8_t> bytes = ReadBytes(good);
  std::string path = dir.File("bad.kuv");
  struct Case {
    const char* what;
    size_t offset;  // field to change; 0 with width 0: no change
    uint32_t value;
    int width;       // 1 or 4 bytes; -1 truncates to value bytes
    bool readOnly;
    unsigned code;
    std::string message;
  } cases[] = {
      {"short", 0, 583, -1, false, 4, "Error reading the database file."},
      {"other magic", kMagicAt, 0xB0C30008, 4, false, 4, "Incorrect database file format."},
      {"extent size", kExtentSizeAt, 4096, 4, false, 4,
       "No matching extent size: expected=65536bytes found=4096bytes"},
      {"byte order", kFlagsAt, 0x02, 1, false, 4,
       "Database endiannes (big-endian) does not match platform endianness (little-endian"},
      {"count 0", kExtentsAt, 0, 4, false, 4, "Incorrect database file format."},
      {"format 9 read-only", kMagicAt, 0xB0C30009, 4, true, 4,
       "The database file format needs to be upgraded but it can't be done in read-only mode."},
      {"locked by a child", 0, 0, 0, false, 3, "Error opening the file \"" + path + "\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = bytes;
    // The short case keeps 583 bytes. The alias field ends at 72 + 128 * 4 = 584, so the file is
    // one byte too small to hold it. Width 0 matches none of these lines and leaves the copy as it
    // was.
    if (c.width == -1) bad.resize(c.value);
    if (c.width == 1) bad[c.offset] = static_cast<uint8_t>(c.value);
    if (c.width == 4) rec::StoreU32(bad.data(), c.offset, c.value);
    WriteBytes(path, bad);
    // Declared inside the loop and before the engine, so the lock is held through the whole
    // attempt and dropped at the end of this round. Code 3 marks the one row that needs it.
    std::unique_ptr<LockHolder> holder;
    if (c.code == 3) {
      holder.reset(new LockHolder(path));
      ASSERT_TRUE(holder->locked());
    }
    kuvtest::ScopedLog scoped;
    KUV kuv(kuvtest::SmallConfig());
    // A leftover errno from an earlier case could match the expected code, so it is cleared just
    // before the call.
    errno = 0;
    EXPECT_EQ(kuv.Open(Wide(path), c.readOnly), nullptr);
    EXPECT_EQ(errno, static_cast<int>(c.code));
    std::vector<std::string> severe = scoped.log.At(LogLevel::kSevere);
    ASSERT_FALSE(severe.empty());
    // The last line is compared because lower layers may log their own SEVERE lines first. The
    // ASSERT above keeps back() from being called on an empty vector.
    EXPECT_EQ(severe.back(), c.message);
    // The file can be read back even while the child holds it, because flock is advisory and
    // doesn't stop plain reads.
    EXPECT_EQ(ReadBytes(path), bad);
    EXPECT_FALSE(Exists(path + ".tmp"));
    EXPECT_EQ(kuv.CountGraphPools(), 0u);
  }
  KUV kuv(kuvtest::SmallConfig());
  errno = 0;
  // Opening a path that doesn't exist must fail without leaving a new file behind.
  EXPECT_EQ(kuv.Open(Wide(dir.File("missing.kuv")), false), nullptr);
  EXPECT_EQ(errno, 3);
  EXPECT_FALSE(Exists(dir.File("missing.kuv")));
}

TEST(GraphPoolTest, CreateOverALockedFileLeavesItUntouched) {
  kuvtest::TempDir dir;
  std::string path = dir.File("held.kuv");
  MakeDatabase(path);
  const std::vector<uint8_t> bytes = ReadBytes(path);
  LockHolder holder(path);
  ASSERT_TRUE(holder.locked());
  kuvtest::ScopedLog scoped;
  KUV kuv(kuvtest::SmallConfig());
  errno = 0;
  // Create would normally start the file afresh, so the lock has to be won before anything in the
  // file is changed. The byte comparison below would show a truncation done too early.
  EXPECT_EQ(kuv.Create(Wide(path), nullptr), nullptr);
  EXPECT_EQ(errno, 3);
  EXPECT_TRUE(scoped.log.Has("GraphPool|60|Error creating the file \"" + path + "\"."));
  EXPECT_EQ(ReadBytes(path), bytes);
}

TEST(GraphPoolTest, PreviousFormatIsUpgradedOnAWritableOpen) {
  kuvtest::TempDir dir;
  std::string path = dir.File("old.kuv");
  MakeDatabase(path);
  std::vector<uint8_t> bytes = ReadBytes(path);
  // The older file is made from a current one by changing the magic alone, so the body already has
  // the current layout and the test covers the recognition, the two warnings and the rewritten
  // magic.
  rec::StoreU32(bytes.data(), kMagicAt, 0xB0C30009);
  WriteBytes(path, bytes);
  {
    kuvtest::ScopedLog scoped;
    KUV kuv(kuvtest::SmallConfig());
    GraphPool* db = kuv.Open(Wide(path), false);
    ASSERT_NE(db, nullptr);
    uint32_t format = 0;
    // By the time Open returns the upgrade must be over, not left pending for a later flush.
    EXPECT_FALSE(db->GetStorage().GetDynamicMngr()->IsUpgrading(format));
    delete db;
    std::vector<std::string> w = scoped.log.At(LogLevel::kWarning);
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[0], "Upgrading the database file format.");
    EXPECT_EQ(w[1], "Database file format upgraded.");
  }
  // The inner block has closed both the pool and the engine, so this reads what reached the disk.
  // The second open then has to find the new magic and stay quiet about upgrading.
  EXPECT_EQ(rec::LoadU32(ReadBytes(path).data(), kMagicAt), 0xB0C3000Au);
  kuvtest::ScopedLog scoped;
  KUV kuv(kuvtest::SmallConfig());
  GraphPool* db = kuv.Open(Wide(path), false);
  ASSERT_NE(db, nullptr);
  delete db;
  EXPECT_FALSE(scoped.log.Has("Upgrading"));
}

// Wraps the graph of the last opening step: dirties a persistent record of
// its own first, then fails or builds the real graph as told.
class StandInBuilder : public GraphPool::GraphBuilder {
 public:
  explicit StandInBuilder(bool fail) : fail_(fail) {}
  DbGraphImpl* Build(Cache* cache, StructureMngr* mngr, uint64_t& rootSid, Pool* pool) override {
    // The record is written and marked dirty before the choice between failing and building, so
    // both paths leave a changed extent in the cache. The difference between them is whether the
    // pool may let it reach the file.
    uint64_t sid = mngr->Alloc(64);
    Extent* h = nullptr;
    uint8_t* r = sid == kNoSid ? nullptr : static_cast<uint8_t*>(mngr->Lock(sid, h));
    if (r == nullptr) return nullptr;
    // Both texts are 11 characters long, so 12 bytes copy either of them with its terminator.
    std::memcpy(r, fail_ ? "NOT WRITTEN" : "GRAPH ROOT!", 12);
    mngr->MarkDirty(h);
    mngr->Unlock(h);
    if (fail_) {
      errno = 29;
      return nullptr;
    }
    DbGraphImpl* graph = new DbGraphImpl(cache, mngr, rootSid, pool);
    // rootSid goes in as the root to load and comes back as the root the graph really uses, so it
    // must be updated before returning.
    rootSid = graph->GetRootSid();
    return graph;
  }

 private:
  bool fail_;
};

bool Contains(const std::vector<uint8_t>& file, const char* text) {
  size_t n = std::strlen(text);
  // Written as i + n <= size so that a text longer than the file gives false. Subtracting n from
  // the unsigned size would wrap round.
  for (size_t i = 0; i + n <= file.size(); ++i)
    if (std::memcmp(file.data() + i, text, n) == 0) return true;
  return false;
}

TEST(GraphPoolTest, FailedLastOpeningStepWritesNothing) {
  kuvtest::TempDir dir;
  std::string path = dir.File("g.kuv");
  KUVConfig config = kuvtest::SmallConfig();
  {
    // The pool is given a bare pointer to the builder, so the builder is declared first and
    // destroyed last.
    StandInBuilder builder(false);
    GraphPool db(nullptr, config);
    db.SetGraphBuilder(&builder);
    ASSERT_TRUE(db.Create(Wide(path), L"g"));
    ASSERT_NE(db.GetGraph(), nullptr);
  }
  const std::vector<uint8_t> bytes = ReadBytes(path);
  ASSERT_TRUE(Contains(bytes, "GRAPH ROOT!"));
  {
    StandInBuilder builder(true);
    GraphPool db(nullptr, config);
    db.SetGraphBuilder(&builder);
    errno = 0;
    EXPECT_FALSE(db.Open(Wide(path), false));
    // The builder's own code has to come through Open and its clean-up unchanged.
    EXPECT_EQ(errno, 29);
    EXPECT_EQ(db.GetGraph(), nullptr);
  }
  EXPECT_EQ(ReadBytes(path), bytes);
  EXPECT_FALSE(Exists(path + ".tmp"));
}

TEST(GraphPoolTest, FlushWritesTheExtentsAndTheHeader) {
  kuvtest::TempDir dir;
  std::string path = dir.File("f.kuv");
  KUV kuv(kuvtest::SmallConfig());
  GraphPool* db = kuv.Create(Wide(path), L"before");
  ASSERT_NE(db, nullptr);
  StructureMngr* m = db->GetStorage().GetDynamicMngr();
  uint64_t sid = m->Alloc(64);
  Extent* h = nullptr;
  uint8_t* r = static_cast<uint8_t*>(m->Lock(sid, h));
  ASSERT_NE(r, nullptr);
  std::memcpy(r, "FLUSHED BYTES", 14);
  m->MarkDirty(h);
  m->Unlock(h);
  db->GetHeader()->SetAlias(L"after");
  EXPECT_TRUE(db->Flush());
  // The file is read while the pool is still open, so what is found comes from Flush and not from
  // closing.
  std::vector<uint8_t> f = ReadBytes(path);
  EXPECT_TRUE(Contains(f, "FLUSHED BYTES"));
  EXPECT_EQ(AliasOf(f), "after");
  // The file must be whole extents with none missing at the end: with 3 extents, for example,
  // 196608 bytes.
  EXPECT_EQ(f.size(), size_t{65536} * db->GetHeader()->GetNumExtents());
  GraphPool::Statistics st;
  db->GetStatistics(st);
  EXPECT_GT(st.written, 0u);
  EXPECT_EQ(st.sessions, 0u);
  EXPECT_GE(db->WarmUp(), 1u);
  delete db;
}

TEST(GraphPoolTest, FlushReportsAFileThatCannotGrow) {
  kuvtest::TempDir dir;
  std::string path = dir.File("limit.kuv");
  // The size limit applies to the whole process, and an ordinary process can't raise a lowered
  // hard limit again, so the work is done in a child. Its exit code names the step that failed,
  // and 0 means the flush failed as expected.
  pid_t pid = fork();
  if (pid == 0) {
    // By default a write past the limit kills the process with SIGXFSZ. With the signal ignored
    // the write fails instead, and the error can travel up to Flush.
    signal(SIGXFSZ, SIG_IGN);
    KUV kuv(kuvtest::SmallConfig(64));  // nothing evicted before the flush
    GraphPool* db = kuv.Create(Wide(path), L"limit");
    if (db == nullptr || !db->Flush()) _exit(2);
    struct rlimit lim;
    // The limit is the size after a good flush, so extents already in the file can be rewritten
    // but the file can't grow.
    lim.rlim_cur = lim.rlim_max = ReadBytes(path).size();
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
    // New extents past the limit.
    StructureMngr* m = db->GetStorage().GetDynamicMngr();
    // Two records of 60000 bytes don't fit in one extent of 65536, so eight of them need far more
    // room than the limit leaves.
    for (int i = 0; i < 8; ++i) {
      uint64_t sid = m->Alloc(60000);
      Extent* h = nullptr;
      uint8_t* r = static_cast<uint8_t*>(m->Lock(sid, h));
      if (r == nullptr) _exit(4);
      std::memset(r, 0x5A, 60000);
      m->MarkDirty(h);
      m->Unlock(h);
    }
    errno = 0;
    bool ok = db->Flush();
    _exit(!ok && errno == 28 ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code has a meaning only if the child ended by itself, so this is checked before it is
  // read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(GraphPoolTest, ReadOnlyRefusesWritersAndLeavesTheFile) {
  kuvtest::TempDir dir;
  std::string path = dir.File("ro.kuv");
  MakeDatabase(path);
  const std::vector<uint8_t> bytes = ReadBytes(path);
  kuvtest::ScopedLog scoped;
  {
    KUV kuv(kuvtest::SmallConfig());
    GraphPool* db = kuv.Open(Wide(path), true);
    ASSERT_NE(db, nullptr);
    Session* s = db->NewSession();
    ASSERT_NE(s, nullptr);
    errno = 0;
    EXPECT_FALSE(s->LockX());
    EXPECT_EQ(errno, 1);
    // The second refusal goes through the other writing lock. Both must leave the session
    // unlocked, or the lock calls that follow would start from the wrong state.
    bool waited = true;
    EXPECT_FALSE(s->LockSX(&waited));
    EXPECT_EQ(s->GetState(), TxLock::Unlocked);
    // Session structures only: allowed.
    EXPECT_TRUE(s->LockX(true));
    EXPECT_TRUE(s->Unlock());
    EXPECT_TRUE(s->LockS());
    EXPECT_TRUE(s->Unlock());
    delete s;
    delete db;
  }
  EXPECT_EQ(ReadBytes(path), bytes);
  std::vector<std::string> severe = scoped.log.At(LogLevel::kSevere);
  // An exact count is used so that a failed write while closing the read-only database would show
  // up as a third line.
  ASSERT_EQ(severe.size(), 2u);  // the two refusals, nothing from closing
  EXPECT_EQ(severe[0], "The database is read-only.");
}

TEST(GraphPoolTest, TemporaryPathThatIsALinkIsRefused) {
  kuvtest::TempDir dir;
  std::string path = dir.File("l.kuv"), target = dir.File("victim");
  kuvtest::WriteBytes(target, std::vector<uint8_t>(100, 7));
  // The link stands where the temporary file should go. If it were followed, emptying the
  // temporary file would empty the target, so the target's 100 bytes are compared afterwards.
  ASSERT_EQ(symlink(target.c_str(), (path + ".tmp").c_str()), 0);
  kuvtest::ScopedLog scoped;
  KUV kuv(kuvtest::SmallConfig());
  errno = 0;
  EXPECT_EQ(kuv.Create(Wide(path), nullptr), nullptr);
  EXPECT_EQ(errno, 3);
  EXPECT_TRUE(scoped.log.Has("GraphPool|60|The temporary storage can not be created."));
  EXPECT_EQ(ReadBytes(target), std::vector<uint8_t>(100, 7));
  EXPECT_TRUE(Exists(path + ".tmp"));  // the link is not ours to remove

  // A stale temporary file is emptied, then removed at close.
  ASSERT_EQ(unlink((path + ".tmp").c_str()), 0);
  MakeDatabase(path);
  kuvtest::WriteBytes(path + ".tmp", std::vector<uint8_t>(70000, 1));
  // The same engine is used again after the refused Create, so the failure must not have left it
  // unable to open the path.
  GraphPool* db = kuv.Open(Wide(path), false);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(ReadBytes(path + ".tmp").size(), 0u);
  delete db;
  EXPECT_FALSE(Exists(path + ".tmp"));
}

TEST(GraphPoolTest, CreateOrOpenTwiceIsRefused) {
  kuvtest::TempDir dir;
  KUVConfig config = kuvtest::SmallConfig();
  GraphPool db(nullptr, config);
  ASSERT_TRUE(db.Create(Wide(dir.File("a.kuv")), nullptr));
  errno = 0;
  EXPECT_FALSE(db.Open(Wide(dir.File("b.kuv")), false));
  EXPECT_EQ(errno, 2);
  EXPECT_FALSE(db.Create(Wide(dir.File("c.kuv")), nullptr));
  EXPECT_EQ(errno, 2);
  // The refusal has to come before the file is created, since a pool that already has a database
  // must not leave a stray file.
  EXPECT_FALSE(Exists(dir.File("c.kuv")));
}

// A database of this width for the other to open, and the other's opened here.
TEST(GraphPoolTest, CrossBuildWritesFixture) {
  if (kuvtest::CrossDir().empty()) GTEST_SKIP() << "KUV_CROSS_DIR not set";
  kuvtest::TempDir dir;
  std::string path = dir.File("cross.kuv");
  MakeDatabase(path, L"cross");
  ASSERT_TRUE(kuvtest::PublishCrossFixture(path, "graph_pool.kuv"));
}

TEST(GraphPoolTest, CrossBuildReadsOtherWidthsFixture) {
  std::string other = kuvtest::OtherWidthFixture("graph_pool.kuv");
  if (other.empty()) GTEST_SKIP() << "no fixture of the other width";
  kuvtest::TempDir dir;
  std::string path = dir.File("other.kuv");
  // The test works on a copy because the writable open below may change the file, and the fixture
  // is shared with other runs.
  ASSERT_TRUE(kuvtest::CopyFile(other, path));
  uint8_t otherWord = (ReadBytes(path)[kFlagsAt] & 0x02) ? 1 : 0;
  // Guards against a fixture made by this same width, which would let the test pass without
  // crossing anything: an 8-byte build must find 0 here.
  EXPECT_NE(otherWord, sizeof(void*) == 8 ? 1 : 0);
  // Read-only comes first, so the writable round is the one that could replace the recorded width.
  // The check after the loop looks for that.
  for (bool readOnly : {true, false}) {
    KUV kuv(kuvtest::SmallConfig());
    GraphPool* db = kuv.Open(Wide(path), readOnly);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(std::wstring(db->GetHeader()->GetAlias().c_str()), L"cross");
    Session* s = db->NewSession();
    ASSERT_NE(s, nullptr);
    delete s;
    delete db;
  }
  // The platform recorded at creation stays.
  EXPECT_EQ((ReadBytes(path)[kFlagsAt] & 0x02) ? 1 : 0, otherWord);
}

}  // namespace
}  // namespace kuvcore
