// Lists, state merges and the automata built from trees.
#include "core/base/regexp/nfa.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/base/regexp/ast.h"
#include "core/base/regexp/parser.h"
#include "core/base/regexp/state.h"

using namespace kuvcore::RegExp;

namespace {

// Test-only simulation: the set of states after each symbol.
bool Simulate(const NFA& nfa, const std::vector<Symbol>& input) {
  StateSet current;
  current.add(nfa.start());
  for (const Symbol& sym : input) {
    StateSet next;
    // All the states move on the symbol together and their targets are united. Once the set is
    // empty it stays empty, and the answer is false.
    for (State* s : current) next.add_all(s->targets_of(sym));
    current = std::move(next);
  }
  // One accepting state among those reached is enough, whatever the others are.
  for (State* s : current) {
    if (s->accepting) return true;
  }
  return false;
}

// Adds no begin or end marker. A test that wants one passes the symbol itself, as with
// Symbol::End() below.
std::vector<Symbol> Chars(const wchar_t* text) {
  std::vector<Symbol> out;
  for (; *text; ++text) out.push_back(Symbol::Character(*text));
  return out;
}

// Whether the whole text (no markers) is accepted by the pattern's automaton.
bool Accepts(const wchar_t* pattern, const wchar_t* text) {
  int pos = 0;
  std::unique_ptr<AST> tree(Parser::parse_ERE(pattern, pos));
  std::unique_ptr<NFA> nfa(AST::build_expression(tree.get()));
  // A null automaton counts as not accepting and is never simulated.
  return nfa && Simulate(*nfa, Chars(text));
}

}  // namespace

TEST(RegExpVectorList, CapacityFollowsTheGrowthRule) {
  VectorList<int> list;
  EXPECT_EQ(list.capacity(), 8u);
  std::vector<uint32_t> seen;
  for (int i = 0; i < 40; ++i) {
    list.add(i);
    // Notes a capacity only when it differs from the last one, so 40 additions leave just the four
    // sizes passed through.
    if (seen.empty() || seen.back() != list.capacity()) seen.push_back(list.capacity());
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{8, 16, 32, 64}));
  // Shrinking waits until the count is well below half.
  const struct {
    uint32_t count, capacity;
  } steps[] = {{31, 64}, {27, 32}, {13, 32}, {11, 16}, {5, 16}, {3, 8}, {0, 8}};
  // Each step shrinks the list the one before it left, so the order matters. 31 of 64 keeps its
  // room though under half, 27 drops to 32; 13 of 32 stays, 11 drops to 16; 5 of 16 stays, 3 drops
  // to 8, which remains even at count 0.
  for (const auto& step : steps) {
    list.truncate(step.count);
    EXPECT_EQ(list.capacity(), step.capacity) << "count " << step.count;
  }
  // Inserting at the front gives 4, 3, 2, 1, 0. The argument of remove is an index, so the value 3
  // goes, not the value 1.
  for (int i = 0; i < 5; ++i) list.insert(0, i);
  list.remove(1);
  std::vector<int> items(list.begin(), list.end());
  EXPECT_EQ(items, (std::vector<int>{4, 2, 1, 0}));
}

