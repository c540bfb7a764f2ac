// Reads of an attribute link by value: the select scans, the pattern
// matchers of string scans, the smallest and largest values, the holders
// of a value, and the holder walk of an Indexed value.
#include "core/structures/link_values.h"

#include <cerrno>
#include <cwctype>
#include <memory>
#include <new>
#include <vector>

#include "core/base/error.h"
#include "core/base/regexp/ast.h"
#include "core/base/regexp/dfa.h"
#include "core/base/regexp/nfa.h"
#include "core/base/regexp/parser.h"
#include "core/base/string.h"
#include "core/base/utf8.h"

namespace kuvcore {

namespace {

// Answers questions about an attribute link by walking or searching its value tree. Init turns the
// bounds into keys, places a cursor and finds the first hit, while op_ keeps a simpler operation
// that Scan applies to the keys after it. A hit is published as has_current_ plus a vid, and the
// cursor stays on it so that its data can still be read. Pattern operations build a Matcher once
// and run it over stored texts. RValues walks downwards with its cursor one key ahead, and the
// single-value reads use one cursor or one lookup.
const wchar_t* TextOf(const Value& v) {
  const String* s = v.GetString();
  return s == nullptr ? L"" : s->c_str();
}

// Maps one character to one character, so folding keeps a text's length and the count test in
// Matches holds for LikeNoCase too.
wchar_t Upper(uint32_t c) { return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))); }

// The select test of an ordered key against a bound; a NaN on either side
// counts as the key below the bound.
template <class K>
bool CheckOrder(K key, K bound, Operation op) {
  // Both comparisons are false for a NaN, which is how it falls through to -1. Key 7 against bound
  // 5 gives 1, so Greater passes and LessEqual does not.
  return Link::Values::Accepts(op, key == bound ? 0 : (bound < key ? 1 : -1));
}

// The automaton of "anything, then middle, then anything": a match of middle
// anywhere in the text. Consumes middle; null with errno on failure.
RegExp::DFA* Anywhere(RegExp::NFA* middle) {
  if (middle == nullptr) return nullptr;
  // The wildcards on both sides let one pass over the whole text decide, with the answer read in
  // the state reached at its end.
  RegExp::NFA* nfa = RegExp::NFA::concatenate(RegExp::NFA::accept_anything(), middle);
  nfa = RegExp::NFA::concatenate(nfa, RegExp::NFA::accept_anything());
  return nfa == nullptr ? nullptr : RegExp::DFA::convert(nfa);
}

}  // namespace

// ---- pattern matchers ---------------------------------------------------------

// Tells whether a stored text holds a match. Like and LikeNoCase look for
// the pattern's code points among the text's (both sides mapped by
// towupper for LikeNoCase, the rule of UTF8::Like); a regular expression
// runs its automaton over the text's code points.
class Link::Values::Matcher {
 public:
  ~Matcher() { delete dfa_; }

  // Like and LikeNoCase; null only when memory runs out.
  static Matcher* ForSubstring(const wchar_t* pattern, bool noCase) {
    auto* m = new (std::nothrow) Matcher();
    if (m == nullptr) return nullptr;
    m->upper_ = noCase;
    // The table must be filled before the pattern is read, because Map takes ASCII characters from
    // it.
    for (uint32_t c = 0; c < 128; ++c) m->ascii_[c] = noCase ? static_cast<uint32_t>(Upper(c)) : c;
    try {
      for (const wchar_t* p = pattern; *p != 0; ++p) m->pattern_.push_back(m->Map(static_cast<uint32_t>(*p)));
    } catch (const std::bad_alloc&) {
      delete m;
      return nullptr;
    }
    // An empty pattern is settled here, so Matches may read pattern_[0] without a test.
    m->all_ = m->pattern_.empty();
    errno = 0;
    return m;
  }

