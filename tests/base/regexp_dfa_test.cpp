// Transition tables: exact layouts, structural invariants, the walk against a
// simulation of the automaton it came from, minimality, and refusal of
// automata over the bounds.
#include "core/base/regexp/dfa.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cwctype>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/base/regexp/ast.h"
#include "core/base/regexp/limits.h"
#include "core/base/regexp/parser.h"

using namespace kuvcore::RegExp;

namespace {

NFA* Wrap(NFA* core) {
  return NFA::concatenate(NFA::concatenate(NFA::accept_anything(), core), NFA::accept_anything());
}

// The automaton the selection of a regular expression builds: null when the
// pattern is refused or not read to its end.
NFA* RegexAutomaton(const std::wstring& pattern) {
  int pos = 0;
  std::unique_ptr<AST> tree(Parser::parse_ERE(pattern.c_str(), pos));
  if (pattern[pos] != 0) return nullptr;
  NFA* core = AST::build_expression(tree.get());
  return core ? Wrap(core) : nullptr;
}

DFA* Regex(const std::wstring& pattern) {
  NFA* nfa = RegexAutomaton(pattern);
  return nfa ? DFA::convert(nfa) : nullptr;
}

// Substring selections, with or without case.
DFA* Substring(const std::wstring& text, bool ignore_case) {
  NFA* nfa = NFA::accept_anything();
  for (wchar_t c : text) {
    NFA* one;
    if (ignore_case) {
      Bracket b;
      b.add(static_cast<int32_t>(towlower(c)), static_cast<int32_t>(towlower(c)));
      b.add(static_cast<int32_t>(towupper(c)), static_cast<int32_t>(towupper(c)));
      one = NFA::bracket(b);
    } else {
      one = NFA::accept_symbol(Symbol::Character(c));
    }
    nfa = NFA::concatenate(nfa, one);
  }
  return DFA::convert(NFA::concatenate(nfa, NFA::accept_anything()));
}

// Test-only: runs the nondeterministic automaton on begin marker, text, end
// marker.
bool Simulate(const NFA& nfa, const std::wstring& text) {
  std::vector<Symbol> input{Symbol::Begin()};
  for (wchar_t c : text) input.push_back(Symbol::Character(c));
  input.push_back(Symbol::End());
  StateSet current;
  current.add(nfa.start());
  for (const Symbol& sym : input) {
    StateSet next;
    for (State* s : current) next.add_all(s->targets_of(sym));
    current = std::move(next);
  }
  for (State* s : current) {
    if (s->accepting) return true;
  }
  return false;
}

// The states of a table: offset -> (symbol -> target), plus default.
struct Row {
  std::map<std::pair<uint32_t, int32_t>, uint32_t> own;
  uint32_t fallback;
};

std::map<uint32_t, Row> Rows(const DFA& t) {
  std::map<uint32_t, Row> rows;
  uint32_t at = 0;
  while (at < t.count) {
    Row row;
    uint32_t i = at;
    while (t.entries[i].kind != Entry::kDefault) {
      row.own[{t.entries[i].kind, t.entries[i].code_point}] = t.entries[i].target;
      ++i;
    }
    row.fallback = t.entries[i].target;
    rows[at] = row;
    at = i + 1;
  }
  return rows;
}

// The layout every table keeps.
void ExpectWellFormed(const DFA& t) {
  ASSERT_GT(t.count, 0u);
  ASSERT_EQ(t.entries[t.count - 1].kind, Entry::kDefault);
  std::map<uint32_t, Row> rows = Rows(t);
  ASSERT_TRUE(rows.count(t.start));
  EXPECT_TRUE(t.threshold == t.count || rows.count(t.threshold));
  uint32_t at = 0;
  for (const auto& r : rows) {
    // Characters ascending, then at most one begin and one end entry.
    uint32_t i = r.first;
    int64_t last_cp = INT64_MIN;
    while (t.entries[i].kind == Entry::kCharacter) {
      EXPECT_GT(t.entries[i].code_point, last_cp);
      last_cp = t.entries[i].code_point;
      ++i;
    }
    if (t.entries[i].kind == Entry::kBegin) ++i;
    if (t.entries[i].kind == Entry::kEnd) ++i;
    EXPECT_EQ(t.entries[i].kind, Entry::kDefault) << "entry " << i;
    for (uint32_t j = r.first; j <= i; ++j) {
      EXPECT_TRUE(rows.count(t.entries[j].target)) << "target of entry " << j;
      if (t.entries[j].kind != Entry::kCharacter) {
        EXPECT_EQ(t.entries[j].code_point, 0);
      }
    }
    for (const auto& own : r.second.own) EXPECT_NE(own.second, r.second.fallback);
    at = i + 1;
  }
  EXPECT_EQ(at, t.count);
}

// Test-only distinguishability search: marks every pair of states that some
// symbol sequence tells apart (acceptance = offset below threshold); a pair
// left unmarked means the table is not minimal. Every state must also be
// reachable from the start.
void ExpectMinimal(const DFA& t) {
  std::map<uint32_t, Row> rows = Rows(t);
  std::vector<uint32_t> ids;
  std::map<uint32_t, size_t> index;
  for (const auto& r : rows) {
    index[r.first] = ids.size();
    ids.push_back(r.first);
  }
  std::set<std::pair<uint32_t, int32_t>> symbols;
  for (const auto& r : rows) {
    for (const auto& own : r.second.own) symbols.insert(own.first);
  }
  auto go = [&](uint32_t s, const std::pair<uint32_t, int32_t>* sym) {
    const Row& row = rows.at(s);
    if (sym) {
      auto it = row.own.find(*sym);
      if (it != row.own.end()) return it->second;
    }
    return row.fallback;
  };
  const size_t n = ids.size();
  std::vector<std::vector<char>> apart(n, std::vector<char>(n, 0));
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) apart[i][j] = (ids[i] < t.threshold) != (ids[j] < t.threshold);
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        if (apart[i][j]) continue;
        // Every listed symbol, plus one that no state lists (the default).
        bool split = apart[index[go(ids[i], nullptr)]][index[go(ids[j], nullptr)]];
        for (auto it = symbols.begin(); !split && it != symbols.end(); ++it) {
          split = apart[index[go(ids[i], &*it)]][index[go(ids[j], &*it)]];
        }
        if (split) apart[i][j] = apart[j][i] = changed = true;
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      EXPECT_TRUE(apart[i][j]) << "states at " << ids[i] << " and " << ids[j] << " are equivalent";
    }
  }
  std::set<uint32_t> seen{t.start};
  std::vector<uint32_t> todo{t.start};
  while (!todo.empty()) {
    uint32_t s = todo.back();
    todo.pop_back();
    std::vector<uint32_t> next{rows.at(s).fallback};
    for (const auto& own : rows.at(s).own) next.push_back(own.second);
    for (uint32_t x : next) {
      if (seen.insert(x).second) todo.push_back(x);
    }
  }
  EXPECT_EQ(seen.size(), n) << "unreachable states";
}

