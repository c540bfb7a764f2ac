// Pattern syntax: tree shapes with the dialect's quirks, bracket reading at
// the end of the text, and refusal of patterns over the bounds.
#include "core/base/regexp/parser.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "core/base/regexp/limits.h"

using namespace kuvcore::RegExp;

namespace {

std::string Char(int32_t c) {
  if (c > 0x20 && c < 0x7F) return std::string(1, static_cast<char>(c));
  char buf[24];
  std::snprintf(buf, sizeof buf, "\\x%X", static_cast<unsigned>(c));
  return buf;
}

// A compact rendering of a tree: cat(), alt(), grp(), rep{m,M}(), [..].
std::string Shape(const AST* n) {
  if (n == nullptr) return "-";
  switch (n->kind) {
    case AST::kAlternation:
      return "alt(" + Shape(n->left) + "," + Shape(n->right) + ")";
    case AST::kConcatenation:
      return "cat(" + Shape(n->left) + "," + Shape(n->right) + ")";
    case AST::kGroup:
      return "grp(" + Shape(n->left) + ")";
    case AST::kRepetition:
      return "rep" + std::to_string(n->minimum) + "," + std::to_string(n->maximum) + "(" +
             Shape(n->left) + ")";
    case AST::kBegin:
      return "^";
    case AST::kEnd:
      return "$";
    case AST::kCharacter:
      return Char(n->code_point);
    case AST::kBracket: {
      std::string s = n->bracket->negated ? "[^" : "[";
      for (int32_t c : n->bracket->code_points) s += Char(c);
      return s + "]";
    }
  }
  return "?";
}

// The pattern in a heap block of exactly its size, so that reading past the
// terminator is caught by the address sanitizer.
std::unique_ptr<wchar_t[]> Exact(const wchar_t* text) {
  size_t n = std::wcslen(text) + 1;
  std::unique_ptr<wchar_t[]> p(new wchar_t[n]);
  std::wmemcpy(p.get(), text, n);
  return p;
}

struct ShapeCase {
  const wchar_t* pattern;
  const char* shape;
  int stop;  // -1: the end of the text
};

}  // namespace

TEST(RegExpParser, TreeShapes) {
  const ShapeCase cases[] = {
      {L"ab|cd", "alt(cat(a,b),cat(c,d))", -1},
      {L"a(b|c)d", "cat(cat(a,grp(alt(b,c))),d)", -1},
      {L"a|b|c", "alt(a,alt(b,c))", -1},
      {L"ab*", "cat(a,rep0,0(b))", -1},
      {L"(ab)*", "rep0,0(grp(cat(a,b)))", -1},
      {L"((a))+", "rep1,0(a)", -1},
      {L"ab**", "cat(a,rep0,0(rep0,0(b)))", -1},
      {L"a+?", "rep0,1(rep1,0(a))", -1},
      {L"a{2}", "rep2,2(a)", -1},
      {L"a{2,}", "rep2,0(a)", -1},
      {L"a{,3}", "rep0,3(a)", -1},
      {L"a{}", "rep0,0(a)", -1},
      {L"a{0,0}", "rep0,0(a)", -1},
      {L"a{3,0}", "rep3,0(a)", -1},
      {L"a{3,2}", "rep3,2(a)", -1},
      {L"a{x", "cat(rep0,0(a),x)", -1},
      {L"a{2x", "cat(rep2,2(a),x)", -1},
      {L"(ab", "grp(cat(a,b))", -1},
      {L"a()b", "cat(a,b)", -1},
      {L"a|", "a", -1},
      {L"|a", "a", -1},
      {L"a||b", "alt(a,b)", -1},
      {L"*a", "a", -1},
      {L"(|*)b", "b", -1},
      {L"^a$", "cat(cat(^,a),$)", -1},
      {L"a^b", "cat(cat(a,^),b)", -1},
      {L"a\\*\\)", "cat(cat(a,*),))", -1},
      {L"a\\", "a", -1},
      {L".", "[^\\xA]", -1},
      {L"[]", "[]", -1},
      {L"[]a]", "cat(cat([],a),])", -1},
      {L"[^]", "[^]", -1},
      {L"[\\]]", "[]]", -1},
      {L"[[:digit:]]", "[]", -1},
      {L"[[:digit:]x[]", "[[x]", -1},
      {L"[a-c]", "[abc]", -1},
      {L"[c-a]", "[]", -1},
      {L"[-a]", "[-a]", -1},
      {L"[a-]", "[]", -1},          // "]" ends the range, the bracket runs on
      {L"[a-\\]]", "[]", -1},       // the escaped "]" ends a reversed range
      {L"[ca-cb]", "[abc]", -1},
      {L"[a-\\z]", "[abcdefghijklmnopqrstuvwxyz]", -1},
      {L"a)b", "a", 1},
      {L")", "-", 0},
      {L"", "-", 0},
      {L"()", "-", -1},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "pattern " << c.pattern);
    int pos = 0;
    std::unique_ptr<AST> tree(Parser::parse_ERE(c.pattern, pos));
    EXPECT_EQ(Shape(tree.get()), c.shape);
    EXPECT_EQ(pos, c.stop < 0 ? static_cast<int>(std::wcslen(c.pattern)) : c.stop);
  }
}

