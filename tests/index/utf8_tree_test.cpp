// The UTF-8 string tree and its pool: ids and page placement of pooled
// texts, order against the byte order of valid UTF-8 (a std::map model with
// the structural check after every step), removal and re-append, the
// non-inserting search and the cursors, reopening through two frames, and
// damaged ids and texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base/utf8.h"
#include "core/index/bplus_tree_utf8.h"
#include "core/storage/segment.h"
#include "index/bplus_tree_test_env.h"

namespace kuvtest {
namespace {

using kuvcore::Extent;
using kuvcore::UTF8;
using Tree = kuvcore::BPlusTreeUTF8<unsigned long long>;
constexpr uint64_t kAbsent = 0x7FFFFFFFFFFFFFFFull;

// The stored form of a UTF-8 text.
class Text {
 public:
  explicit Text(const std::string& s) : u_(s.c_str()) {}
  const unsigned char* p() const { return u_.GetData(); }
  int size() const { return u_.Size(); }

 private:
  UTF8 u_;
};

std::string Read(Tree* tree, uint64_t id) {
  Extent* e = nullptr;
  const unsigned char* p = tree->GetPool()->GetPtr(id, false, e);
  if (p == nullptr) return "<none>";
  UTF8 u(p);
  std::string s(u.GetDataAsCString());
  tree->GetPool()->Unpin(e);
  return s;
}

uint64_t Add(Tree* tree, const std::string& s, bool* existed = nullptr, uint64_t value = 0) {
  Text t(s);
  unsigned long long v = value;
  return tree->Append(t.p(), existed, &v);
}

TEST(UTF8TreeTest, PoolPlacesTextsInPages) {
  TreeEnv<Tree> t;
  Tree* tree = t.tree.get();
  kuvcore::UTF8Pool* pool = tree->GetPool();
  EXPECT_EQ(pool->GetCapacity(), 0u);
  EXPECT_EQ(Add(tree, "hello"), 1u);
  EXPECT_EQ(pool->GetCapacity(), 65520u);
  EXPECT_EQ(pool->Bytes(), 6u);
  EXPECT_EQ(tree->GetSegment()->CountPages(), 3u);
  EXPECT_EQ(tree->Bytes(), 3u * 4368 + 6);
  EXPECT_EQ(pool->Count(), 0u);
  // Fill to 65500 bytes used with texts of 100 stored bytes.
  std::string filler(99 - 5, 'x');
  for (int i = 1; i < 655; ++i) {
    char head[8];
    std::snprintf(head, sizeof head, "%05d", i);
    Add(tree, head + filler);
  }
  ASSERT_EQ(pool->Bytes(), 6u + 654 * 100);
  Add(tree, std::string(93, 'y'));  // 94 bytes: 65500 used
  ASSERT_EQ(pool->Bytes(), 65500u);
  {
    // A text that fills the page exactly stays in it.
    TreeEnv<Tree> u;
    for (int i = 0; i < 655; ++i) {
      char head[8];
      std::snprintf(head, sizeof head, "%05d", i);
      Add(u.tree.get(), head + filler);
    }
    ASSERT_EQ(u.tree->GetPool()->Bytes(), 65500u);
    EXPECT_EQ(Add(u.tree.get(), std::string(19, 'z')), 65501u);
    EXPECT_EQ(u.tree->GetPool()->Bytes(), 65520u);
    EXPECT_EQ(Add(u.tree.get(), "next"), 65521u);
    EXPECT_EQ(u.tree->GetPool()->GetCapacity(), 2u * 65520);
  }
  // One that does not fit starts the next page.
  EXPECT_EQ(Add(tree, std::string(29, 'w')), 65521u);
  EXPECT_EQ(pool->Bytes(), 65550u);
  EXPECT_EQ(Read(tree, 65521), std::string(29, 'w'));
  EXPECT_EQ(Read(tree, 1), "hello");
  t.ExpectSound();
  kuvcore::Structures st;
  tree->GetStructures(st);
  EXPECT_EQ(st.m.count, 657);
  EXPECT_EQ(st.s.bytes, 65550u);
  EXPECT_EQ(st.s.allocated, 2u * 65536);
}

TEST(UTF8TreeTest, ExistingTextRemovalAndReappend) {
  TreeEnv<Tree> t;
  Tree* tree = t.tree.get();
  uint64_t id = Add(tree, "apple", nullptr, 5);
  uint64_t used = tree->GetPool()->Bytes();
  bool existed = false;
  EXPECT_EQ(Add(tree, "apple", &existed, 9), id);
  EXPECT_TRUE(existed);
  EXPECT_EQ(tree->GetPool()->Bytes(), used);
  EXPECT_EQ(tree->Count(), 1u);
  Extent* e = nullptr;
  uint8_t* v = tree->GetData(id, false, e);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(Tree::LoadValue(v), 5u);
  tree->UnpinPage(e);
  Add(tree, "pear");
  bool removed = false;
  ASSERT_TRUE(tree->Remove(id, &removed));
  EXPECT_TRUE(removed);
  EXPECT_EQ(tree->Count(), 1u);
  EXPECT_EQ(tree->GetData(id, false, e), nullptr);  // no longer a key
  Text apple("apple");
  EXPECT_EQ(tree->Search(apple.p()), kAbsent);
  uint64_t again = Add(tree, "apple", &existed);
  EXPECT_FALSE(existed);
  EXPECT_NE(again, id);
  EXPECT_EQ(Read(tree, id), "apple");  // the old id still reads its text
  EXPECT_EQ(tree->Search(apple.p()), again);
  // Removing every key leaves the pool as it was.
  used = tree->GetPool()->Bytes();
  ASSERT_TRUE(tree->RemoveText(apple.p()));
  Text pear("pear");
  ASSERT_TRUE(tree->RemoveText(pear.p()));
  EXPECT_EQ(tree->GetRoot(), Tree::kNoPage);
  EXPECT_EQ(tree->GetPool()->Bytes(), used);
  EXPECT_TRUE(tree->Remove(again));  // empty tree: nothing happens
  EXPECT_EQ(t.Pinned(), 0u);
}

TEST(UTF8TreeTest, CursorsAndOrder) {
  TreeEnv<Tree> t;
  Tree* tree = t.tree.get();
  for (const char* s : {"b", "a", "ab", "abd", "abc"}) Add(tree, s);
  std::vector<std::string> seen;
  {
    Tree::Iterator it(tree);
    uint64_t id = 0;
    while (const unsigned char* p = it.Next(&id)) {
      seen.push_back(UTF8(p).GetDataAsCString());
      EXPECT_EQ(Read(tree, id), seen.back());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "ab", "abc", "abd", "b"}));
  struct Row {
    const char* start;
    const char* first;
  } rows[] = {{"abc", "abc"}, {"abca", "abd"}, {"", "a"}, {"aa", "ab"}, {"c", nullptr}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.start);
    Text s(r.start);
    Tree::Iterator it(tree, s.p());
    const unsigned char* p = it.Next();
    if (r.first == nullptr) {
      EXPECT_EQ(p, nullptr);
    } else {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(std::string(UTF8(p).GetDataAsCString()), r.first);
    }
  }
  Tree::BackIterator back(tree);
  seen.clear();
  uint64_t id = 0;
  while (back.HasNext()) {
    back.Next(&id);
    seen.push_back(Read(tree, id));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "abd", "abc", "ab", "a"}));
  EXPECT_EQ(t.Pinned(), 1u);  // the back cursor's leaf
}

