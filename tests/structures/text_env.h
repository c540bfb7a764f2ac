// Text link fixtures: a link over an in-memory pool with few frames, a
// stand-in session, and helpers that write and read whole texts through
// streams in pieces of a given size.
#ifndef KUVCORE_TESTS_STRUCTURES_TEXT_ENV_H_
#define KUVCORE_TESTS_STRUCTURES_TEXT_ENV_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/base/value.h"
#include "core/structures/map_link.h"
#include "core/structures/text_stream.h"
#include "storage/storage_env.h"

namespace kuvtest {

using kuvcore::MapLink;
using kuvcore::Stream;
using kuvcore::TextStream;
using kuvcore::Value;

// A session as far as its streams see it: counts the lock calls.
class FakeSession : public kuvcore::TextStreamManager {
 public:
  ~FakeSession() { UnbindTextStreams(); }
  bool LockTextStream(bool exclusive) override {
    ++(exclusive ? exclusive_locks : shared_locks);
    return true;
  }
  void UnlockTextStream() override { ++unlocks; }
  int shared_locks = 0;
  int exclusive_locks = 0;
  int unlocks = 0;
};

inline std::wstring W(const std::u32string& s) { return std::wstring(s.begin(), s.end()); }

class TextEnv {
 public:
  explicit TextEnv(uint32_t frames = 3) : env(frames), mngr(65516) { Open(); }
  ~TextEnv() { link.reset(); }

  void Open() {
    link.reset(new MapLink(env.pool.get(), kuvcore::kTextType, &mngr, sid));
    ASSERT_TRUE(link->IsOk());
    sid = link->GetSid();
  }
  void Reopen() {
    link.reset();
    env.Reopen();
    Open();
  }

  // Binds a new stream of that mode to the oid's text; null when refused.
  std::unique_ptr<TextStream> Bind(uint64_t oid, Stream::Mode mode, kuvcore::TextStreamManager* s = nullptr) {
    std::unique_ptr<TextStream> stream(new TextStream(mode));
    Value v;
    v.SetTextStream(stream.get());
    if (!link->Set(v, oid, s)) return nullptr;
    return stream;
  }
  // Writes text in pieces of piece code points (0: one call).
  bool Write(TextStream& s, const std::u32string& text, size_t piece = 0) {
    std::wstring w = W(text);
    if (piece == 0) return s.Write(w.data(), static_cast<unsigned>(w.size()));
    for (size_t at = 0; at < w.size(); at += piece) {
      size_t n = std::min(piece, w.size() - at);
      if (!s.Write(w.data() + at, static_cast<unsigned>(n))) return false;
    }
    return true;
  }
  bool Put(uint64_t oid, const std::u32string& text, bool append = false, size_t piece = 0) {
    auto s = Bind(oid, append ? Stream::kAppend : Stream::kRewrite);
    return s != nullptr && Write(*s, text, piece);
  }
  // Every code point a read stream gives, read with n of piece.
  static std::u32string ReadAll(TextStream& s, unsigned piece) {
    std::u32string out;
    std::vector<wchar_t> buf(piece + 1);
    for (;;) {
      unsigned got = s.Read(buf.data(), piece);
      EXPECT_LE(got, piece);
      if (got == 0) break;
      for (unsigned i = 0; i < got; ++i) out.push_back(static_cast<char32_t>(buf[i]));
    }
    return out;
  }
  // The oid's text, or "<null>" when it has none.
  std::u32string Get(uint64_t oid, unsigned piece = 1000) {
    Value v;
    EXPECT_TRUE(link->Get(v, oid));
    if (v.IsNull()) return U"<null>";
    std::unique_ptr<TextStream> s(v.GetTextStream());
    return ReadAll(*s, piece);
  }
  // Stores raw bytes as the oid's text, past the stream's encoder.
  void PutBytes(uint64_t oid, const std::string& bytes) {
    MapLink::Store::Cursor c;
    ASSERT_TRUE(link->GetStore()->InitializeCursor(oid, c, MapLink::Store::Cursor::kRewrite));
    ASSERT_TRUE(c.Write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  }
  std::string Bytes(uint64_t oid) {
    MapLink::Store::Cursor c;
    if (!link->GetStore()->InitializeCursor(oid, c, MapLink::Store::Cursor::kRead)) return "<absent>";
    std::string out(link->GetStore()->Size(oid), '\0');
    out.resize(c.Read(reinterpret_cast<unsigned char*>(&out[0]), out.size()));
    return out;
  }
  void ExpectSound() {
    std::string why;
    EXPECT_TRUE(link->GetStore()->Check(&why)) << why;
  }

  PoolEnv env;
  MemMngr mngr;
  std::unique_ptr<MapLink> link;
  uint64_t sid = kuvcore::kNoSid;
};

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_STRUCTURES_TEXT_ENV_H_