// Random patterns using every construct of the dialect over a small
// alphabet.
std::wstring RandomPattern(std::mt19937& rng, int depth = 0) {
  static const wchar_t* atoms[] = {L"a", L"b", L"c", L".", L"[ab]", L"[^a]", L"[]", L"[^]",
                                   L"[a-c]", L"^", L"$", L"\\*", L"[c-a]", L"a{x"};
  static const wchar_t* reps[] = {L"*", L"+", L"?", L"{2}", L"{1,3}", L"{2,}", L"{0}", L"{3,1}", L"{,2}"};
  std::wstring out;
  const int items = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < items; ++i) {
    const unsigned pick = rng() % 10;
    if (pick < 2 && depth < 3) {
      out += L"(" + RandomPattern(rng, depth + 1) + L")";
    } else if (pick == 2 && depth < 3) {
      out += RandomPattern(rng, depth + 1) + L"|";
    } else {
      out += atoms[rng() % (sizeof atoms / sizeof *atoms)];
    }
    if (rng() % 3 == 0) out += reps[rng() % (sizeof reps / sizeof *reps)];
  }
  return out;
}

std::wstring RandomText(std::mt19937& rng) {
  static const wchar_t letters[] = L"abcz\n";
  std::wstring t;
  const int n = static_cast<int>(rng() % 9);
  for (int i = 0; i < n; ++i) t += letters[rng() % 5];
  return t;
}

}  // namespace