// Random valid UTF-8 over a small alphabet of 1- to 4-byte characters, so
// that texts share prefixes and repeat.
std::string RandomText(std::mt19937_64& rng) {
  static const uint32_t kAlphabet[] = {'a', 'b', 'z', 0xE9, 0x7FF, 0x800, 0x4E2D, 0xFFFD, 0x10000, 0x10FFFE};
  std::string s;
  size_t n = rng() % 6;
  for (size_t i = 0; i < n; ++i) {
    uint8_t buf[4];
    unsigned len = kuvcore::utf8::EncodeOne(kAlphabet[rng() % 10], buf);
    s.append(reinterpret_cast<char*>(buf), len);
  }
  return s;
}

TEST(UTF8TreeTest, ModelOfByteOrder) {
  TreeEnv<Tree> t;
  std::map<std::string, uint64_t> m;  // text -> value; byte order is code point order
  std::mt19937_64 rng(31);
  for (int step = 0; step < 3000; ++step) {
    std::string s = RandomText(rng);
    Text text(s);
    if (rng() % 4 != 0) {
      bool existed = false;
      unsigned long long v = step;
      uint64_t id = t.tree->Append(text.p(), &existed, &v);
      ASSERT_NE(id, 0u);
      ASSERT_EQ(existed, m.count(s) == 1);
      ASSERT_EQ(Read(t.tree.get(), id), s);
      m.emplace(s, step);
    } else {
      bool removed = false;
      ASSERT_TRUE(t.tree->RemoveText(text.p(), &removed));
      ASSERT_EQ(removed, m.erase(s) == 1);
    }
    if (step % 7 == 0) {
      std::string why;
      ASSERT_TRUE(t.tree->CheckStructure(&why)) << why << " at step " << step;
    }
    if (step == 1500) t.Reopen();
  }
  ASSERT_EQ(t.tree->Count(), m.size());
  Tree::Iterator it(t.tree.get());
  for (const auto& kv : m) {
    ASSERT_TRUE(it.HasCurrent());
    const uint8_t* value = it.CurrentValue();
    ASSERT_EQ(Tree::LoadValue(value), kv.second);
    uint64_t id = 0;
    const unsigned char* p = it.Next(&id);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(std::string(UTF8(p).GetDataAsCString()), kv.first);
    Text text(kv.first);
    ASSERT_EQ(t.tree->Search(text.p()), id);
  }
  EXPECT_EQ(it.Next(), nullptr);
  // Descending from a start text, held or not: the texts not above it.
  for (int k = 0; k < 60; ++k) {
    std::string start = k == 0 ? std::string() : RandomText(rng);
    Text text(start);
    Tree::BackIterator back(t.tree.get(), text.p());
    for (auto r = std::map<std::string, uint64_t>::reverse_iterator(m.upper_bound(start)); r != m.rend(); ++r) {
      uint64_t id = 0;
      ASSERT_NE(back.Next(&id), nullptr) << "start " << start;
      ASSERT_EQ(Read(t.tree.get(), id), r->first) << "start " << start;
    }
    EXPECT_EQ(back.Next(), nullptr);
  }
  Tree::BackIterator none(t.tree.get(), static_cast<const unsigned char*>(nullptr));
  EXPECT_FALSE(none.HasNext());
}

