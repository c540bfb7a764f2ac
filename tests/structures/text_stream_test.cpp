// Text streams over a text link: the encoder and decoder on their edge
// cases, reads and writes that span many chunks against one whole call,
// malformed stored bytes, the refusals of the link and of unbound streams,
// and the lifetime of bound streams when their text, link or session goes.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "structures/text_env.h"

namespace kuvtest {
namespace {

// ---- the encoder and the decoder ---------------------------------------------

struct WriteCase {
  const char* name;
  const char* before;  // stored bytes first; null: no text
  Stream::Mode mode;
  std::u32string text;
  bool bound;         // whether the set binds the stream
  const char* after;  // stored bytes then; null: no text
};

TEST(TextStreamTest, WriteCases) {
  const std::string kilo(1000, 'x');
  const WriteCase cases[] = {
      {"rewrite of 1000 bytes by 3 code points", kilo.c_str(), Stream::kRewrite, U"a\u00E9\u20AC", true,
       "a\xC3\xA9\xE2\x82\xAC"},
      {"append to ab", "ab", Stream::kAppend, U"c", true, "abc"},
      {"read stream given to a set appends", "ab", Stream::kRead, U"c", true, "abc"},
      {"rewrite starts a text", nullptr, Stream::kRewrite, U"z", true, "z"},
      {"0x10FFFF stores nothing, 0x10FFFE four bytes", nullptr, Stream::kRewrite,
       std::u32string{0x10FFFF, 0x10FFFE}, true, "\xF4\x8F\xBF\xBE"},
      {"nothing above 0x10FFFE", nullptr, Stream::kRewrite, std::u32string{0x110000, U'a', 0xFFFFFFFF}, true,
       "a"},
      {"surrogates encode as three bytes each", nullptr, Stream::kRewrite, std::u32string{0xD83D, 0xDE00}, true,
       "\xED\xA0\xBD\xED\xB8\x80"},
      {"one to four bytes", nullptr, Stream::kRewrite, std::u32string{0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000},
       true, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80"},
      {"append without a text stores nothing", nullptr, Stream::kAppend, U"c", false, nullptr},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    TextEnv e;
    if (c.before != nullptr) e.PutBytes(5000, c.before);
    auto s = e.Bind(5000, c.mode);
    ASSERT_EQ(c.bound, s != nullptr);
    if (s != nullptr) {
      EXPECT_TRUE(e.Write(*s, c.text));
    }
    EXPECT_EQ(c.after == nullptr ? "<absent>" : std::string(c.after), e.Bytes(5000));
    EXPECT_EQ(c.after == nullptr ? 0u : 1u, e.link->Count());
    e.ExpectSound();
  }
}

struct ReadCase {
  const char* name;
  std::string stored;
  std::vector<unsigned> n;  // one Read per n
  std::vector<std::u32string> got;
};

TEST(TextStreamTest, ReadCases) {
  const ReadCase cases[] = {
      {"n = 1 over e-acute reads 1 byte, completes the second", "\xC3\xA9z", {1, 1, 1}, {U"\u00E9", U"z", U""}},
      {"n = 5 over aaaa euro completes with 2 more", "aaaa\xE2\x82\xAC", {5, 5}, {U"aaaa\u20AC", U""}},
      {"a stored FF decodes to U+FFFD", "\xFF" "a", {9}, {U"\uFFFD" U"a"}},
      {"C3 80 80: the extra continuation byte alone", "\xC3\x80\x80", {3, 3}, {U"\u00C0\uFFFD", U""}},
      {"C3 80 80 a byte at a time", "\xC3\x80\x80", {1, 1, 1}, {U"\u00C0", U"\uFFFD", U""}},
      {"a lead byte at the very end", "a\xC3", {5}, {U"a\uFFFD"}},
      {"a lead byte at the very end, n ending on it", "a\xC3", {2, 2}, {U"a\uFFFD", U""}},
      {"a sequence cut by the end of the text", "\xE2\x82", {1, 1}, {U"\uFFFD", U""}},
      {"four bytes completed from one", "\xF0\x9F\x98\x80!", {1, 1}, {U"\U0001F600", U"!"}},
      {"n = 0 reads nothing", "abc", {0, 3}, {U"", U"abc"}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TextEnv e;
    e.PutBytes(2048, c.stored);
    Value v;
    ASSERT_TRUE(e.link->Get(v, 2048));
    std::unique_ptr<TextStream> s(v.GetTextStream());
    ASSERT_NE(nullptr, s);
    for (size_t i = 0; i < c.n.size(); ++i) {
      std::vector<wchar_t> out(c.n[i] + 4, L'#');
      unsigned got = s->Read(out.data(), c.n[i]);
      ASSERT_LE(got, c.n[i]);
      EXPECT_EQ(W(c.got[i]), std::wstring(out.data(), got)) << "read " << i;
      EXPECT_EQ(L'#', out[got]) << "nothing written past the code points returned";
    }
  }
}

// A lead byte inside another sequence makes the completion rule and the
// decoder disagree on where the last sequence starts; the result must still
// fit the n code points the caller made room for.
TEST(TextStreamTest, MalformedBytesNeverGiveMoreThanN) {
  TextEnv e;
  std::mt19937 rng(7);
  const char pool[] = {'\x41', '\x80', '\xBF', '\xC3', '\xE0', '\xE2', '\xF0', '\xF4', '\xFF'};
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    for (int i = 0, len = 1 + static_cast<int>(rng() % 12); i < len; ++i) bytes += pool[rng() % sizeof pool];
    e.PutBytes(4096, bytes);
    Value v;
    ASSERT_TRUE(e.link->Get(v, 4096));
    std::unique_ptr<TextStream> s(v.GetTextStream());
    unsigned n = 1 + rng() % 4;
    std::vector<wchar_t> out(n + 4, L'#');
    size_t total = 0;
    for (unsigned got; (got = s->Read(out.data(), n)) != 0; total += got) {
      ASSERT_LE(got, n) << round;
      ASSERT_EQ(L'#', out[n]) << round;
      ASSERT_LE(total, bytes.size());
    }
  }
}

// One Read of the whole n over the stored bytes, written plainly: n bytes,
// the last sequence completed when the text goes on, then decoded.
std::u32string WholeRead(const std::string& text, size_t& at, size_t n) {
  std::string b = text.substr(at, n);
  auto len = [](unsigned char c) { return c < 0xC0 ? 1u : c < 0xE0 ? 2u : c < 0xF0 ? 3u : c < 0xF8 ? 4u : 1u; };
  size_t p = 0;
  while (p < b.size() && p + len(b[p]) <= b.size()) p += len(b[p]);
  if (p < b.size()) b = text.substr(at, p + len(b[p]));
  at += b.size();
  std::u32string out;
  for (size_t i = 0; i < b.size();) {
    unsigned char c = b[i];
    unsigned l = len(c);
    if (c >= 0x80 && c < 0xC0) l = 1;
    if (i + l > b.size()) {
      out.push_back(0xFFFD);
      break;
    }
    char32_t cp = l == 1 ? (c < 0x80 ? c : 0xFFFD) : c & (0x7F >> l);
    for (unsigned k = 1; k < l; ++k) cp = (cp << 6) | (static_cast<unsigned char>(b[i + k]) & 0x3F);
    out.push_back(cp);
    i += l;
  }
  return out;
}

std::u32string MixedText(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const char32_t kinds[] = {U'a', 0xE9, 0x20AC, 0xD800, 0x1F600, 0x10FFFE};
  std::u32string s;
  for (size_t i = 0; i < n; ++i) s.push_back(kinds[rng() % 6]);
  return s;
}

TEST(TextStreamTest, ManyChunksGiveWhatOneCallGives) {
  TextEnv e;
  const std::u32string text = MixedText(3 * TextStream::kChunk + 123, 1);
  ASSERT_TRUE(e.Put(3000, text));          // one call
  ASSERT_TRUE(e.Put(3001, text, false, 1));  // a code point at a time
  ASSERT_TRUE(e.Put(3002, text.substr(0, 5000)));
  ASSERT_TRUE(e.Put(3002, text.substr(5000), true, 4097));
  const std::string bytes = e.Bytes(3000);
  EXPECT_TRUE(bytes == e.Bytes(3001));
  EXPECT_TRUE(bytes == e.Bytes(3002));
  EXPECT_TRUE(text == e.Get(3002, 7));
  const unsigned c = TextStream::kReadChunk;
  for (unsigned n : {1u, 2u, 3u, 4097u, c - 1, c, c + 1, 2 * c + 1, 40000u, UINT_MAX}) {
    SCOPED_TRACE(n);
    Value v;
    ASSERT_TRUE(e.link->Get(v, 3000));
    std::unique_ptr<TextStream> s(v.GetTextStream());
    size_t at = 0;
    std::vector<wchar_t> out(std::min<size_t>(n, bytes.size()) + 1);
    for (int call = 0;; ++call) {
      std::u32string want = WholeRead(bytes, at, n);
      unsigned got = s->Read(out.data(), n);
      ASSERT_TRUE(W(want) == std::wstring(out.data(), got)) << "call " << call;
      if (got == 0) break;
    }
  }
}

// ---- refusals --------------------------------------------------------------------

TEST(TextStreamTest, UnboundStreamsTouchNoStorage) {
  LogCapture log;
  TextStream s(Stream::kRewrite);
  wchar_t buf[4] = {L'a', L'b', L'c', L'd'};
  errno = 0;
  EXPECT_FALSE(s.Write(buf, 4));
  EXPECT_EQ(24, errno);
  EXPECT_TRUE(log.log.Contains("TextStream|60|Write to string with a null pointer."));
  errno = 0;
  EXPECT_EQ(0u, s.Read(buf, 4));
  EXPECT_EQ(24, errno);
  EXPECT_EQ(L'a', buf[0]);
  s.Close();
  s.Close();
  EXPECT_FALSE(s.IsBound());
  EXPECT_EQ(nullptr, s.GetManager());
}

TEST(TextStreamTest, LinkRefusals) {
  TextEnv e;
  // A link of another data type has no pool and refuses both ways.
  MapLink other(e.env.pool.get(), kuvcore::kIntType, &e.mngr, kuvcore::kNoSid);
  ASSERT_TRUE(other.IsOk());
  EXPECT_EQ(nullptr, other.GetStore());
  Value v;
  ASSERT_TRUE(v.SetString(L"text"));
  EXPECT_FALSE(other.Set(v, 1024));
  EXPECT_TRUE(v.IsNull());
  v.SetInt(3);
  EXPECT_FALSE(other.Get(v, 1024));
  EXPECT_TRUE(v.IsNull());
  EXPECT_EQ(0u, other.Count());

  // Null set and get of an object without text.
  EXPECT_FALSE(e.link->Set(v, 1024));
  v.SetInt(3);
  EXPECT_TRUE(e.link->Get(v, 1024));
  EXPECT_TRUE(v.IsNull());

  // A text value without a stream.
  v.SetTextStream(nullptr);
  EXPECT_FALSE(e.link->Set(v, 1024));
  EXPECT_EQ(0u, e.link->Count());

  // A failed bind leaves the stream unbound, even one bound before.
  ASSERT_TRUE(e.Put(1025, U"kept"));
  TextStream s(Stream::kAppend);
  v.SetTextStream(&s);
  ASSERT_TRUE(e.link->Set(v, 1025));
  EXPECT_FALSE(e.link->Set(v, 1024));
  EXPECT_FALSE(s.IsBound());
  EXPECT_EQ(0u, e.link->CountBoundStreams());
  EXPECT_EQ(1u, e.link->Count());

  // Count is the number of objects with a text; a null set removes one.
  ASSERT_TRUE(e.Put(1026, U""));
  EXPECT_EQ(2u, e.link->Count());
  v.SetNull();
  EXPECT_TRUE(e.link->Set(v, 1025));
  EXPECT_FALSE(e.link->Set(v, 1025));
  EXPECT_EQ(1u, e.link->Count());
  EXPECT_EQ(U"", e.Get(1026));
  e.ExpectSound();
}

// ---- lifetime ----------------------------------------------------------------------

TEST(TextStreamTest, StreamsOfADestroyedLinkAreUnbound) {
  TextEnv e;
  ASSERT_TRUE(e.Put(1024, U"hello"));
  Value v;
  ASSERT_TRUE(e.link->Get(v, 1024));
  std::unique_ptr<TextStream> reader(v.GetTextStream());
  auto writer = e.Bind(1024, Stream::kAppend);
  ASSERT_NE(nullptr, writer);
  EXPECT_EQ(2u, e.link->CountBoundStreams());
  e.link->SetRemoved();
  e.link.reset();
  wchar_t buf[8];
  errno = 0;
  EXPECT_EQ(0u, reader->Read(buf, 8));
  EXPECT_EQ(24, errno);
  EXPECT_FALSE(writer->Write(L"x", 1));
  EXPECT_EQ(24, errno);
  EXPECT_FALSE(reader->IsBound());
}

TEST(TextStreamTest, StreamsWhoseTextWasRewrittenOrRemovedRefuse) {
  TextEnv e;
  ASSERT_TRUE(e.Put(1024, U"first text"));
  ASSERT_TRUE(e.Put(1025, U"second text"));
  Value v;
  ASSERT_TRUE(e.link->Get(v, 1024));
  std::unique_ptr<TextStream> reader(v.GetTextStream());
  auto appender = e.Bind(1024, Stream::kAppend);
  ASSERT_TRUE(e.link->Get(v, 1025));
  std::unique_ptr<TextStream> reader2(v.GetTextStream());
  wchar_t buf[4];
  ASSERT_EQ(4u, reader->Read(buf, 4));
  ASSERT_TRUE(e.Put(1024, U"replaced"));  // another stream rewrites it
  v.SetNull();
  ASSERT_TRUE(e.link->Set(v, 1025));  // removed
  errno = 0;
  EXPECT_EQ(0u, reader->Read(buf, 4));
  EXPECT_EQ(29, errno);
  EXPECT_FALSE(appender->Write(L"x", 1));
  EXPECT_EQ(29, errno);
  EXPECT_EQ(0u, reader2->Read(buf, 4));
  EXPECT_EQ(29, errno);
  EXPECT_EQ(U"replaced", e.Get(1024));
  e.ExpectSound();
}

TEST(TextStreamTest, SessionsRecordAndUnbindTheirStreams) {
  TextEnv e;
  ASSERT_TRUE(e.Put(1024, U"abc"));
  auto session = std::make_unique<FakeSession>();
  FakeSession other;
  Value v;
  ASSERT_TRUE(e.link->Get(v, 1024, session.get()));
  std::unique_ptr<TextStream> mine(v.GetTextStream());
  auto writer = e.Bind(1025, Stream::kRewrite, session.get());
  ASSERT_TRUE(e.link->Get(v, 1024, &other));
  std::unique_ptr<TextStream> theirs(v.GetTextStream());
  EXPECT_EQ(session.get(), mine->GetManager());
  EXPECT_EQ(2u, session->CountTextStreams());
  EXPECT_EQ(3u, e.link->CountBoundStreams());

  // Rebinding moves a stream to the new session and object.
  v.SetTextStream(writer.get());
  ASSERT_TRUE(e.link->Set(v, 1026, &other));
  EXPECT_EQ(&other, writer->GetManager());
  EXPECT_EQ(1u, session->CountTextStreams());
  ASSERT_TRUE(e.Write(*writer, U"moved"));
  EXPECT_EQ(U"moved", e.Get(1026));
  EXPECT_EQ(U"", e.Get(1025));

  // Closing the session unbinds only its streams.
  session.reset();
  wchar_t buf[4];
  EXPECT_EQ(0u, mine->Read(buf, 4));
  EXPECT_EQ(24, errno);
  EXPECT_EQ(3u, theirs->Read(buf, 4));
  EXPECT_EQ(2u, e.link->CountBoundStreams());

  // A stream deleted while bound leaves both lists.
  theirs.reset();
  EXPECT_EQ(1u, e.link->CountBoundStreams());
  EXPECT_EQ(1u, other.CountTextStreams());
  writer->Close();
  EXPECT_EQ(0u, other.CountTextStreams());
  EXPECT_EQ(0u, e.link->CountBoundStreams());
}

TEST(TextStreamTest, AStreamMovesBetweenLinks) {
  TextEnv e;
  MapLink second(e.env.pool.get(), kuvcore::kTextType, &e.mngr, kuvcore::kNoSid);
  ASSERT_TRUE(second.IsOk());
  auto s = e.Bind(1024, Stream::kRewrite);
  ASSERT_NE(nullptr, s);
  Value v;
  v.SetTextStream(s.get());
  ASSERT_TRUE(second.Set(v, 1024));
  EXPECT_EQ(0u, e.link->CountBoundStreams());
  EXPECT_EQ(1u, second.CountBoundStreams());
  ASSERT_TRUE(e.Write(*s, U"there"));
  e.link.reset();  // the stream no longer depends on the first link
  ASSERT_TRUE(e.Write(*s, U"!"));
  ASSERT_TRUE(second.Get(v, 1024));
  std::unique_ptr<TextStream> r(v.GetTextStream());
  EXPECT_EQ(U"there!", TextEnv::ReadAll(*r, 3));
}

}  // namespace
}  // namespace kuvtest