  // RegExpMatch; null with error set when the pattern is refused.
  static Matcher* ForExpression(const wchar_t* pattern, int& error) {
    int position = 0;
    // A null tree is ambiguous: it means the empty expression when errno is still 0 and a failure
    // otherwise, so errno has to start clean.
    errno = 0;
    RegExp::AST* tree = RegExp::Parser::parse_ERE(pattern, position);
    // The parser reports how far it read; any character left over refuses the pattern even when a
    // tree was built.
    const bool whole = pattern[position] == 0;
    if (!whole || (tree == nullptr && errno != 0)) {
      delete tree;
      error = errno != 0 ? errno : static_cast<int>(Error::kInvalidArgument);
      return nullptr;
    }
    auto* m = new (std::nothrow) Matcher();
    if (m == nullptr) {
      delete tree;
      error = Error::kOutOfMemory;
      return nullptr;
    }
    if (tree == nullptr) {
      m->all_ = true;  // the empty expression matches every text
      return m;
    }
    // The tree is needed only until the automaton is built, so it is freed before the result is
    // tested and both outcomes are covered.
    m->dfa_ = Anywhere(tree->build());
    delete tree;
    if (m->dfa_ == nullptr) {
      error = errno != 0 ? errno : static_cast<int>(Error::kInvalidArgument);
      delete m;
      return nullptr;
    }
    return m;
  }

  // Stored texts start with their character count, which bounds both walks. The automaton takes
  // every character; the substring search tries each start in turn. Pattern "ab" in "xaab" misses
  // at start 0, fails on its second character at start 1 and matches at start 2.
  bool Matches(const unsigned char* stored) const {
    if (all_) return true;
    uint32_t count = 0;
    unsigned n = utf8::GetCount(stored, utf8::kMaxCountBytes, &count);
    const uint8_t* p = stored + n;
    if (dfa_ != nullptr) {
      uint32_t state = dfa_->initial();
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t c;
        p += utf8::DecodeStored(p, &c);
        state = dfa_->next(state, static_cast<wchar_t>(c));
      }
      return dfa_->matches_at_end(state);
    }
    const size_t m = pattern_.size();
    // Keeps the unsigned count - start from wrapping. With 5 characters and a pattern of 3, starts
    // 0, 1 and 2 are tried; start 3 would leave only 2 characters.
    if (count < m) return false;
    const uint32_t first = pattern_[0];
    for (uint32_t start = 0; count - start >= m; ++start) {
      uint32_t c;
      const unsigned step = Next(p, c);
      if (c == first) {
        // q runs ahead through the candidate while p stays at its start, so a partial match costs
        // only one character of progress. Characters differ in byte length, hence the kept step.
        const uint8_t* q = p + step;
        size_t k = 1;
        for (; k < m; ++k) {
          uint32_t d;
          q += Next(q, d);
          if (d != pattern_[k]) break;
        }
        if (k == m) return true;
      }
      p += step;
    }
    return false;
  }

 private:
  Matcher() = default;

  // Pattern and text characters go through the same mapping, here or through the table in Next; a
  // change to one side alone would break LikeNoCase.
  uint32_t Map(uint32_t c) const {
    if (c < 0x80) return ascii_[c];
    return upper_ ? static_cast<uint32_t>(Upper(c)) : c;
  }
  // Decodes and maps the character at p; its bytes.
  unsigned Next(const uint8_t* p, uint32_t& c) const {
    // In UTF-8 a byte below 0x80 is a whole character, so decoding can be skipped.
    if (*p < 0x80) {
      c = ascii_[*p];
      return 1;
    }
    const unsigned n = utf8::DecodeStored(p, &c);
    c = Map(c);
    return n;
  }

  // Owned. Null for substring matchers, which is how Matches chooses between its two searches.
  RegExp::DFA* dfa_ = nullptr;
  std::vector<uint32_t> pattern_;  // mapped code points
  uint32_t ascii_[128] = {};
  bool upper_ = false;
  bool all_ = false;
};

// ---- the ascending select scan --------------------------------------------------

Link::Values::Values(Link* link, Operation op, const Value& first, const Value& second) {
  // Init begins with Reset, which deletes cursor_ and matcher_, so it depends on their null
  // initialisers.
  Init(link, op, first, second);
}

Link::Values::~Values() { Reset(); }

// Deleting the cursor releases its pinned leaf. The pointers are nulled because Init can return
// before setting them again.
void Link::Values::Reset() {
  delete cursor_;
  cursor_ = nullptr;
  delete matcher_;
  matcher_ = nullptr;
  Miss();
  failed_ = refused_ = false;
  error_ = 0;
}

// A caller may pass an errno of 0; the code is then replaced so that a failed scan does not report
// error 0.
void Link::Values::Fail(int code) {
  failed_ = true;
  error_ = code != 0 ? code : static_cast<int>(Error::kOperationFailed);
  Miss();
}

