// Memory of text streams: this binary replaces the global allocation
// functions (failing_alloc.h) to see how much one Read or Write takes
// whatever n is, and to make allocations fail.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/failing_alloc.h"
#include "structures/text_env.h"

namespace kuvtest {
namespace {

// The largest single allocation made while one of these lives.
class Largest {
 public:
  Largest() { failing_alloc::ResetLargest(); }
  size_t Get() const { return failing_alloc::Largest(); }
};

// Nothing larger than the cache's own 64 KiB frames, for a text ten times that.
constexpr size_t kBound = 65536;

TEST(TextStreamMemoryTest, ReadAndWriteTakeAChunkWhateverN) {
  TextEnv e;
  const std::u32string text(200000, U'\u20AC');  // 600000 bytes
  auto w = e.Bind(1024, Stream::kRewrite);
  ASSERT_NE(nullptr, w);
  std::wstring wide = W(text);
  size_t largest;
  {
    Largest l;
    ASSERT_TRUE(w->Write(wide.data(), static_cast<unsigned>(wide.size())));
    largest = l.Get();
  }
  EXPECT_LE(largest, kBound);
  Value v;
  ASSERT_TRUE(e.link->Get(v, 1024));
  std::unique_ptr<TextStream> r(v.GetTextStream());
  std::vector<wchar_t> out(text.size() + 1);
  unsigned got;
  {
    Largest l;
    // A huge n: on the 32-bit build n + 3 bytes would not even be a size.
    got = r->Read(out.data(), UINT_MAX);
    largest = l.Get();
  }
  EXPECT_LE(largest, kBound);
  ASSERT_EQ(text.size(), got);
  EXPECT_TRUE(std::wstring(out.data(), got) == wide);
}

TEST(TextStreamMemoryTest, AllocationFailureIsARefusal) {
  TextEnv e;
  ASSERT_TRUE(e.Put(1024, U"abc"));
  auto w = e.Bind(1024, Stream::kAppend);
  Value v;
  ASSERT_TRUE(e.link->Get(v, 1024));
  std::unique_ptr<TextStream> r(v.GetTextStream());
  wchar_t buf[8];
  bool wrote;
  unsigned got;
  int write_code, read_code, get_code;
  bool gotten;
  Value other;
  {
    failing_alloc::NoMemory none;
    errno = 0;
    wrote = w->Write(L"def", 3);
    write_code = errno;
    errno = 0;
    got = r->Read(buf, 8);
    read_code = errno;
    errno = 0;
    gotten = e.link->Get(other, 1024);
    get_code = errno;
  }
  EXPECT_FALSE(wrote);
  EXPECT_EQ(36, write_code);
  EXPECT_EQ(0u, got);
  EXPECT_EQ(36, read_code);
  EXPECT_FALSE(gotten);
  EXPECT_EQ(36, get_code);
  EXPECT_TRUE(other.IsNull());
  EXPECT_EQ(2u, e.link->CountBoundStreams());
  // Nothing was consumed or stored: both go on as before.
  EXPECT_EQ(3u, r->Read(buf, 8));
  EXPECT_TRUE(w->Write(L"def", 3));
  EXPECT_EQ(U"abcdef", e.Get(1024));
}

}  // namespace
}  // namespace kuvtest
