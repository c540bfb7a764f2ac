// SerializeInJSON: tokenizer and the state machine of the document.
#include "core/base/serialize/serialize_in_json.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/base/error.h"
#include "core/base/scoped_c_locale.h"

namespace kuvcore {

namespace {

// Turns the document's bytes into tokens and checks their order while handing the content to the
// listener on top of the stack. Run asks NextToken for one token per round; NextToken passes
// strings, numbers and words on to their readers, which leave the text in token_ and its length in
// token_length_. That buffer is overwritten by the next such token, so Run copies a name into
// name_ before it reads on, and LoadValue turns a scalar into value_ before the callback. A wrong
// token, a failed conversion or a listener's refusal clears ok_, which ends the loop.
bool IsBlank(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int HexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The whole word has to match: "tru" stops at i == n with s[3] still 'e', and "trues" stops at the
// end of s with i below n. Both give false.
bool WordIs(const unsigned char* w, uint32_t n, const char* s) {
  uint32_t i = 0;
  for (; i < n && s[i] != 0; ++i) {
    if (w[i] != static_cast<unsigned char>(s[i])) return false;
  }
  return i == n && s[i] == 0;
}

// States of the reader (see Run).
enum State {
  kBefore = 0,       // before the document
  kMemberName = 1,   // a member name after the top "{" or after ","
  kAfterName = 2,    // after a member name
  kAfterColon = 3,   // after ":"
  kNameOrClose = 4,  // a member name or "}" after a nested "{"
  kAfterMember = 5,  // after a member
  kArrayStart = 6,   // after "["
  kAfterElem = 7,    // after an element
  kElemNext = 8,     // after "," in an array
  kAfterTop = 9,     // after the top object's "}"
};

}  // namespace

SerializeInJSON::SerializeInJSON(const wchar_t* path, Pool* pool, StructureMngr* mngr,
                                 Disposer* disposer)
    : SerializeIn(path, pool, mngr, disposer) {
  // The extra byte holds the terminator, which the token readers add after up to kMaxToken bytes.
  // A failed allocation leaves token_ null, and Run tests that before it reads a token.
  token_ = new (std::nothrow) unsigned char[kMaxToken + 1];
  if (token_ == nullptr) {
    ok_ = false;
    Error::Set(Error::kOutOfMemory);
  }
}

SerializeInJSON::~SerializeInJSON() { delete[] token_; }

SerializeInJSON::Token SerializeInJSON::NextToken() {
  int c;
  do {
    c = Get();
  } while (IsBlank(c));
  // A zero from Get is the end only when AtEnd agrees; a zero byte inside the text falls through
  // to kError below. The end counts as kEnd only while ok_ holds, so a stream that failed midway
  // is not taken for a complete document.
  if (c == 0 && AtEnd()) return ok_ ? kEnd : kError;
  switch (c) {
    case '{':
      return kBeginObject;
    case '}':
      return kEndObject;
    case '[':
      return kBeginArray;
    case ']':
      return kEndArray;
    case ':':
      return kColon;
    case ',':
      return kComma;
    case '"':
      return ReadString();
    default:
      break;
  }
  if (IsDigit(c) || c == '-') return ReadNumber(c);
  if (IsLetter(c)) return ReadWord(c);
  std::printf("<%c:%d>\n", c, c);
  return kError;
}

SerializeInJSON::Token SerializeInJSON::ReadString() {
  uint32_t n = 0;
  for (;;) {
    int c = Get();
    if (c == 0 && AtEnd()) return kError;  // unterminated, or the stream failed
    if (c == '"') break;
    if (c == '\\') {
      c = Get();
      switch (c) {
        case '"':
        case '/':
        case '\\':
          break;
        case 'b':
          c = 0x08;
          break;
        case 'f':
          c = 0x0C;
          break;
        case 'n':
          c = 0x0A;
          break;
        case 'r':
          c = 0x0D;
          break;
        case 't':
          c = 0x09;
          break;
        case 'u': {
          int v = 0;
          for (int i = 0; i < 4; ++i) {
            int d = HexDigit(Get());
            if (d < 0) return kError;
            // Adds one hex digit at a time: 00e9 gives 0, 0, 14 and then 14 * 16 + 9 = 233.
            v = v * 16 + d;
          }
          // One escape is one byte: a larger number cannot be kept whole.
          if (v > 0xFF) return kError;
          c = v;
          break;
        }
        default:
          return kError;
      }
    }
    // Tested before the store, so a string of exactly kMaxToken bytes still passes and the
    // terminator keeps its spare byte.
    if (n == kMaxToken) return kError;
    token_[n++] = static_cast<unsigned char>(c);
  }
  token_[n] = 0;
  token_length_ = n;
  return kString;
}

// Collects an optional minus and digits, and stops at the first other character without judging
// it: for 1.5 it returns 1, and the dot then fails in NextToken.
SerializeInJSON::Token SerializeInJSON::ReadNumber(int first) {
  uint32_t n = 0;
  token_[n++] = static_cast<unsigned char>(first);
  int c = Get();
  if (first == '-' && !IsDigit(c)) return kError;
  while (IsDigit(c)) {
    if (n == kMaxToken) return kError;
    token_[n++] = static_cast<unsigned char>(c);
    c = Get();
  }
  // The character that ended the number belongs to the next token: in "12," the comma goes back
  // and is read as kComma. At the end of the text there is nothing to give back.
  if (!(c == 0 && AtEnd())) Unget(c);
  token_[n] = 0;
  token_length_ = n;
  return kNumber;
}

SerializeInJSON::Token SerializeInJSON::ReadWord(int first) {
  uint32_t n = 0;
  token_[n++] = static_cast<unsigned char>(first);
  int c = Get();
  while (IsLetter(c)) {
    if (n == kMaxToken) return kError;
    token_[n++] = static_cast<unsigned char>(c);
    c = Get();
  }
  if (!(c == 0 && AtEnd())) Unget(c);
  token_[n] = 0;
  token_length_ = n;
  if (WordIs(token_, n, "true")) return kTrue;
  if (WordIs(token_, n, "false")) return kFalse;
  if (WordIs(token_, n, "null")) return kNull;
  return kError;
}

bool SerializeInJSON::LoadValue(Token t) {
  number_text_ = nullptr;
  switch (t) {
    case kString: {
      String* s = value_.GetString();
      // The String is reused when value_ already holds one; otherwise Clear switches the type
      // first, and a failure there makes Run stop.
      if (s == nullptr) {
        if (!value_.Clear(kStringType)) return false;
        s = value_.GetString();
      }
      s->Set(reinterpret_cast<const char*>(token_));
      return true;
    }
    case kNumber: {
      locale_t c_locale = ScopedCLocale::Get();
      const char* digits = reinterpret_cast<const char*>(token_);
      double d = c_locale != static_cast<locale_t>(0) ? strtod_l(digits, nullptr, c_locale)
                                                       : std::strtod(digits, nullptr);
      value_.SetDouble(d);
      // A double holds every integer exactly only up to 2^53, so 9007199254740993 becomes
      // 9007199254740992. The digits stay reachable here during the callback; Run clears the
      // pointer afterwards, because the next token overwrites the text.
      number_text_ = digits;
      return true;
    }
    case kTrue:
    case kFalse:
      value_.SetBool(t == kTrue);
      return true;
    case kNull:
      value_.SetNull();
      return true;
    default:
      return false;
  }
}

// Objects and arrays are accepted only after a colon, so a state and a depth counter are enough
// and no stack of open brackets is kept. For {"a": [1, 2]} the states are kMemberName, kAfterName,
// kAfterColon, kArrayStart, kAfterElem, kElemNext, kAfterElem, kAfterMember and kAfterTop.
void SerializeInJSON::Run() {
  if (token_ == nullptr) ok_ = false;
  int state = kBefore;
  uint32_t depth = 0;
  bool done = false;
  while (ok_ && !done) {
    Token t = NextToken();
    bool scalar = t == kString || t == kNumber || t == kTrue || t == kFalse || t == kNull;
    // Looked up again for every token, so a change of the stack made by one callback takes effect
    // with the next token.
    Listener* listener = TopListener();
    Listener::Data* data = TopData();
    // Callbacks need a listener; a document that outlives its listeners is
    // refused rather than dropped.
    bool callback = false;
    switch (t) {
      case kBeginObject:
        if (state == kBefore) {
          depth = 0;
          // Not kNameOrClose: this is what refuses an empty top object.
          state = kMemberName;
        } else if (state == kAfterColon) {
          callback = true;
          if (listener != nullptr) Apply(listener->OnSerializeBeginObject(data, name_.c_str()));
          ++depth;
          state = kNameOrClose;
        } else {
          ok_ = false;
        }
        break;
      case kEndObject:
        // kMemberName is not accepted here, so a comma directly before the closing brace fails.
        if (state != kNameOrClose && state != kAfterMember) {
          ok_ = false;
        } else if (depth > 0) {
          callback = true;
          if (listener != nullptr) Apply(listener->OnSerializeEndObject(data));
          --depth;
          state = kAfterMember;
        } else if (state == kAfterMember) {
          state = kAfterTop;
        } else {
          ok_ = false;
        }
        break;
      case kBeginArray:
        if (state == kAfterColon) {
          callback = true;
          if (listener != nullptr) Apply(listener->OnSerializeBeginArray(data, name_.c_str()));
          state = kArrayStart;
        } else {
          ok_ = false;
        }
        break;
      case kEndArray:
        if (state == kArrayStart || state == kAfterElem) {
          callback = true;
          if (listener != nullptr) Apply(listener->OnSerializeEndArray(data));
          state = kAfterMember;
        } else {
          ok_ = false;
        }
        break;
      case kColon:
        if (state == kAfterName) {
          state = kAfterColon;
        } else {
          ok_ = false;
        }
        break;
      case kComma:
        if (state == kAfterMember) {
          state = kMemberName;
        } else if (state == kAfterElem) {
          // kElemNext takes a scalar but no "]", so [1,] is refused while [] passes through
          // kArrayStart.
          state = kElemNext;
        } else {
          ok_ = false;
        }
        break;
      case kEnd:
        if (state == kAfterTop) {
          done = true;
        } else {
          ok_ = false;
        }
        break;
      default:
        if (!scalar) {
          ok_ = false;
        } else if (t == kString && (state == kMemberName || state == kNameOrClose)) {
          name_.Set(reinterpret_cast<const char*>(token_));
          state = kAfterName;
        } else if (state == kAfterColon) {
          callback = true;
          if (!LoadValue(t)) {
            ok_ = false;
          } else if (listener != nullptr) {
            Apply(listener->OnSerializeAttribute(data, name_.c_str(), &value_));
          }
          state = kAfterMember;
        } else if (state == kArrayStart || state == kElemNext) {
          callback = true;
          if (!LoadValue(t)) {
            ok_ = false;
          } else if (listener != nullptr) {
            // The listener gets the raw bytes and their length besides value_, because the String
            // in value_ ends at the first zero byte.
            Apply(listener->OnSerializeElement(data, value_, token_, token_length_));
          }
          state = kAfterElem;
        } else {
          ok_ = false;
        }
        break;
    }
    if (callback && listener == nullptr) ok_ = false;
    number_text_ = nullptr;
  }
  if (!ok_) PopAll();
}

}  // namespace kuvcore