// Stored texts with hostile characters (invalid leads, overlongs, C0 80,
// leads followed by no continuation) and long shared prefixes, so searches
// reach the decoding at the first differing byte: the tree orders and finds
// them as the decoding comparison does.
TEST(UTF8TreeTest, ModelOfHostileTexts) {
  using Bytes = std::vector<uint8_t>;
  // Zero-terminated stored forms, compared by decoding.
  struct Less {
    bool operator()(const Bytes& a, const Bytes& b) const { return UTF8::Compare(a.data(), b.data()) < 0; }
  };
  const std::vector<Bytes> fragments = {{'a'},       {'b'},        {0xC0, 0x80}, {0xC1, 0x81}, {0x41},
                                     {0x80},      {0xFF},       {0xEF, 0xBF, 0xBD},         {0xC3, 0x41},
                                     {0xC3, 0x80}, {0xED, 0xA0, 0x80}, {0xF4, 0x90, 0x80, 0x80}};
  const std::string stem(60, 's');  // texts cross the bytes a search maps
  std::mt19937_64 rng(77);
  auto make = [&]() {
    Bytes chars;
    uint32_t count = 0;
    if (rng() % 2) {
      chars.assign(stem.begin(), stem.begin() + static_cast<long>(rng() % stem.size()));
      count = static_cast<uint32_t>(chars.size());
    }
    for (unsigned n = static_cast<unsigned>(rng() % 4); n > 0; --n, ++count) {
      const Bytes& frag = fragments[rng() % fragments.size()];
      chars.insert(chars.end(), frag.begin(), frag.end());
    }
    Bytes text(kuvcore::utf8::kMaxCountBytes);
    text.resize(kuvcore::utf8::PutCount(text.data(), count));
    text.insert(text.end(), chars.begin(), chars.end());
    text.push_back(0);
    return text;
  };
  TreeEnv<Tree> t;
  std::map<Bytes, uint64_t, Less> m;  // text -> value
  for (int step = 0; step < 2000; ++step) {
    Bytes text = make();
    if (rng() % 4 != 0) {
      bool existed = false;
      unsigned long long v = step;
      ASSERT_NE(t.tree->Append(text.data(), &existed, &v), 0u);
      ASSERT_EQ(existed, m.count(text) == 1) << "step " << step;
      m.emplace(text, step);
    } else {
      bool removed = false;
      ASSERT_TRUE(t.tree->RemoveText(text.data(), &removed));
      ASSERT_EQ(removed, m.erase(text) == 1) << "step " << step;
    }
  }
  std::string why;
  ASSERT_TRUE(t.tree->CheckStructure(&why)) << why;
  ASSERT_EQ(t.tree->Count(), m.size());
  Tree::Iterator it(t.tree.get());
  for (const auto& kv : m) {
    ASSERT_TRUE(it.HasCurrent());
    ASSERT_EQ(Tree::LoadValue(it.CurrentValue()), kv.second);
    uint64_t id = 0;
    const unsigned char* p = it.Next(&id);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(UTF8::Compare(p, kv.first.data()), 0);
    ASSERT_EQ(t.tree->Search(kv.first.data()), id);
  }
  EXPECT_EQ(it.Next(), nullptr);
  EXPECT_EQ(t.Pinned(), 0u);
}