// Between, AnyValue and the pattern operations fall to the default and give false, so callers have
// to handle them beforehand.
bool Link::Values::Accepts(Operation op, int order) {
  switch (op) {
    case Less:
      return order < 0;
    case LessEqual:
      return order <= 0;
    case Equal:
      return order == 0;
    case GreaterEqual:
      return order >= 0;
    case Greater:
      return order > 0;
    case NotEqual:
      return order != 0;
    default:
      return false;
  }
}

// op decides the first hit, op_ the later ones. Keys only grow along the walk, so once a lower
// bound is met it need not be tested again: GreaterEqual and Greater become AnyValue, and Between
// 3 and 7 starts at the first key from 3 on and then tests LessEqual 7.
void Link::Values::Init(Link* link, Operation op, const Value& first, const Value& second) {
  Reset();
  link_ = link;
  type_ = link->GetDataType();
  switch (op) {
    case GreaterEqual:
    case Greater:
      op_ = AnyValue;
      break;
    case Like:
    case LikeNoCase:
      // The matcher already holds the case rule and the kind of search, so one operation stands
      // for all three patterns.
      op_ = RegExpMatch;
      break;
    case Between:
      op_ = LessEqual;
      break;
    default:
      op_ = op;
      break;
  }
  // Init can run again on the same object, so an old bound must go. When kept_ stays null, no key
  // is made for it.
  kept_.SetNull();
  if (op == Between) {
    kept_ = second;
  } else if (op_ != AnyValue) {
    kept_ = first;
  }
  ValueTree* tree = link->GetValueTree();
  // A link without a value tree gives an empty scan, not a failed one.
  if (tree == nullptr) return;
  const bool bounded = op != AnyValue;
  if ((bounded && !tree->MakeKey(first, first_)) || (!kept_.IsNull() && !tree->MakeKey(kept_, kept_key_))) {
    Fail(errno);
    return;
  }
  if (type_ == kStringType && (op == Like || op == LikeNoCase || op == RegExpMatch)) {
    int error = 0;
    matcher_ = op == RegExpMatch ? Matcher::ForExpression(TextOf(first), error)
                                 : Matcher::ForSubstring(TextOf(first), op == LikeNoCase);
    if (matcher_ == nullptr) {
      // A pattern that cannot be used is refused, while running out of memory is a failure;
      // Failed() covers both. ForSubstring sets no error, so its null is reported as out of
      // memory.
      refused_ = op == RegExpMatch && error != Error::kOutOfMemory;
      error_ = error != 0 ? error : static_cast<int>(Error::kOutOfMemory);
      if (!refused_) failed_ = true;
      return;
    }
  }
  // Range starts and Equal go straight to the bound; a NaN bound places
  // no cursor (nothing lies at or above it).
  const bool positioned = op == GreaterEqual || op == Greater || op == Between || op == Equal;
  // Only a NaN differs from itself. The cursor stays null, and a later Scan then finds no hit
  // either.
  if (positioned && type_ == kDoubleType && first.GetDouble() != first.GetDouble()) return;
  // A positioned cursor stands on the first key not below the bound. For Greater that may be the
  // bound itself, which Seek steps over; for Equal this one key decides.
  cursor_ = positioned ? tree->NewCursor(&first_) : tree->NewCursor();
  if (cursor_ == nullptr) {
    Fail(errno);
    return;
  }
  if (op == AnyValue) {
    Take();
    return;
  }
  // The first hit. Below the bound an ascending walk can stop at the first
  // key that misses Less or LessEqual: no later key can pass.
  Seek(op == Between ? GreaterEqual : op, first_, op == Less || op == LessEqual || op == Equal);
  // Between has so far met only its lower bound. With bounds 3 and 7 and keys 2 and 9, the walk
  // lands on 9 and the hit is dropped here.
  if (op_ == LessEqual && has_current_ && !Test(LessEqual, kept_key_)) Miss();
}

// Tests before stepping, so the key the cursor already stands on is judged first, and leaves the
// cursor on a hit for CurrentData.
void Link::Values::Seek(Operation op, const Key& bound, bool stopAtMiss) {
  Miss();
  for (; cursor_ != nullptr && cursor_->HasCurrent(); cursor_->Scan()) {
    if (Test(op, bound)) {
      Take();
      return;
    }
    // An unreadable key fails the test just like a miss. This check has to come before the cursor
    // is deleted, or the failure would be lost.
    if (cursor_->Failed()) break;
    if (stopAtMiss) {
      delete cursor_;  // nothing later can pass: the walk is over
      cursor_ = nullptr;
      return;
    }
  }
  if (cursor_ != nullptr && cursor_->Failed()) Fail(errno);
}