TEST(RegExpDFA, ExactTables) {
  // ab: the accepting state alone at offset 0, then the start, then the
  // state after a.
  std::unique_ptr<DFA> ab(Regex(L"ab"));
  ASSERT_NE(ab, nullptr);
  EXPECT_EQ(ab->count, 6u);
  EXPECT_EQ(ab->threshold, 1u);
  EXPECT_EQ(ab->start, 1u);
  const Entry want[] = {{0, 0, 0}, {3, L'a', 3}, {0, 0, 1}, {3, L'a', 3}, {3, L'b', 0}, {0, 0, 1}};
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(ab->entries[i].kind, want[i].kind) << i;
    EXPECT_EQ(ab->entries[i].code_point, want[i].code_point) << i;
    EXPECT_EQ(ab->entries[i].target, want[i].target) << i;
  }

  // Everything accepted: one state, one default entry.
  for (DFA* all : {Substring(L"", false), Regex(L""), Regex(L"a*")}) {
    std::unique_ptr<DFA> t(all);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->count, 1u);
    EXPECT_EQ(t->start, 0u);
    EXPECT_EQ(t->threshold, 1u);
    EXPECT_EQ(t->entries[0].kind, Entry::kDefault);
    EXPECT_EQ(t->entries[0].target, 0u);
    EXPECT_TRUE(t->matches(L"anything"));
    EXPECT_TRUE(t->matches(L""));
  }

  // Nothing accepted.
  std::unique_ptr<DFA> none(Regex(L"[]"));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->count, 1u);
  EXPECT_EQ(none->threshold, 0u);
  EXPECT_FALSE(none->matches(L""));

  // ^a: the start state has its own begin-marker entry.
  std::unique_ptr<DFA> anchored(Regex(L"^a"));
  ASSERT_NE(anchored, nullptr);
  bool begin_entry = false;
  for (uint32_t i = anchored->start; anchored->entries[i].kind != Entry::kDefault; ++i) {
    begin_entry |= anchored->entries[i].kind == Entry::kBegin;
  }
  EXPECT_TRUE(begin_entry);
  EXPECT_TRUE(anchored->matches(L"ab"));
  EXPECT_FALSE(anchored->matches(L"ba"));
}

TEST(RegExpDFA, WalkMatchesSelections) {
  const struct {
    const wchar_t* pattern;
    std::vector<const wchar_t*> yes, no;
  } cases[] = {
      {L"^ab", {L"abc", L"ab"}, {L"cab", L""}},
      {L"b$", {L"ab"}, {L"ba"}},
      {L"a.c", {L"xabcx"}, {L"ac", L"a\nc"}},
      {L"x.", {L"x", L"xy"}, {L"y"}},  // "." also takes the end marker
      {L".", {L"", L"a"}, {}},
      {L"^$", {L""}, {L"a"}},
      {L"a{2}", {L"baab"}, {L"aba"}},
      {L"(ab)+c", {L"ababc", L"abc"}, {L"ac", L"abac"}},
      {L"[^a]", {L"", L"aab"}, {}},
      {L"^[^a]$", {L"b"}, {L"a", L"bb"}},
      {L"colou?r", {L"color", L"my colour"}, {L"colr"}},
  };
  for (const auto& c : cases) {
    std::unique_ptr<DFA> t(Regex(c.pattern));
    ASSERT_NE(t, nullptr) << c.pattern;
    for (const wchar_t* s : c.yes) EXPECT_TRUE(t->matches(s)) << c.pattern << " on " << s;
    for (const wchar_t* s : c.no) EXPECT_FALSE(t->matches(s)) << c.pattern << " on " << s;
  }
  // The walk one symbol at a time gives the same answer.
  std::unique_ptr<DFA> t(Regex(L"b$"));
  uint32_t s = t->initial();
  s = t->next(s, L'a');
  s = t->next(s, L'b');
  EXPECT_TRUE(t->matches_at_end(s));
  EXPECT_FALSE(t->matches_at_end(t->next(s, L'a')));
}

// Case mapping depends on the locale: fix it so both builds agree.
TEST(RegExpDFA, CaseFreeSubstring) {
  const char* saved = std::setlocale(LC_CTYPE, nullptr);
  std::string old = saved ? saved : "C";
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  std::unique_ptr<DFA> k(Substring(L"K", true));
  std::unique_ptr<DFA> umlaut(Substring(L"\u00e4b", true));
  std::unique_ptr<DFA> exact(Substring(L"aB", false));
  std::unique_ptr<DFA> loose(Substring(L"aB", true));
  std::setlocale(LC_CTYPE, old.c_str());
  ASSERT_NE(k, nullptr);
  std::set<int32_t> start_chars;
  for (uint32_t i = k->start; k->entries[i].kind == Entry::kCharacter; ++i) {
    start_chars.insert(k->entries[i].code_point);
  }
  EXPECT_EQ(start_chars, (std::set<int32_t>{L'K', L'k'}));
  EXPECT_TRUE(umlaut->matches(L"x\u00c4By"));
  EXPECT_TRUE(loose->matches(L"xxAbyy"));
  EXPECT_FALSE(exact->matches(L"xxAbyy"));
  EXPECT_TRUE(exact->matches(L"aB"));
}

