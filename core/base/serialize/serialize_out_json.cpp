// SerializeOutJSON: the document's text, quoting and numbers.
#include "core/base/serialize/serialize_out_json.h"

#include <cstring>

#include "core/base/utf8.h"

namespace kuvcore {

namespace {

// What each byte is written as inside quotes; null: the byte itself.
struct QuoteTable {
  // The entries for control bytes point into storage, so a copied table would still refer to the
  // first one. Quotes therefore builds a single table and hands out a reference.
  const char* text[256];
  unsigned char length[256];
  char storage[32][7];
  QuoteTable() {
    for (int i = 0; i < 256; ++i) {
      text[i] = nullptr;
      length[i] = 0;
    }
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
      char* s = storage[i];
      s[0] = '\\';
      s[1] = 'u';
      s[2] = '0';
      s[3] = '0';
      s[4] = kHex[i >> 4];
      s[5] = kHex[i & 0xF];
      s[6] = 0;
      Set(i, s);
    }
    Set(0x08, "\\b");
    Set(0x09, "\\t");
    Set(0x0A, "\\n");
    Set(0x0C, "\\f");
    Set(0x0D, "\\r");
    Set(0x22, "\\\"");
    Set(0x2F, "\\/");
    Set(0x5C, "\\\\");
  }
  void Set(int byte, const char* s) {
    text[byte] = s;
    length[byte] = static_cast<unsigned char>(std::strlen(s));
  }
};

const QuoteTable& Quotes() {
  static const QuoteTable table;
  return table;
}

// Append takes a 32-bit count; runs of unchanged bytes may be longer.
void AppendRun(SerializeOut* out, const unsigned char* p, size_t n) {
  const size_t kPiece = size_t{1} << 30;
  while (n > 0) {
    size_t take = n < kPiece ? n : kPiece;
    out->Append(p, static_cast<int32_t>(take));
    p += take;
    n -= take;
  }
}

}  // namespace

SerializeOutJSON::SerializeOutJSON(const wchar_t* path) : SerializeOut(path) {
  // Dropped without a further error if the base constructor failed, since the stream then takes no
  // text.
  PutString("{\n");
}

// Has to run here: the base destructor only reaches SerializeOut::Finish, which would end the
// stream without the closing brace.
SerializeOutJSON::~SerializeOutJSON() { SerializeOutJSON::Finish(); }

bool SerializeOutJSON::Finish() {
  // Without this test a second call would append after the end, which the base class counts as a
  // failure.
  if (IsFinished()) return ok_;
  PutString("}\n");
  return SerializeOut::Finish();
}

// Sends unescaped stretches in one go. For a"b the quote at i = 1 sends out the a, then the
// escape, and sets run to 2; the b follows after the loop.
void SerializeOutJSON::PutQuoted(const unsigned char* bytes, size_t length) {
  const QuoteTable& q = Quotes();
  PutChar('"');
  size_t run = 0;  // start of the bytes that pass unchanged
  for (size_t i = 0; i < length; ++i) {
    const char* esc = q.text[bytes[i]];
    if (esc == nullptr) continue;
    if (i > run) AppendRun(this, bytes + run, i - run);
    Append(esc, q.length[bytes[i]]);
    run = i + 1;
  }
  if (length > run) AppendRun(this, bytes + run, length - run);
  PutChar('"');
}

void SerializeOutJSON::PutQuoted(const wchar_t* text) {
  const QuoteTable& q = Quotes();
  PutChar('"');
  if (text != nullptr) {
    unsigned char piece[256];
    size_t n = 0;
    for (const wchar_t* p = text; *p != 0; ++p) {
      // Keeps room for one whole character. An escape takes at most six bytes, and only one-byte
      // characters have one, as the bytes of longer UTF-8 sequences are 0x80 and above.
      if (n + 8 > sizeof piece) {
        Append(piece, static_cast<int32_t>(n));
        n = 0;
      }
      unsigned char enc[utf8::kMaxSequence];
      unsigned len = utf8::EncodeOne(static_cast<uint32_t>(*p), enc);
      for (unsigned i = 0; i < len; ++i) {
        const char* esc = q.text[enc[i]];
        if (esc == nullptr) {
          piece[n++] = enc[i];
        } else {
          std::memcpy(piece + n, esc, q.length[enc[i]]);
          n += q.length[enc[i]];
        }
      }
    }
    if (n > 0) Append(piece, static_cast<int32_t>(n));
  }
  PutChar('"');
}

