// Value: ownership of strings (copies are deep, nothing freed twice), text
// streams left alone, the text and print forms of every type, comparison and
// the raw payload buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/base/string.h"
#include "core/base/utf8.h"
#include "core/base/value.h"

namespace kuvcore {
namespace {

std::string Print(const Value& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// The wide string is built from c_str() before s is destroyed, so the result outlives the local
// String.
std::wstring Text(const Value& v) {
  String s;
  return v.ToString(s).c_str();
}

TextStream* FakeStream() {
  // Never dereferenced: a value only refers to its stream.
  return reinterpret_cast<TextStream*>(uintptr_t{0xABC0});
}

// Pins the process to UTC while it lives, so the expected clock times do not depend on the
// machine. tzset makes the C library take up the changed TZ.
class ScopedUTC {
 public:
  ScopedUTC() {
    setenv("TZ", "UTC0", 1);
    tzset();
  }
  ~ScopedUTC() {
    unsetenv("TZ");
    tzset();
  }
};

TEST(ValueTest, DefaultAndClear) {
  Value v;
  EXPECT_EQ(kNullType, v.GetType());
  EXPECT_EQ(L"#NULL#", Text(v));
  EXPECT_EQ("##NULL##", Print(v));
  // Clear to the string type leaves an empty string in place, so the Append below can write
  // through GetString at once.
  ASSERT_TRUE(v.Clear(kStringType));
  ASSERT_NE(nullptr, v.GetString());
  EXPECT_EQ(L"", Text(v));
  v.GetString()->Append(L"abc");
  EXPECT_EQ(L"abc", Text(v));
  // A new type frees the string (checked by the sanitizer build).
  v.Clear(kIntType);
  EXPECT_EQ(nullptr, v.GetString());
}

TEST(ValueTest, CopiesOwnTheirStrings) {
  Value a;
  a.SetString(L"first");
  Value b(a);
  b.GetString()->Append(L"!");
  EXPECT_EQ(L"first", Text(a));
  EXPECT_EQ(L"first!", Text(b));

  Value c;
  c.SetString(L"other");
  // c already owns a string here, so the assignment has to replace it; changing a afterwards shows
  // that c got text of its own.
  c = a;
  a.SetString(L"changed");
  EXPECT_EQ(L"first", Text(c));
  c = c;  // self-assignment keeps the text
  EXPECT_EQ(L"first", Text(c));

  Value d(std::move(c));
  EXPECT_EQ(L"first", Text(d));
  // The source must end up with the null type, or c and d would both claim one string.
  EXPECT_EQ(kNullType, c.GetType());

  std::vector<Value> many(5, a);
  many.push_back(b);
  // Erasing the front shifts the other elements down by assignment, leaving four values equal to a
  // and then b.
  many.erase(many.begin());
  for (size_t i = 0; i + 1 < many.size(); ++i) EXPECT_EQ(L"changed", Text(many[i]));
  EXPECT_EQ(L"first!", Text(many.back()));
}

TEST(ValueTest, TextStreamIsReferencedNotOwned) {
  TextStream* ts = FakeStream();
  {
    Value v;
    v.SetTextStream(ts);
    // The scope ends with copy still holding the fake address, so its destructor is tried as well
    // as Clear.
    Value copy(v);
    EXPECT_EQ(ts, copy.GetTextStream());
    v.Clear(kIntType);  // forgets the pointer; deleting it would crash
  }
  Value v;
  v.SetTextStream(ts);
  std::ostringstream expect;
  expect << "##TEXTSTREAM(" << static_cast<const void*>(ts) << ")##";
  EXPECT_EQ(expect.str(), Print(v));
  EXPECT_EQ(L"##TEXTSTREAM(0xabc0)##", Text(v));
}

TEST(ValueTest, TextAndPrintForms) {
  ScopedUTC utc;
  struct Row {
    Value v;
    const wchar_t* text;
    const char* print;
  };
  std::vector<Row> rows;
  // v comes in by value, so each row keeps its own copy while the outer v moves on to the next
  // type.
  auto add = [&](Value v, const wchar_t* text, const char* print) { rows.push_back({std::move(v), text, print}); };
  Value v;
  v.SetInt(-5);
  add(v, L"-5", "-5");
  v.SetBool(true);
  add(v, L"#TRUE#", "true");
  v.SetBool(false);
  add(v, L"#FALSE#", "false");
  v.SetOid(255);
  add(v, L"ff", "255");
  // All 64 bits are set: sixteen hex digits as text, and a print that would read -1 if the id were
  // taken as signed.
  v.SetOid(std::numeric_limits<uint64_t>::max());
  add(v, L"ffffffffffffffff", "18446744073709551615");
  v.SetLong(std::numeric_limits<int64_t>::min());
  add(v, L"-9223372036854775808", "-9223372036854775808");
  // 1262304000 seconds is the start of 2010; the remaining 10245 are 2 h 50 min 45 s, and 123 ms
  // follow.
  v.SetTimestampMillis(1262314245123);
  add(v, L"2010-01-01 02:50:45.123", "1262314245123");
  v.SetTimestampMillis(999);
  add(v, L"1970-01-01 00:00:00.999", "999");
  v.SetString(L"\u00e9t\u4e2d");
  add(v, L"\u00e9t\u4e2d", "\xe9t\x2d");  // low 8 bits of each character
  v.SetDouble(123456789.0);
  add(v, L"123456789", "1.23457e+08");
  for (const Row& r : rows) {
    EXPECT_EQ(r.text, Text(r.v));
    EXPECT_EQ(r.print, Print(r.v));
  }
}

TEST(ValueTest, DoubleText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The text has at most eight decimals, without trailing zeros. 0.999999996 times 1e8 is
  // 99999999.6, which rounds to 100000000, a whole unit that must be carried into the integral
  // part; 2.99999999 gives 99999999 and stays. 1e20 is beyond 64-bit integers, so its integral
  // part cannot pass through one.
  struct Row {
    double d;
    const wchar_t* text;
  } rows[] = {
      {2.5, L"2.5"},
      {-2.25, L"-2.25"},
      {-0.5, L"-0.5"},  // the integral part prints as -0
      {3.0, L"3"},
      {0.1, L"0.1"},
      {1e-9, L"0."},  // eight zero decimals: the point stays
      {0.0, L"0"},
      {-0.0, L"-0"},
      {2.999999999, L"3"},  // the fraction rounds to 1: carried
      {-2.999999999, L"-3"},
      {0.999999996, L"1"},
      {-0.999999996, L"-1"},
      {2.99999999, L"2.99999999"},
      {1e20, L"100000000000000000000"},
      {-1e15 - 0.5, L"-1000000000000000.5"},
      {nan, L"nan"},
      {-nan, L"nan"},
      {inf, L"inf"},
      {-inf, L"-inf"},
  };
  for (const Row& r : rows) {
    Value v;
    v.SetDouble(r.d);
    EXPECT_EQ(r.text, Text(v)) << r.d;
  }
}

TEST(ValueTest, Compare) {
  auto str = [](const wchar_t* s) {
    Value v;
    v.SetString(s);
    return v;
  };
  auto dbl = [](double d) {
    Value v;
    v.SetDouble(d);
    return v;
  };
  auto oid = [](uint64_t o) {
    Value v;
    v.SetOid(o);
    return v;
  };
  auto lng = [](int64_t l) {
    Value v;
    v.SetLong(l);
    return v;
  };
  auto boo = [](bool b) {
    Value v;
    v.SetBool(b);
    return v;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    Value a, b;
    int expect;
  };
  std::vector<Row> rows;
  rows.push_back({str(L"ab"), str(L"abc"), -1});
  rows.push_back({str(L"abc"), str(L"ab"), 1});
  rows.push_back({str(L"abd"), str(L"abc"), 1});
  rows.push_back({str(L""), str(L""), 0});
  rows.push_back({str(L"\U0010FFFE"), str(L"a"), 1});
  rows.push_back({dbl(2.0), dbl(2.0), 0});
  // NaN gives -1 on either side, so swapping the operands does not flip the sign as it does in the
  // bool rows.
  rows.push_back({dbl(nan), dbl(1.0), -1});
  rows.push_back({dbl(1.0), dbl(nan), -1});
  rows.push_back({dbl(3.0), dbl(-1.0), 1});
  // Read as signed, the first id would be -1 and sort below 1.
  rows.push_back({oid(std::numeric_limits<uint64_t>::max()), oid(1), 1});  // unsigned
  rows.push_back({lng(-1), lng(1), -1});                                   // signed
  rows.push_back({boo(true), boo(false), 1});
  rows.push_back({boo(false), boo(true), -1});
  rows.push_back({boo(true), boo(true), 0});
  rows.push_back({Value(), Value(), 0});
  for (const Row& r : rows) EXPECT_EQ(r.expect, r.a.compare(&r.b)) << r.a << " vs " << r.b;
  // A string against another type has no string to read.
  Value i;
  i.SetInt(1);
  EXPECT_NE(0, str(L"x").compare(&i));
}

TEST(ValueTest, BufferRoundTrip) {
  Value s;
  s.SetString(L"abc");
  unsigned size = 0;
  const void* p = s.GetBuffer(size);
  // Three characters of four bytes each; the terminator is not counted.
  EXPECT_EQ(12u, size);
  EXPECT_EQ(0, std::memcmp(p, L"abc", 12));

  Value n;
  // size still holds 12 here, so the zero below shows that the call writes it for a null value
  // too.
  EXPECT_EQ(nullptr, n.GetBuffer(size));
  EXPECT_EQ(0u, size);

  const struct {
    DataType type;
    unsigned size;
  } rows[] = {{kIntType, 4}, {kBoolType, 1}, {kDoubleType, 8}, {kTimestampType, 8}, {kLongType, 8}, {kOidType, 8}};
  const unsigned char raw[8] = {1, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  for (const auto& r : rows) {
    Value v;
    // Starting from an owned string makes SetBuffer replace it on the way to the new type.
    v.SetString(L"dropped");
    ASSERT_TRUE(v.SetBuffer(r.type, raw));
    EXPECT_EQ(r.type, v.GetType());
    const void* q = v.GetBuffer(size);
    EXPECT_EQ(r.size, size);
    EXPECT_EQ(0, std::memcmp(q, raw, size));
  }
  Value t;
  // No length is passed for a string, so its end comes from the terminator.
  ASSERT_TRUE(t.SetBuffer(kStringType, L"xyz"));
  EXPECT_EQ(L"xyz", Text(t));
}

TEST(ValueTest, StringFromStoredText) {
  // The text mixes characters of one, two and four UTF-8 bytes.
  UTF8 stored(L"h\u00e9llo \U0001F600");
  Value v;
  ASSERT_TRUE(v.SetString(stored.GetData()));
  EXPECT_EQ(L"h\u00e9llo \U0001F600", Text(v));

  // Read from a file: a count that runs past the bytes at hand is refused.
  const unsigned char cut[] = {0x05, 'a', 'b'};
  Value w;
  // The int shows that a refused call leaves the old type in place.
  w.SetInt(7);
  // Cleared first, so the code checked below comes from this call. The count says 5, but only two
  // bytes follow it.
  errno = 0;
  EXPECT_FALSE(w.SetStoredString(cut, sizeof cut));
  EXPECT_EQ(4, errno);
  EXPECT_EQ(kIntType, w.GetType());
  const unsigned char whole[] = {0x02, 'a', 'b'};
  ASSERT_TRUE(w.SetStoredString(whole, sizeof whole));
  EXPECT_EQ(L"ab", Text(w));
}

TEST(ValueTest, TypeNamesAndTimestamp) {
  // The order must follow the numbering of DataType, and a new type needs its name here, since the
  // loop runs to kDataTypeCount.
  const wchar_t* names[] = {L"null", L"int", L"string", L"double", L"bool", L"timestamp", L"long", L"text", L"oid"};
  for (int t = 0; t < kDataTypeCount; ++t) EXPECT_STREQ(names[t], Value::GetTypeName(static_cast<DataType>(t)));
  // 1.5 seconds before 1970: both the sign and the part of a second must survive the round trip.
  DateTime in(-1500);
  Value v;
  v.SetTimestamp(&in);
  DateTime out;
  EXPECT_EQ(-1500, v.GetTimestamp(&out));
  EXPECT_EQ(-1500, out.GetMilliseconds());
}

TEST(ValueDeathTest, InvariantChecksStop) {
  Value v;
  v.SetTextStream(FakeStream());
  unsigned size = 0;
  // Each death check runs its statement in a child process, so v still refers to the stream for
  // the next one. The empty pattern accepts whatever is written to standard error.
  EXPECT_DEATH(v.GetBuffer(size), "");
  EXPECT_DEATH(v.SetBuffer(kTextType, &size), "");
  // The types run from 0 to 8, so 9 is the first value past the end.
  EXPECT_DEATH(v.Clear(static_cast<DataType>(9)), "");
  EXPECT_DEATH(Value::GetTypeName(static_cast<DataType>(-1)), "");
}

}  // namespace
}  // namespace kuvcore