// Random patterns: every table is well formed and minimal, and its walk
// agrees with the automaton it was made from.
TEST(RegExpDFA, AgreesWithTheAutomatonAndIsMinimal) {
  std::mt19937 rng(20240611);
  int built = 0;
  for (int round = 0; round < 400; ++round) {
    const std::wstring pattern = RandomPattern(rng);
    SCOPED_TRACE(testing::Message() << "pattern " << pattern);
    std::unique_ptr<NFA> nfa(RegexAutomaton(pattern));
    if (!nfa) continue;  // stopped at a ")" that an empty group left
    std::unique_ptr<NFA> model(nfa->clone());
    std::unique_ptr<DFA> table(DFA::convert(nfa.release()));
    ASSERT_NE(table, nullptr);
    ++built;
    ExpectWellFormed(*table);
    ExpectMinimal(*table);
    for (int i = 0; i < 30; ++i) {
      const std::wstring text = RandomText(rng);
      ASSERT_EQ(table->matches(text.c_str(), text.size()), Simulate(*model, text))
          << "text of length " << text.size();
    }
  }
  EXPECT_GT(built, 300);
}

// Two states that agree on the symbols of one of them but not of the other
// must stay apart: p and q both go to A on a, only q does on b.
TEST(RegExpDFA, EquivalenceLooksAtBothStatesSymbols) {
  std::unique_ptr<NFA> nfa(new NFA());
  for (int i = 0; i < 5; ++i) nfa->states.add(new State());
  State* s = nfa->states[0];
  State* p = nfa->states[1];
  State* q = nfa->states[2];
  State* a = nfa->states[3];
  State* d = nfa->states[4];
  auto to = [](State* x) {
    StateSet set;
    set.add(x);
    return set;
  };
  s->transitions.add(Transition(Symbol::Character(L'x'), to(q)));
  s->transitions.add(Transition(Symbol::Character(L'y'), to(p)));
  s->defaults.add(d);
  p->transitions.add(Transition(Symbol::Character(L'a'), to(a)));
  p->defaults.add(d);
  q->transitions.add(Transition(Symbol::Character(L'a'), to(a)));
  q->transitions.add(Transition(Symbol::Character(L'b'), to(a)));
  q->defaults.add(d);
  a->accepting = true;
  a->defaults.add(d);
  d->defaults.add(d);
  nfa->recount();
  std::unique_ptr<NFA> model(nfa->clone());
  std::unique_ptr<DFA> t(DFA::convert(nfa.release()));
  ASSERT_NE(t, nullptr);
  ExpectMinimal(*t);
  // The automaton reads no markers of its own: feed the symbols directly.
  auto run = [&t](const wchar_t* text) {
    uint32_t st = t->start;
    for (; *text; ++text) st = t->next(st, *text);
    return st < t->threshold;
  };
  EXPECT_TRUE(run(L"xb"));
  EXPECT_TRUE(run(L"xa"));
  EXPECT_TRUE(run(L"ya"));
  EXPECT_FALSE(run(L"yb"));
  EXPECT_EQ(Rows(*t).size(), 5u);
}

TEST(RegExpDFA, RefusesHostileAutomata) {
  std::wstring nested(10000, L'(');
  nested += L"a";
  nested += std::wstring(10000, L')');
  for (const std::wstring& p : {std::wstring(L"(a|b)*a(a|b){20}"), nested, std::wstring(L"a{100000}"),
                                std::wstring(L"((a{255}){255}){255}"), std::wstring(L"(a|b)*a(a|b){12}(c|d)*c(c|d){12}"),
                                std::wstring(3000, L'a')}) {
    SCOPED_TRACE(testing::Message() << "pattern of length " << p.size());
    errno = 0;
    std::unique_ptr<DFA> t(Regex(p));
    EXPECT_EQ(t, nullptr);
    // Deep nesting stops the parse short of the end, which the selection
    // refuses like an unbalanced ")"; the others leave code 20.
    if (p[0] != L'(' || p.size() < 100) {
      EXPECT_EQ(errno, static_cast<int>(kCodeRefused));
    }
  }
  errno = 0;
  EXPECT_EQ(DFA::convert(nullptr), nullptr);
  EXPECT_EQ(errno, static_cast<int>(kCodeRefused));
  // Patterns that are large but not explosive are kept.
  std::wstring text;
  for (int i = 0; i < 4000; ++i) text += static_cast<wchar_t>(L'a' + (i * 7 + i / 26) % 26);
  std::unique_ptr<DFA> long_literal(Regex(text));
  ASSERT_NE(long_literal, nullptr);
  EXPECT_TRUE(long_literal->matches((L"<" + text + L">").c_str()));
  EXPECT_FALSE(long_literal->matches(text.substr(1).c_str()));
  std::unique_ptr<DFA> wide(Regex(L"[\u4e00-\u9fa5]+x"));
  ASSERT_NE(wide, nullptr);
  EXPECT_TRUE(wide->matches(L"\u4e2dx"));
  EXPECT_FALSE(wide->matches(L"ax"));
}