// Keys that are used up end the scan quietly; a page that could not be read ends it through Fail.
void Link::Values::Take() {
  Miss();
  if (cursor_ == nullptr || !cursor_->HasCurrent()) {
    if (cursor_ != nullptr && cursor_->Failed()) Fail(errno);
    return;
  }
  has_current_ = true;
  current_ = cursor_->Vid();
}

void Link::Values::Scan() {
  // The cursor stands on the key taken last (or on a key Init turned down
  // at the second bound): the walk goes on after it.
  if (cursor_ != nullptr && cursor_->HasCurrent()) cursor_->Scan();
  if (op_ == AnyValue) {
    Take();
    return;
  }
  // After an Equal hit the next key lies above the bound, so one miss ends the walk. NotEqual and
  // patterns must go on past misses.
  Seek(op_, kept_key_, op_ == Less || op_ == LessEqual || op_ == Equal);
}

bool Link::Values::Test(Operation op, const Key& bound) {
  if (op == AnyValue) return true;
  if (op == Like || op == LikeNoCase || op == RegExpMatch) {
    if (matcher_ == nullptr) return false;
    const unsigned char* text = cursor_->Text();
    return text != nullptr && matcher_->Matches(text);
  }
  if (op != Less && op != LessEqual && op != Equal && op != GreaterEqual && op != Greater && op != NotEqual) {
    return false;  // 8, 10 and unknown operations select nothing
  }
  const int order = cursor_->Order(bound);
  // Order gives 0 for a string it cannot read, which would pass Equal, so the cursor's failure is
  // checked after the comparison and before the result is used.
  return !cursor_->Failed() && Accepts(op, order);
}

void Link::Values::SeekAfter(uint64_t vid) {
  ValueTree* tree = link_ == nullptr ? nullptr : link_->GetValueTree();
  // Only an unfiltered scan can resume from a position alone; for other operations the call leaves
  // the scan as it is.
  if (tree == nullptr || op_ != AnyValue) return;
  Miss();
  delete cursor_;
  cursor_ = nullptr;
  Value v;
  Key key;
  if (!link_->GetValue(vid, v) || !tree->MakeKey(v, key)) {
    Fail(errno);
    return;
  }
  cursor_ = tree->NewCursor(&key);
  if (cursor_ == nullptr) {
    Fail(errno);
    return;
  }
  // The cursor lands on the key itself or, if that is gone, on the next one. With integer keys 2,
  // 5 and 8, going after 5 steps from 5 to 8; without 5 it lands on 8 and must not step.
  if (cursor_->HasCurrent() && cursor_->Order(key) == 0) cursor_->Scan();
  Take();
}

uint64_t Link::Values::SkipThrough(const Value& bound) {
  ValueTree* tree = link_ == nullptr ? nullptr : link_->GetValueTree();
  if (!has_current_ || cursor_ == nullptr || tree == nullptr || op_ != AnyValue) return 0;
  Key key;
  if (!tree->MakeKey(bound, key)) {
    Fail(errno);
    return 0;
  }
  // The current key is included: standing on 5 among 2, 5, 8 and 11, bound 8 gives 2 and leaves
  // the scan on 11. A failed read returns the count reached so far.
  const uint64_t n = cursor_->SkipThrough(key);
  if (cursor_->Failed()) {
    Fail(errno);
    return n;
  }
  Take();
  return n;
}

bool Link::Values::Check(int key, Operation op, int bound) {
  // A passing key does not create a hit: the result is has_current_, so it is still false when the
  // scan had none.
  if (!CheckOrder(key, bound, op)) Miss();
  return has_current_;
}

bool Link::Values::Check(long long key, Operation op, long long bound) {
  if (!CheckOrder(key, bound, op)) Miss();
  return has_current_;
}

bool Link::Values::Check(unsigned long long key, Operation op, unsigned long long bound) {
  if (!CheckOrder(key, bound, op)) Miss();
  return has_current_;
}

