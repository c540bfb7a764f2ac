// File: open modes, error codes, the lock held against other processes,
// path bytes and sizes past 4 GiB.
#include "core/base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/test_util.h"
#include "core/base/system_path.h"

using namespace kuvcore;

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A directory that can't be opened yields an empty set, just like one without entries.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = d ? readdir(d) : nullptr) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  if (d) closedir(d);
  return names;
}

// A forked child that holds an exclusive flock on a file until released.
class LockHolder {
 public:
  // Returns only after the child has reported through the first pipe, so the lock is already held
  // when the test goes on. The child then blocks reading the second pipe, to which nothing is ever
  // written; closing it is the release.
  explicit LockHolder(const std::string& path) {
    int up[2], down[2];
    EXPECT_EQ(pipe(up), 0);
    EXPECT_EQ(pipe(down), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);  // or the read below never sees the release
      int fd = open(path.c_str(), O_RDWR);
      char c = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'L' : 'E';
      if (write(up[1], &c, 1) != 1) _exit(2);
      if (read(down[0], &c, 1) < 0) _exit(2);
      _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies before reporting makes the
    // read below return 0 instead of blocking forever.
    close(up[1]);
    close(down[0]);
    release_ = down[1];
    char c = 0;
    EXPECT_EQ(read(up[0], &c, 1), 1);
    close(up[0]);
    EXPECT_EQ(c, 'L');
  }
  ~LockHolder() {
    // Closing the last write end gives the child end of file, and its exit drops the lock. Waiting
    // for it ensures that the lock is gone when the destructor returns.
    close(release_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_;
  int release_;
};

}  // namespace

TEST(SystemPath, EncodesUtf8AndRefusesWhatNoFileNameCarries) {
  struct Case {
    const wchar_t* wide;
    const char* bytes;  // null: refused
  } cases[] = {
      {L"", ""},
      {L"/tmp/a.db", "/tmp/a.db"},
      {L"\u00e9", "\xc3\xa9"},
      {L"x\u012fy", "x\xc4\xafy"},          // low byte 0x2F must not become "/"
      {L"x\u0100y", "x\xc4\x80y"},          // low byte 0 must not end the path
      {L"\u4e2d", "\xe4\xb8\xad"},
      {L"\U0001F600", "\xf0\x9f\x98\x80"},
      {L"a\xD800", nullptr},                // lone surrogate
      {L"a\x110000", nullptr},
  };
  for (const Case& c : cases) {
    SystemPath p(c.wide);
    if (!c.bytes) {
      EXPECT_FALSE(p.ok());
      continue;
    }
    ASSERT_TRUE(p.ok());
    // Built with Length(), so a null byte inside the encoded path would show up as a difference.
    EXPECT_EQ(std::string(p.c_str(), p.Length()), c.bytes);
  }
}

TEST(File, EmptyPathHoldsRoot) {
  File f(L"");
  EXPECT_TRUE(f.GetPath() == L"/");
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.GetStream(), nullptr);
  EXPECT_EQ(File::separatorChar, L'/');
  EXPECT_EQ(File::pathSeparatorChar, L':');
  EXPECT_TRUE(File::separator == L"/");
  EXPECT_TRUE(File::pathSeparator == L":");
}

TEST(File, WidePathReachesTheSystemAsUtf8) {
  kuvtest::TempDir dir;
  std::wstring name = L"a\u012fb\u0100c\u4e2d.db";
  File f((Wide(dir.path()) + L"/" + name).c_str());
  ASSERT_TRUE(f.CreateOrOpen(true, false, false));
  // The literals are split because a hex escape takes in every hex digit that follows: "\xafb"
  // would be read as one escape, not as a byte and the letter b.
  std::set<std::string> expected = {"a\xc4\xaf" "b\xc4\x80" "c\xe4\xb8\xad.db"};
  EXPECT_EQ(Entries(dir.path()), expected);
  EXPECT_TRUE(File::Delete((Wide(dir.path()) + L"/" + name).c_str()));
  EXPECT_TRUE(Entries(dir.path()).empty());
}