TEST(RegExpState, AddTransitionsMergesBySymbol) {
  State a, b, x, y, da, db;
  auto one = [](State* s) {
    StateSet set;
    set.add(s);
    return set;
  };
  a.transitions.add(Transition(Symbol::Character(L'p'), one(&x)));
  a.transitions.add(Transition(Symbol::Character(L'q'), one(&x)));
  a.defaults.add(&da);
  b.transitions.add(Transition(Symbol::Character(L'q'), one(&y)));
  b.transitions.add(Transition(Symbol::End(), one(&y)));
  b.defaults.add(&db);
  b.accepting = true;
  // A symbol that a state does not list follows its default, so the merged state has to write that
  // out. Here p leads to x and db, q to x and y, the end marker to y and da, and the default to da
  // and db.
  a.add_transitions(&b);
  EXPECT_TRUE(a.accepting);
  ASSERT_EQ(a.transitions.count(), 3u);
  // Only in a: b's default joins; in both: the union; only in b: a's default.
  EXPECT_TRUE(a.transitions[0].targets == [&] { StateSet s = one(&x); s.add(&db); return s; }());
  EXPECT_TRUE(a.transitions[1].targets == [&] { StateSet s = one(&x); s.add(&y); return s; }());
  EXPECT_TRUE(a.transitions[2].symbol == Symbol::End());
  EXPECT_TRUE(a.transitions[2].targets == [&] { StateSet s = one(&y); s.add(&da); return s; }());
  EXPECT_TRUE(a.defaults == [&] { StateSet s = one(&da); s.add(&db); return s; }());

  // Merging a state into itself leaves it as it was.
  b.add_transitions(&b);
  // Both symbols are listed on both sides here, so db must not join their targets.
  ASSERT_EQ(b.transitions.count(), 2u);
  EXPECT_TRUE(b.transitions[0].targets == one(&y));
  EXPECT_TRUE(b.transitions[1].targets == one(&y));
  EXPECT_TRUE(b.defaults == one(&db));
  EXPECT_TRUE(b.accepting);

  a.minimize();  // nothing equals the default here
  EXPECT_EQ(a.transitions.count(), 3u);
  State c;
  c.defaults.add(&da);
  // r leads exactly where the default leads, so the transition adds nothing and minimize drops it.
  c.transitions.add(Transition(Symbol::Character(L'r'), one(&da)));
  c.minimize();
  EXPECT_EQ(c.transitions.count(), 0u);
}

TEST(RegExpNFA, BasicAutomataAndJoins) {
  std::unique_ptr<NFA> sym(NFA::accept_symbol(Symbol::Character(L'a')));
  // The start, the accepting state after the symbol, and a third state that does not accept.
  ASSERT_EQ(sym->states.count(), 3u);
  EXPECT_FALSE(sym->states[0]->accepting);
  EXPECT_TRUE(sym->states[1]->accepting);
  EXPECT_FALSE(sym->states[2]->accepting);
  EXPECT_TRUE(Simulate(*sym, Chars(L"a")));
  EXPECT_FALSE(Simulate(*sym, Chars(L"b")));
  EXPECT_FALSE(Simulate(*sym, Chars(L"aa")));

  Bracket neg;
  neg.negated = true;
  neg.add(L'a', L'b');
  std::unique_ptr<NFA> br(NFA::bracket(neg));
  EXPECT_FALSE(Simulate(*br, Chars(L"a")));
  EXPECT_TRUE(Simulate(*br, Chars(L"c")));
  EXPECT_TRUE(Simulate(*br, {Symbol::End()}));  // markers are "any symbol" too

  // A clone is independent of its source.
  std::unique_ptr<NFA> copy(sym->clone());
  // Changes the source after the copy was taken. The copy still accepts "a" only if it has states
  // of its own.
  sym->states[1]->accepting = false;
  EXPECT_TRUE(Simulate(*copy, Chars(L"a")));

  // concatenate takes over both operands, hence the release: copy must not delete its automaton as
  // well.
  NFA* joined = NFA::concatenate(copy.release(), NFA::accept_symbol(Symbol::Character(L'b')));
  std::unique_ptr<NFA> ab(joined);
  EXPECT_TRUE(Simulate(*ab, Chars(L"ab")));
  EXPECT_FALSE(Simulate(*ab, Chars(L"a")));
  size_t kept = ab->weight();
  ab->recount();
  // Counting afresh from the states must give the weight that the join left behind.
  EXPECT_EQ(ab->weight(), kept);

  // Null operands are consumed and refused, not followed.
  errno = 0;
  EXPECT_EQ(NFA::concatenate(nullptr, NFA::accept_anything()), nullptr);
  // errno was cleared just before the call, so an older value cannot satisfy this.
  EXPECT_EQ(errno, static_cast<int>(kCodeRefused));
  EXPECT_EQ(NFA::concatenate(NFA::accept_anything(), nullptr), nullptr);
}