bool Link::Values::Check(double key, Operation op, double bound) {
  // A NaN on either side counts as the key below the bound.
  if (!CheckOrder(key, bound, op)) Miss();
  return has_current_;
}

bool Link::Values::Check(bool key, Operation op, bool bound) {
  // As integers, false is 0 and true is 1, which gives the order of the tree's keys.
  if (!CheckOrder(static_cast<int>(key), static_cast<int>(bound), op)) Miss();
  return has_current_;
}

bool Link::Values::Check(const unsigned char* stored, Operation op, const wchar_t* bound) {
  bool ok;
  if (op == Like || op == LikeNoCase) {
    ok = UTF8::Like(bound, stored, op == LikeNoCase);
  } else if (op == RegExpMatch) {
    // Uses the automaton built by Init and ignores the bound passed in.
    ok = matcher_ != nullptr && matcher_->Matches(stored);
  } else {
    // Compare ranks the bound against the key; the sign is turned to rank the key against the
    // bound, as Accepts expects.
    ok = Accepts(op, -UTF8::Compare(bound, stored));
  }
  if (!ok) Miss();
  return ok && has_current_;
}

// ---- the descending scan ----------------------------------------------------------

Link::RValues::RValues(Link* link) : link_(link) {
  ValueTree* tree = link->GetValueTree();
  if (tree == nullptr) return;
  cursor_ = tree->NewBackCursor();
  if (cursor_ == nullptr) {
    failed_ = true;
    return;
  }
  Take();
}

Link::RValues::~RValues() { delete cursor_; }

// Publishes the cursor's key and at once moves the cursor on, so Scan is just another Take. With
// keys 2, 5 and 8, the first Take reports 8 and leaves the cursor on 5. A read that fails during
// the move shows only at the next Take.
void Link::RValues::Take() {
  has_current_ = false;
  current_ = kNoVid;
  if (cursor_ == nullptr) return;
  if (!cursor_->HasCurrent()) {
    failed_ = failed_ || cursor_->Failed();
    return;
  }
  has_current_ = true;
  current_ = cursor_->Vid();
  cursor_->Scan();
}

void Link::RValues::Scan() { Take(); }

void Link::RValues::SeekBefore(uint64_t vid) {
  ValueTree* tree = link_->GetValueTree();
  if (tree == nullptr) return;
  delete cursor_;
  cursor_ = nullptr;
  has_current_ = false;
  current_ = kNoVid;
  Value v;
  Key key;
  if (!link_->GetValue(vid, v) || !tree->MakeKey(v, key)) {
    failed_ = true;
    return;
  }
  cursor_ = tree->NewBackCursor(&key);
  if (cursor_ == nullptr) {
    failed_ = true;
    return;
  }
  // The back cursor lands on the last key not above the given one; only an exact landing is
  // stepped over, as that key itself is not wanted.
  if (cursor_->HasCurrent() && cursor_->Order(key) == 0) cursor_->Scan();
  Take();
}

// ---- single values ---------------------------------------------------------------

namespace {

// The first key of a cursor as a value; false (value null) when none.
bool FirstValue(Link* link, Link::ValueTree::Cursor* cursor, Value& value) {
  // Also covers a null cursor, which is what running out of memory gives.
  if (cursor == nullptr || !cursor->HasCurrent()) {
    value.SetNull();
    return false;
  }
  const uint64_t vid = cursor->Vid();
  if (!link->GetValue(vid, value)) {
    value.SetNull();
    return false;
  }
  return true;
}

}  // namespace

bool Link::GetMin(Value& value) {
  if (tree_ == nullptr || tree_->Keys() == 0) {
    value.SetNull();
    return false;
  }
  // The owner pointer releases the cursor's pinned leaf on return.
  std::unique_ptr<ValueTree::Cursor> cursor(tree_->NewCursor());
  return FirstValue(this, cursor.get(), value);
}

bool Link::GetMax(Value& value) {
  if (tree_ == nullptr || tree_->Keys() == 0) {
    value.SetNull();
    return false;
  }
  std::unique_ptr<ValueTree::Cursor> cursor(tree_->NewBackCursor());
  return FirstValue(this, cursor.get(), value);
}

