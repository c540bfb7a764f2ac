// The tables against the C library's extended regular expressions, on
// random patterns over a small alphabet. Left out are the dialect's own
// readings: "." and negated brackets (they also take the begin and end
// markers), anchors that must read a marker twice, empty groups and
// alternatives, counts of 0 as an upper bound,
// reversed counts, repetitions of nothing or of anchors, and escapes.
#include "core/base/regexp/dfa.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <memory>
#include <random>
#include <string>

#include "core/base/regexp/ast.h"
#include "core/base/regexp/parser.h"

using namespace kuvcore::RegExp;

namespace {

DFA* Compile(const std::string& pattern) {
  std::wstring wide(pattern.begin(), pattern.end());
  int pos = 0;
  std::unique_ptr<AST> tree(Parser::parse_ERE(wide.c_str(), pos));
  if (wide[pos] != 0) return nullptr;
  NFA* core = AST::build_expression(tree.get());
  return DFA::convert(NFA::concatenate(NFA::concatenate(NFA::accept_anything(), core),
                                       NFA::accept_anything()));
}

std::string Atom(std::mt19937& rng, int depth);

// A sequence of repeated atoms; at the top level an optional leading "^" and
// trailing "$" (each anchor reads its marker once, so "$)$" never matches
// here).
std::string Sequence(std::mt19937& rng, int depth) {
  std::string out;
  if (depth == 0 && rng() % 6 == 0) out += "^";
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    out += Atom(rng, depth);
    switch (rng() % 8) {
      case 0: out += "*"; break;
      case 1: out += "+"; break;
      case 2: out += "?"; break;
      case 3: {
        const int m = static_cast<int>(rng() % 3);
        const int extra = static_cast<int>(rng() % 3);
        const int form = static_cast<int>(rng() % 3);
        if (form == 0 && m > 0) out += "{" + std::to_string(m) + "}";
        else if (form == 1) out += "{" + std::to_string(m) + ",}";
        else out += "{" + std::to_string(m) + "," + std::to_string(m + extra + 1) + "}";
        break;
      }
      default: break;
    }
  }
  if (depth == 0 && rng() % 6 == 0) out += "$";
  return out;
}

std::string Alternation(std::mt19937& rng, int depth) {
  std::string out = Sequence(rng, depth);
  while (rng() % 4 == 0) out += "|" + Sequence(rng, depth);
  return out;
}

std::string Atom(std::mt19937& rng, int depth) {
  static const char* atoms[] = {"a", "b", "c", "[ab]", "[bc]", "[a-c]", "[c]"};
  if (depth < 3 && rng() % 4 == 0) return "(" + Alternation(rng, depth + 1) + ")";
  return atoms[rng() % (sizeof atoms / sizeof *atoms)];
}

}  // namespace

TEST(RegExpDifferential, AgreesWithTheCLibrary) {
  std::mt19937 rng(7041);
  int compared = 0;
  for (int round = 0; round < 600; ++round) {
    const std::string pattern = Alternation(rng, 0);
    SCOPED_TRACE("pattern " + pattern);
    regex_t re;
    ASSERT_EQ(regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB), 0);
    std::unique_ptr<DFA> table(Compile(pattern));
    if (!table) {
      regfree(&re);
      continue;  // over a bound; counted below
    }
    for (int i = 0; i < 40; ++i) {
      std::string text;
      const int n = static_cast<int>(rng() % 8);
      for (int j = 0; j < n; ++j) text += "abcd"[rng() % 4];
      const std::wstring wide(text.begin(), text.end());
      const bool expected = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
      ASSERT_EQ(table->matches(wide.c_str()), expected) << "text \"" << text << "\"";
    }
    regfree(&re);
    ++compared;
  }
  EXPECT_GT(compared, 580);
}