void SerializeOutJSON::PutName(const wchar_t* name) {
  PutQuoted(name);
  PutChar(':');
  PutChar(' ');
}

// A wrong flag makes the document unreadable: SerializeInJSON refuses a comma before a closing
// brace and a second member without a comma before it.
void SerializeOutJSON::PutEnd(bool more) {
  if (more) PutChar(',');
  PutChar('\n');
}

// The largest value, 18446744073709551615, has 20 digits and just fills both arrays. The
// remainders give the lowest digit first, hence the reversal.
void SerializeOutJSON::PutDecimal(uint64_t v) {
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  char out[20];
  for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  Append(out, n);
}

void SerializeOutJSON::PutHex(uint64_t v) {
  static const char kDigits[] = "0123456789ABCDEF";
  char tmp[16];
  int n = 0;
  do {
    tmp[n++] = kDigits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  char out[16];
  for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  Append(out, n);
}

void SerializeOutJSON::BeginObject(const wchar_t* name) {
  PutQuoted(name);
  PutString(": {\n");
}

void SerializeOutJSON::EndObject(bool more) {
  PutChar('}');
  PutEnd(more);
}

void SerializeOutJSON::BeginArray(const wchar_t* name) {
  PutQuoted(name);
  PutString(": [");
}

void SerializeOutJSON::EndArray(bool more) {
  PutChar(']');
  PutEnd(more);
}

void SerializeOutJSON::AddAttribute(const wchar_t* name, const char* utf8, bool more) {
  PutName(name);
  // A null text is written as an empty string.
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(utf8 != nullptr ? utf8 : "");
  PutQuoted(bytes, std::strlen(reinterpret_cast<const char*>(bytes)));
  PutEnd(more);
}

void SerializeOutJSON::AddAttribute(const wchar_t* name, const wchar_t* value, bool more) {
  PutName(name);
  PutQuoted(value);
  PutEnd(more);
}

void SerializeOutJSON::AddAttribute(const wchar_t* name, uint32_t value, bool more) {
  PutName(name);
  PutDecimal(value);
  PutEnd(more);
}

void SerializeOutJSON::AddAttribute(const wchar_t* name, unsigned long long value, bool more) {
  PutName(name);
  PutDecimal(value);
  PutEnd(more);
}

void SerializeOutJSON::AddAttribute(const wchar_t* name, bool value, bool more) {
  PutName(name);
  PutString(value ? "true" : "false");
  PutEnd(more);
}

// Quoted because the reader's numbers are decimal: a bare FF would be read as a word and refused.
void SerializeOutJSON::AddAttributeHex(const wchar_t* name, uint64_t value, bool more) {
  PutName(name);
  PutChar('"');
  PutHex(value);
  PutChar('"');
  PutEnd(more);
}

void SerializeOutJSON::AddElem(const unsigned char* bytes, unsigned length, bool more) {
  PutQuoted(bytes, bytes != nullptr ? length : 0);
  if (more) PutChar(',');
}

// Writes the pair as one string with short forms: a half that is 0 is left out, and one with all
// bits set becomes + for a and * for b. So (0x1F, ~0) gives "1F:*", (~0, 0) gives "+:" and (0, 0)
// gives ":".
void SerializeOutJSON::AddElem(uint64_t a, uint64_t b, bool more) {
  PutChar('"');
  if (a == ~uint64_t{0}) {
    PutChar('+');
  } else if (a != 0) {
    PutHex(a);
  }
  PutChar(':');
  if (b == ~uint64_t{0}) {
    PutChar('*');
  } else if (b != 0) {
    PutHex(b);
  }
  PutChar('"');
  if (more) PutChar(',');
}

// Only the comma is added, not a line end; EndArray writes that after the bracket.
void SerializeOutJSON::AddElem(uint64_t value, bool more) {
  PutDecimal(value);
  if (more) PutChar(',');
}

void SerializeOutJSON::AddElemHex(uint64_t value, bool more) {
  PutChar('"');
  PutHex(value);
  PutChar('"');
  if (more) PutChar(',');
}

}  // namespace kuvcore
