// Seeded mutations of a sound backup document (cuts; dropped, swapped and
// repeated members; numbers made negative, huge or fractional; hexadecimal
// texts made empty, non-hex or too long; flipped bytes), each restored
// under a watchdog: a refused document gives code 4 and leaves a new file
// that opens; an accepted one gives a database that reopens, backs up and
// restores again.
#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/case_runs.h"
#include "core/base/error.h"
#include "graph/backup_env.h"

namespace kuvtest {
namespace {

// Mutations of a document's text, which has one member per line.
class DocumentMutator {
 public:
  explicit DocumentMutator(const std::string& text) : text_(text) {
    bool quoted = false;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (quoted) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          quoted = false;
          strings_.push_back({start, i - start});
        }
      } else if (c == '"') {
        quoted = true;
        start = i + 1;
      } else if (c >= '0' && c <= '9') {
        size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        numbers_.push_back({i, j - i});
        i = j - 1;
      }
    }
  }

  std::string Apply(uint32_t seed) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 7);
    std::string out = text_;
    what_.clear();
    const int n = 1 + static_cast<int>(rng() % 2);
    for (int i = 0; i < n; ++i) Mutate(rng, out, i == 0);
    return out;
  }
  const std::string& Describe() const { return what_; }

 private:
  using Span = std::pair<size_t, size_t>;

  static std::vector<Span> Lines(const std::string& s) {
    std::vector<Span> lines;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\n') {
        lines.push_back({start, i + 1 - start});
        start = i + 1;
      }
    }
    return lines;
  }

  // Tokens are found in the sound text; they are used only while the text
  // keeps its length up to them (the first mutation of a case).
  void Mutate(std::mt19937_64& rng, std::string& out, bool first) {
    static const char* const kNumbers[] = {"-1", "-0", "0", "1", "2", "4294967295", "4294967296",
                                           "1048578", "9007199254740993", "18446744073709551615",
                                           "18446744073709551616", "99999999999999999999999"};
    static const char* const kHex[] = {"", "G", "-1", "FFFFFFFFFFFFFFFFF", "10000000000", "+", "*", ":",
                                       "1:", ":*", "8000000000", "400", "0:0", "+:*", "1:FFFFFFFF"};
    const int kind = static_cast<int>(rng() % 8);
    std::vector<Span> lines = Lines(out);
    if (lines.size() < 3) return;
    char note[160];
    switch (kind) {
      case 0: {  // cut
        const size_t at = rng() % out.size();
        out.resize(at);
        std::snprintf(note, sizeof note, "cut@%zu ", at);
        break;
      }
      case 1: {  // drop a member
        const Span l = lines[1 + rng() % (lines.size() - 2)];
        std::snprintf(note, sizeof note, "drop[%s] ", out.substr(l.first, l.second < 60 ? l.second - 1 : 60).c_str());
        out.erase(l.first, l.second);
        break;
      }
      case 2: {  // swap two members
        const size_t i = 1 + rng() % (lines.size() - 2);
        const size_t j = rng() % 2 ? i + 1 : 1 + rng() % (lines.size() - 2);
        if (j >= lines.size() || i == j) break;
        const size_t a = i < j ? i : j, b = i < j ? j : i;
        const std::string la = out.substr(lines[a].first, lines[a].second);
        const std::string lb = out.substr(lines[b].first, lines[b].second);
        out.replace(lines[b].first, lines[b].second, la);
        out.replace(lines[a].first, lines[a].second, lb);
        std::snprintf(note, sizeof note, "swap%zu,%zu ", a, b);
        break;
      }
      case 3: {  // repeat a member
        const Span l = lines[1 + rng() % (lines.size() - 2)];
        out.insert(l.first, out.substr(l.first, l.second));
        std::snprintf(note, sizeof note, "repeat@%zu ", l.first);
        break;
      }
      case 4:
      case 5: {  // a number
        if (!first || numbers_.empty()) return Mutate(rng, out, false), void();
        const Span t = numbers_[rng() % numbers_.size()];
        const char* v = kNumbers[rng() % (sizeof kNumbers / sizeof kNumbers[0])];
        out.replace(t.first, t.second, v);
        std::snprintf(note, sizeof note, "number@%zu=%s ", t.first, v);
        break;
      }
      case 6: {  // a hexadecimal text
        if (!first || strings_.empty()) return Mutate(rng, out, false), void();
        const Span t = strings_[rng() % strings_.size()];
        const char* v = kHex[rng() % (sizeof kHex / sizeof kHex[0])];
        out.replace(t.first, t.second, v);
        std::snprintf(note, sizeof note, "text@%zu=%s ", t.first, v);
        break;
      }
      default: {  // a flipped byte
        const size_t at = rng() % out.size();
        const uint8_t x = static_cast<uint8_t>(1 + rng() % 255);
        out[at] = static_cast<char>(out[at] ^ x);
        std::snprintf(note, sizeof note, "flip@%zu^%u ", at, x);
        break;
      }
    }
    what_ += note;
  }

  std::string text_;
  std::vector<Span> numbers_;
  std::vector<Span> strings_;
  std::string what_;
};

TEST(BackupMutationTest, RefusedOrSound) {
  TempDir dir;
  {
    BackupDb db;
    ASSERT_TRUE(db.Create(dir.File("source.kuv"), L"mutated"));
    BuildGraph(db, 5, 500, 900);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(db.Backup(dir.File("source.gz")));
  }
  DocumentMutator mutator(ReadGzip(dir.File("source.gz")));
  CountingLog log;
  Watchdog watchdog(60);
  const uint32_t first = FirstCase(), cases = CaseCount(160);
  uint32_t refused = 0, restored = 0;
  for (uint32_t c = first; c < first + cases; ++c) {
    const std::string text = mutator.Apply(c);
    const std::string what = "case " + std::to_string(c) + ": " + mutator.Describe();
    SCOPED_TRACE(what);
    const std::string doc = dir.File("doc.gz"), path = dir.File("db" + std::to_string(c) + ".kuv");
    WriteGzip(doc, text);
    watchdog.Arm(what);
    BackupDb db;
    errno = 0;
    if (db.Restore(path, doc)) {
      ++restored;
      db.Close();
      ASSERT_TRUE(db.Open(path)) << errno;
      ASSERT_TRUE(db.Backup(dir.File("again.gz"))) << errno;
      BackupDb again;
      ASSERT_TRUE(again.Restore(dir.File("again" + std::to_string(c) + ".kuv"), dir.File("again.gz"))) << errno;
    } else {
      ++refused;
      EXPECT_EQ(kuvcore::Error::kInvalidDatabaseFormat, static_cast<unsigned>(errno));
      ASSERT_TRUE(db.Open(path)) << errno;
    }
    watchdog.Disarm();
    if (HasFailure() && !KeepGoing()) break;
  }
  // Most mutations are refused; some (a repeated array element, a byte in
  // a name) make another sound document.
  EXPECT_GT(refused, cases / 2);
  std::printf("refused %u, restored %u\n", refused, restored);
}

}  // namespace
}  // namespace kuvtest