TEST(UTF8TreeTest, LargeTreeReopensThroughTwoFrames) {
  TreeEnv<Tree> t(2);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 20000; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "key-%07d-\xC3\xA9", (i * 7919) % 20000);
    ids.push_back(Add(t.tree.get(), buf, nullptr, i));
  }
  t.Reopen();
  t.ExpectSound();
  ASSERT_EQ(t.tree->Count(), 20000u);
  Tree::Iterator it(t.tree.get());
  for (int i = 0; i < 20000; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "key-%07d-\xC3\xA9", i);
    const unsigned char* p = it.Next();
    ASSERT_NE(p, nullptr);
    ASSERT_STREQ(UTF8(p).GetDataAsCString(), buf);
  }
  Extent* e = nullptr;
  uint8_t* v = t.tree->GetData(ids[123], false, e);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(Tree::LoadValue(v), 123u);
  t.tree->UnpinPage(e);
}

// The scan reads texts ahead of the key it hands out: a damaged text still
// ends the walk at its own key, with the texts before it handed out whole
// and every pin given back.
TEST(UTF8TreeTest, ScanStopsAtADamagedText) {
  LogCapture capture;
  TreeEnv<Tree> t(8);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3000; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "t%05d", i);
    ids.push_back(Add(t.tree.get(), buf));
  }
  Extent* e = nullptr;
  unsigned char* p = const_cast<unsigned char*>(t.tree->GetPool()->GetPtr(ids[1700], true, e));
  ASSERT_NE(p, nullptr);
  // A count of some 65000 characters, far more than the pool holds after it.
  p[0] = 0xFF, p[1] = 0xFF, p[2] = 0x03;
  t.tree->GetPool()->Unpin(e);
  for (int round = 0; round < 2; ++round) {
    Tree::Iterator it(t.tree.get());
    int seen = 0;
    while (const unsigned char* text = it.Next()) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "t%05d", seen++);
      ASSERT_STREQ(UTF8(text).GetDataAsCString(), buf);
    }
    EXPECT_EQ(seen, 1700);
    EXPECT_TRUE(it.Failed());
  }
  EXPECT_EQ(t.Pinned(), 0u);
  EXPECT_TRUE(capture.HasSevere());
}

TEST(UTF8TreeTest, OversizedTextsAndDamage) {
  LogCapture capture;
  TreeEnv<Tree> t;
  Tree* tree = t.tree.get();
  // 65517 characters take a 3-byte count: 65520 stored bytes, one page.
  EXPECT_EQ(Add(tree, std::string(65517, 'q')), 1u);
  errno = 0;
  EXPECT_EQ(Add(tree, std::string(65518, 'q')), 0u);
  EXPECT_EQ(errno, 20);
  EXPECT_EQ(tree->GetPool()->Bytes(), 65520u);
  EXPECT_EQ(tree->Count(), 1u);
  Add(tree, "k");
  // Ids beyond the bytes used.
  Extent* e = nullptr;
  errno = 0;
  EXPECT_EQ(tree->GetPool()->GetPtr(0, false, e), nullptr);
  EXPECT_EQ(tree->GetPool()->GetPtr(65520 + 3, false, e), nullptr);
  EXPECT_EQ(errno, 4);
  EXPECT_EQ(tree->GetData(999999, false, e), nullptr);
  EXPECT_FALSE(tree->Remove(999999));
  // A pooled text whose count runs past its page: comparisons against it
  // fail instead of reading on.
  uint64_t id = Add(tree, "abc");
  uint8_t* page = static_cast<uint8_t*>(tree->GetPool()->GetSegment()->Pin(1, true, e));
  uint64_t off = (id - 1) % 65520;
  page[off] = 0x7F;  // 127 characters claimed, 3 present
  tree->GetPool()->GetSegment()->Unpin(e);
  Text probe("abd");
  errno = 0;
  EXPECT_EQ(tree->Search(probe.p()), kAbsent);
  EXPECT_EQ(errno, 4);
  EXPECT_EQ(tree->Append(probe.p()), 0u);
  EXPECT_FALSE(tree->CheckStructure(nullptr));
  EXPECT_TRUE(capture.HasSevere());
  EXPECT_EQ(t.Pinned(), 0u);
}

}  // namespace
}  // namespace kuvtest