TEST(RegExpNFA, BuiltAutomataAcceptTheirLanguage) {
  // A maximum of 0 means no upper bound, so a{0} reads like a* and takes "aaaa". With a{3,2} the
  // minimum wins and exactly three are needed. a{x is a{0} followed by x.
  const struct {
    const wchar_t* pattern;
    std::vector<const wchar_t*> yes, no;
  } cases[] = {
      {L"ab|cd", {L"ab", L"cd"}, {L"", L"abcd", L"ad"}},
      {L"a(b|c)d", {L"abd", L"acd"}, {L"ad", L"abcd"}},
      {L"ab*", {L"a", L"abbb"}, {L"abab", L""}},
      {L"(ab)*", {L"", L"ab", L"abab"}, {L"aba"}},
      {L"a{2}", {L"aa"}, {L"a", L"aaa"}},
      {L"a{2,}", {L"aa", L"aaaaa"}, {L"a"}},
      {L"a{2,4}", {L"aa", L"aaa", L"aaaa"}, {L"a", L"aaaaa"}},
      {L"a{3,2}", {L"aaa"}, {L"aa", L"aaaa"}},
      {L"a{0}", {L"", L"aaaa"}, {L"b"}},
      {L"(a|b)?c", {L"c", L"ac", L"bc"}, {L"abc"}},
      {L"(a*)*b", {L"b", L"aab"}, {L"a"}},
      {L"(a*|b)+", {L"", L"ab", L"bba"}, {L"c"}},
      {L"[a-c]", {L"b"}, {L"d"}},
      {L"[]", {}, {L"", L"a"}},
      {L"a{x", {L"x", L"aax"}, {L"a"}},
  };
  // Texts are matched whole, because Accepts puts no accept_anything around the pattern: ab|cd
  // refuses "abcd".
  for (const auto& c : cases) {
    for (const wchar_t* t : c.yes) EXPECT_TRUE(Accepts(c.pattern, t)) << c.pattern << " on " << t;
    for (const wchar_t* t : c.no) EXPECT_FALSE(Accepts(c.pattern, t)) << c.pattern << " on " << t;
  }
}

TEST(RegExpNFA, BuildOfNoExpressionAcceptsTheEmptyText) {
  // A null tree is what the parser returns for "()", so it must give an automaton and not a
  // refusal.
  std::unique_ptr<NFA> empty(AST::build_expression(nullptr));
  ASSERT_NE(empty, nullptr);
  // With no input the start itself has to accept.
  EXPECT_TRUE(Simulate(*empty, {}));
  EXPECT_FALSE(Simulate(*empty, Chars(L"a")));
  // No transition leads into the start, so it joins like any other.
  std::unique_ptr<NFA> joined(NFA::concatenate(AST::build_expression(nullptr),
                                               NFA::accept_symbol(Symbol::Character(L'a'))));
  EXPECT_TRUE(Simulate(*joined, Chars(L"a")));
  EXPECT_FALSE(Simulate(*joined, Chars(L"aa")));
}

TEST(RegExpNFA, BuildRefusesAutomataOverTheWeight) {
  // No single count exceeds the parser's limit of 255; the product is what grows. The first
  // pattern asks for 255 * 255 * 255 = 16581375 copies of a, the second for 200 * 200 = 40000
  // brackets of 26 letters.
  for (const wchar_t* p : {L"((a{255}){255}){255}", L"([a-z]{200}){200}",
                           L"(a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p){255}"}) {
    int pos = 0;
    std::unique_ptr<AST> tree(Parser::parse_ERE(p, pos));
    // The parser must accept the pattern, so that the refusal below comes from the build. It also
    // guards the call through tree.
    ASSERT_NE(tree, nullptr) << p;
    errno = 0;
    std::unique_ptr<NFA> nfa(tree->build());
    EXPECT_EQ(nfa, nullptr) << p;
    EXPECT_EQ(errno, static_cast<int>(kCodeRefused)) << p;
  }
}