TEST(File, ModesKeepOrEmptyTheContent) {
  kuvtest::TempDir dir;
  std::string path = dir.File("f");
  struct Case {
    bool create, readOnly, lock;
    const char* after;  // content after opening an existing "old"
    bool writable;
  } cases[] = {
      {true, false, false, "", true},   {true, true, false, "", true},
      {true, false, true, "", true},    {false, false, false, "old", true},
      {false, true, false, "old", false}, {false, false, true, "old", true},
  };
  // create wins over readOnly: with both set, the file is emptied and can be written.
  for (const Case& c : cases) {
    // Written anew for each case, since the earlier ones empty the file or write to it.
    WriteBytes(path, "old");
    {
      File f(Wide(path).c_str());
      ASSERT_TRUE(f.CreateOrOpen(c.create, c.readOnly, c.lock));
      EXPECT_EQ(f.IsLocked(), c.lock);
      EXPECT_EQ(ReadBytes(path), c.after);
      EXPECT_EQ(f.GetFileSize(), static_cast<int64_t>(std::string(c.after).size()));
      // fwrite may merely fill the stream's buffer; the flush carries the byte to the file, so a
      // refusal by the system counts too.
      bool wrote = std::fwrite("z", 1, 1, f.GetStream()) == 1 && std::fflush(f.GetStream()) == 0;
      EXPECT_EQ(wrote, c.writable) << c.create << c.readOnly << c.lock;
    }
  }
}

TEST(File, OpenFailuresGiveTheirCodes) {
  kuvtest::TempDir dir;
  struct Case {
    std::string path;
    bool create, readOnly;
    int code;
  } cases[] = {
      {dir.File("missing"), false, false, 3},
      {dir.File("missing"), false, true, 3},
      {dir.File("nodir/f"), true, false, 3},
      {dir.path(), false, false, 21},
      {dir.path(), true, false, 21},
      {dir.path(), false, true, 21},  // a directory opens read-only, but is no file
  };
  // The codes are the library's own: 3 is "Cannot open file" and 21 is "System call error.".
  // Asking to create does not help when the parent directory is missing.
  for (const Case& c : cases) {
    File f(Wide(c.path).c_str());
    errno = 0;
    EXPECT_FALSE(f.CreateOrOpen(c.create, c.readOnly, false)) << c.path;
    EXPECT_EQ(errno, c.code) << c.path << " " << c.create << c.readOnly;
    EXPECT_FALSE(f.IsOpen());
  }
  File bad(L"a\xD800");
  errno = 0;
  EXPECT_FALSE(bad.CreateOrOpen(true, false, false));
  EXPECT_EQ(errno, 3);
}

TEST(File, LockedByAnotherProcessStaysByteIdentical) {
  kuvtest::TempDir dir;
  std::string path = dir.File("db");
  // The explicit length counts 14 letters and blanks plus three control bytes. Without it the
  // string would end at the null.
  const std::string content("database bytes\0\x01\x02", 17);
  WriteBytes(path, content);
  {
    LockHolder other(path);
    // With create set, the file may be emptied only once the lock is held. Truncating while
    // opening would already have destroyed the other process's data, which the content check would
    // reveal.
    for (bool create : {true, false}) {
      File f(Wide(path).c_str());
      errno = 0;
      EXPECT_FALSE(f.CreateOrOpen(create, false, true));
      EXPECT_EQ(errno, 3);
      EXPECT_FALSE(f.IsOpen());
      EXPECT_FALSE(f.IsLocked());
      EXPECT_EQ(ReadBytes(path), content);
    }
    // Without the lock nothing stops the open.
    File plain(Wide(path).c_str());
    // The lock is advisory: it stops only those who ask for it.
    EXPECT_TRUE(plain.CreateOrOpen(false, true, false));
  }
  // Released: the create takes the lock and only then empties the file.
  File f(Wide(path).c_str());
  ASSERT_TRUE(f.CreateOrOpen(true, false, true));
  EXPECT_EQ(f.GetFileSize(), 0);
}