// Constructs cut off by the end of the text stop on the terminator.
TEST(RegExpParser, StopsAtTheTerminator) {
  const ShapeCase cases[] = {
      {L"[a-", "[]", -1},
      {L"[a-\\", "[]", -1},
      {L"[\\", "[\\x0]", -1},
      {L"[[:", "[]", -1},
      {L"[[.a", "[]", -1},
      {L"[[=a=", "[]", -1},
      {L"[^", "[^]", -1},
      {L"[", "[]", -1},
      {L"a{1,", "rep1,0(a)", -1},
      {L"a{", "rep0,0(a)", -1},
      {L"(", "-", -1},
      {L"\\", "-", -1},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "pattern " << c.pattern);
    auto text = Exact(c.pattern);
    int pos = 0;
    std::unique_ptr<AST> tree(Parser::parse_ERE(text.get(), pos));
    EXPECT_EQ(Shape(tree.get()), c.shape);
    EXPECT_EQ(pos, static_cast<int>(std::wcslen(c.pattern)));
  }
}

TEST(RegExpParser, BracketOnItsOwn) {
  auto text = Exact(L"x[^a-c]y");
  int pos = 2;
  std::unique_ptr<AST> node(Parser::parse_BE(text.get(), pos));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(Shape(node.get()), "[^abc]");
  EXPECT_EQ(pos, 7);
  // Overlapping and unordered ranges keep one sorted copy of each member.
  pos = 0;
  node.reset(Parser::parse_BE(L"zd-fa-e]", pos));
  EXPECT_EQ(Shape(node.get()), "[abcdefz]");
  EXPECT_EQ(pos, 8);
}

// Class names run over alphabetic characters as the C library sees them.
TEST(RegExpParser, ClassNameRunFollowsTheLocale) {
  const char* saved = std::setlocale(LC_CTYPE, nullptr);
  std::string old = saved ? saved : "C";
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  int pos = 0;
  std::unique_ptr<AST> node(Parser::parse_ERE(L"[[:\u00e9t\u00e9:]x]", pos));
  std::setlocale(LC_CTYPE, old.c_str());
  EXPECT_EQ(Shape(node.get()), "[x]");
}

TEST(RegExpParser, RefusesPatternsOverTheBounds) {
  std::wstring nested(10000, L'(');
  nested += L"a";
  nested += std::wstring(10000, L')');
  std::wstring wide = L"[";
  wide += static_cast<wchar_t>(1);
  wide += L'-';
  wide += static_cast<wchar_t>(0x10FFFF);
  wide += L']';
  std::wstring many(70000, L'a');
  struct Case {
    std::wstring pattern;
    int at;  // where the refused construct starts
  } cases[] = {
      {nested, kMaxNesting},
      {L"xa{100000}", 2},
      {L"a{1,256}", 1},
      {L"a{99999999999999999999}", 1},
      {L"x" + wide, 1},
      {many, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pattern of length " << c.pattern.size());
    int pos = 0;
    errno = 0;
    std::unique_ptr<AST> tree(Parser::parse_ERE(c.pattern.c_str(), pos));
    EXPECT_EQ(tree, nullptr);
    EXPECT_EQ(errno, static_cast<int>(kCodeRefused));
    if (c.at >= 0) {
      EXPECT_EQ(pos, c.at);
    }
    EXPECT_NE(c.pattern[pos], L'\0');  // a caller sees the text was not read
  }
  // At the bounds themselves the patterns are read.
  std::wstring deep(kMaxNesting, L'(');
  deep += L"a";
  int pos = 0;
  std::unique_ptr<AST> tree(Parser::parse_ERE(deep.c_str(), pos));
  EXPECT_NE(tree, nullptr);
  pos = 0;
  tree.reset(Parser::parse_ERE(L"a{255,255}", pos));
  EXPECT_EQ(Shape(tree.get()), "rep255,255(a)");
  int zero = 0;
  EXPECT_EQ(Parser::parse_ERE(nullptr, zero), nullptr);
  EXPECT_EQ(errno, static_cast<int>(kCodeNullPointer));
}

// Trees too deep for recursion (long runs, stacked repetitions) are deleted
// without running out of stack.
TEST(RegExpParser, DeepTreesAreDeletedSafely) {
  std::wstring run(30000, L'a');
  std::wstring stars = L"a" + std::wstring(30000, L'*');
  for (const std::wstring& p : {run, stars}) {
    int pos = 0;
    AST* tree = Parser::parse_ERE(p.c_str(), pos);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(pos, static_cast<int>(p.size()));
    delete tree;
  }
}