// Gives 0 for a value of another type or a link without a tree, and kNone for an absent value or a
// failure, so callers test for both. A Unique link's id belongs to temporary, where the caller
// finds a new one-holder bitmap; an Indexed link's id belongs to its own bitmaps.
uint64_t Link::GetBitmap(const Value& value, Bitmap* temporary, uint64_t* count, bool* failed) {
  if (failed != nullptr) *failed = false;
  if (value.GetType() != type_ || tree_ == nullptr) return 0;
  Key key;
  uint64_t vid = 0;
  ValueTree::DataSlot slot;
  int found = tree_->MakeKey(value, key) ? tree_->Find(key, false, vid, slot) : -1;
  if (found <= 0) {
    if (found < 0 && failed != nullptr) *failed = true;
    return Bitmap::kNone;
  }
  // The slot points into the pinned leaf, so the data is copied out before Unpin.
  const uint64_t data = ValueTree::Load(slot);
  tree_->Unpin(slot.pin);
  uint64_t id = Bitmap::kNone, n = 0;
  bool ok = true;
  if (kind_ == Unique) {
    if (temporary == nullptr) {
      ok = Error::Fail(Error::kNullPointer);
    } else {
      id = temporary->Create();
      errno = 0;
      if (id == Bitmap::kNone || (!temporary->Set_NoLock(id, data) && errno != 0)) {
        const int code = errno;
        if (id != Bitmap::kNone) temporary->Destroy_NoLock(id);
        errno = code;
        id = Bitmap::kNone;
        ok = false;
      }
      n = 1;
    }
  } else if (kind_ == Indexed && bitmaps_ != nullptr) {
    id = data;
    // Count has no failure result of its own, so errno is cleared first and read afterwards.
    errno = 0;
    n = bitmaps_->Count(id);
    ok = errno == 0;
  } else {
    ok = Error::Fail(Error::kNotIndexed);  // a Basic link's data is a count
  }
  if (!ok) {
    if (failed != nullptr) *failed = true;
    return Bitmap::kNone;
  }
  if (count != nullptr) *count = n;
  return id;
}

bool Link::Exists(const Value& value, uint64_t* entry, uint64_t* holder, bool* failed) {
  if (failed != nullptr) *failed = false;
  if (value.GetType() != type_ || tree_ == nullptr) return false;
  Key key;
  uint64_t vid = 0;
  ValueTree::DataSlot slot;
  int found = tree_->MakeKey(value, key) ? tree_->Find(key, false, vid, slot) : -1;
  // A miss sets entry to kNoVid but leaves holder untouched; the early return above writes
  // neither.
  if (entry != nullptr) *entry = kNoVid;
  if (found <= 0) {
    if (found < 0 && failed != nullptr) *failed = true;
    return false;
  }
  const uint64_t data = ValueTree::Load(slot);
  tree_->Unpin(slot.pin);
  if (entry != nullptr) *entry = vid;
  // Unique data is the holder itself, an Indexed value gives the smallest oid in its bitmap, and a
  // Basic link keeps only a count, so kNone stays.
  if (holder != nullptr) {
    *holder = Bitmap::kNone;
    if (kind_ == Unique) {
      *holder = data;
    } else if (kind_ == Indexed && bitmaps_ != nullptr) {
      errno = 0;
      *holder = bitmaps_->Min_NoLock(data);
      // The value was found, so the result remains true even when its holder cannot be read; only
      // failed tells.
      if (*holder == Bitmap::kNone && errno != 0 && failed != nullptr) *failed = true;
    }
  }
  return true;
}

// ---- the holders of one Indexed value ---------------------------------------------

Link::ValueIterator::ValueIterator(Link* link, const Value& value) {
  if (link->GetType() != Indexed) return;
  uint64_t count = 0;
  uint64_t id = link->GetBitmap(value, nullptr, &count);
  // Either result leaves it_ null, which HasNext reads as no holders.
  if (id == 0 || id == Bitmap::kNone) return;
  it_ = new (std::nothrow) Bitmap::Iterator(link->GetBitmaps(), id);
  // Steps onto the first holder, because HasNext only looks at the current one.
  if (it_ != nullptr) it_->NextBit_NoLock();
}

Link::ValueIterator::~ValueIterator() { delete it_; }

// Returns the holder the iterator stands on and then moves ahead, so HasNext stays a plain look.
uint64_t Link::ValueIterator::Next() {
  if (!HasNext()) return Bitmap::kNone;
  const uint64_t oid = it_->Current();
  it_->NextBit_NoLock();
  return oid;
}

}  // namespace kuvcore