TEST(File, LockHeldUntilDestroyedAndNotInheritedByPrograms) {
  kuvtest::TempDir dir;
  std::string db = dir.File("db");
  // Allocated on the heap so that the test decides when the destructor runs and the lock ends.
  File* first = new File(Wide(db).c_str());
  ASSERT_TRUE(first->CreateOrOpen(true, false, true));
  {
    File second(Wide(db).c_str());
    errno = 0;
    // The lock also excludes a second File in the same process, not just other processes.
    EXPECT_FALSE(second.CreateOrOpen(false, false, true));
    EXPECT_EQ(errno, 3);
  }
  // A program the host starts meanwhile must not get the database file
  // (nor, with it, a share of the lock).
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string exe = "/proc/" + std::to_string(child) + "/exe";
  char target[4096];
  // Until the exec, the child is a copy of this process and still has the database file open, so
  // looking at its descriptors too early would fail the test. The exe link changes to the sleep
  // program once the exec is done. The wait is bounded: 500 rounds of 2 ms, about a second.
  for (int i = 0; i < 500; ++i) {  // until the exec has happened
    // readlink adds no terminator, so the strings are built from the returned length.
    ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, n).find("sleep") != std::string::npos) break;
    usleep(2000);
  }
  std::string fds = "/proc/" + std::to_string(child) + "/fd";
  std::set<std::string> open_files;
  for (const std::string& fd : Entries(fds)) {
    ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
    if (n > 0) open_files.insert(std::string(target, n));
  }
  // Ended and reaped here, so that the 30-second sleep does not outlive the test.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(open_files.count(db), 0u);
  delete first;
  File third(Wide(db).c_str());
  EXPECT_TRUE(third.CreateOrOpen(false, false, true));
}

TEST(File, GetFileSizeKeepsPositionPastFourGiB) {
  kuvtest::TempDir dir;
  File f(Wide(dir.File("sparse")).c_str());
  ASSERT_TRUE(f.CreateOrOpen(true, false, false));
  // 5 * 2^30 + 3 = 5368709123, which does not fit in 32 bits. One byte written at big - 1 gives
  // the file exactly this size.
  const int64_t big = (int64_t{5} << 30) + 3;  // sparse: no blocks behind it
  ASSERT_EQ(fseeko(f.GetStream(), static_cast<off_t>(big - 1), SEEK_SET), 0);
  ASSERT_EQ(std::fputc('x', f.GetStream()), 'x');
  ASSERT_EQ(fseeko(f.GetStream(), 1234, SEEK_SET), 0);
  // The size must be right and the stream must still stand at 1234 afterwards, because callers may
  // ask for it between reads and writes.
  EXPECT_EQ(f.GetFileSize(), big);
  EXPECT_EQ(static_cast<int64_t>(ftello(f.GetStream())), 1234);
  // Standard C requires a reposition or flush between writing and reading on the same stream; this
  // seek provides it.
  ASSERT_EQ(fseeko(f.GetStream(), static_cast<off_t>(big - 1), SEEK_SET), 0);
  EXPECT_EQ(std::fgetc(f.GetStream()), 'x');

  File closed(L"/nonexistent");
  errno = 0;
  // Without an open stream the result is -1 with the library's code 21, so it can't be confused
  // with an empty file's 0.
  EXPECT_EQ(closed.GetFileSize(), -1);
  EXPECT_EQ(errno, 21);
}

TEST(File, DeleteLeavesTheSystemErrno) {
  kuvtest::TempDir dir;
  std::string path = dir.File("gone");
  WriteBytes(path, "x");
  EXPECT_TRUE(File::Delete(Wide(path).c_str()));
  errno = 0;
  EXPECT_FALSE(File::Delete(Wide(path).c_str()));
  // Unlike CreateOrOpen, which sets the library's codes, a failed Delete leaves the value from the
  // system in errno.
  EXPECT_EQ(errno, ENOENT);
}
