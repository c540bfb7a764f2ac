// Value::ConvertTo: one table of source value x target type with the result,
// the new value, the error code and the logged message; failed conversions
// must leave the value bit for bit as it was. Then timestamps parsed from
// strings in two time zones, and number text under a decimal-comma locale.
#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/base/log.h"
#include "core/base/string.h"
#include "core/base/value.h"

namespace kuvcore {
namespace {

// Records accepted log lines in three parallel vectors, with one push to each per line, so equal
// indexes describe the same line as long as all three are cleared together. ResultTable clears
// only messages and levels between rows, which is why it reads those at index 0 but takes the
// producer from the back.
class CaptureLog : public LogConsumer {
 public:
  void NotifyLog(const char* producer, unsigned short level, const char* message) override {
    // Refused levels are dropped here, so an empty vector means nothing acceptable was logged,
    // even if this was called.
    if (!Accepts(level)) return;
    producers.push_back(producer);
    levels.push_back(level);
    messages.push_back(message);
  }
  std::vector<std::string> producers;
  std::vector<unsigned short> levels;
  std::vector<std::string> messages;
};

// Sets TZ for the life of the object.
class ScopedTZ {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv returned. The
  // tzset call makes the C library take up the new zone at once.
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    // Kept apart from the text because an unset TZ and an empty one mean different things to the C
    // library; the destructor must restore whichever it was.
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_;
  std::string old_;
};

// ResultTable and the zone loops share this pointer, and TimestampsFromStringsInTwoZones picks its
// expected column by comparing addresses, so an equal literal written elsewhere would not match.
const char* kUTC = "UTC0";
// Central European time with its daylight-saving rule; needs no zone files.
const char* kCET = "CET-1CEST,M3.5.0,M10.5.0/3";

// The short builders from here to X() return fresh values, so that a table row fits on one line.
Value N() { return Value(); }
Value I(int32_t v) {
  Value x;
  x.SetInt(v);
  return x;
}
Value D(double v) {
  Value x;
  x.SetDouble(v);
  return x;
}
Value B(bool v) {
  Value x;
  x.SetBool(v);
  return x;
}
Value T(int64_t ms) {
  Value x;
  x.SetTimestampMillis(ms);
  return x;
}
Value L(int64_t v) {
  Value x;
  x.SetLong(v);
  return x;
}
Value O(uint64_t v) {
  Value x;
  x.SetOid(v);
  return x;
}
Value S(const wchar_t* s) {
  Value x;
  x.SetString(s);
  return x;
}
// Each call uses the same address, so two results count as equal in SameValue, which compares
// stream pointers.
Value X() {
  Value x;
  // Never dereferenced: a value only refers to its stream.
  x.SetTextStream(reinterpret_cast<TextStream*>(uintptr_t{0x1000}));
  return x;
}

// Same type and the same payload bits (NaN and -0.0 included).
::testing::AssertionResult SameValue(const Value& a, const Value& b) {
  if (a.GetType() != b.GetType()) {
    return ::testing::AssertionFailure() << "type " << a.GetType() << " vs " << b.GetType();
  }
  if (a.GetType() == kStringType) {
    if (*a.GetString() == *b.GetString()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "string " << a << " vs " << b;
  }
  if (a.GetType() == kTextType) {
    if (a.GetTextStream() == b.GetTextStream()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "text stream differs";
  }
  unsigned na = 0, nb = 0;
  const void* pa = a.GetBuffer(na);
  const void* pb = b.GetBuffer(nb);
  // Comparing bytes rather than numbers lets a NaN equal itself and keeps -0.0 distinct from 0.0.
  // A payload of zero bytes matches without memcmp, so its pointers are not looked at.
  if (na == nb && (na == 0 || std::memcmp(pa, pb, na) == 0)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "payload " << a << " vs " << b;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const int64_t kI64Max = std::numeric_limits<int64_t>::max();
const int64_t kI64Min = std::numeric_limits<int64_t>::min();
const uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Up to 2^53 = 9007199254740992 every integer has an exact double; 2^53 + 1 is the first that has
// none.
const int64_t k2p53 = int64_t{1} << 53;

// The rows fill this by position, so reordering the fields means changing the three lambdas in
// Table() too. On failure expected is ignored, because the test compares with a copy of the source
// instead.
struct Case {
  Value source;
  DataType target;
  bool ok;
  Value expected;  // the new value on success
  int code;        // errno after the call; 0: left alone
  // Not owned: it points to a literal or into the static list in Table().
  const char* message;  // the SEVERE line, or null for none
};

// Begins with the bracket that closes the number, so a row supplies only the text up to and
// including its digits.
const char* kRangeInt = ") is out of range for conversion to integer.";

// Rows come in three kinds: ok converts and leaves errno and the log alone, fail expects a code
// and exactly one message, and quiet expects a refusal that sets no code and logs nothing.
std::vector<Case> Table() {
  std::vector<Case> t;
  auto ok = [&](Value s, DataType target, Value e) { t.push_back({s, target, true, e, 0, nullptr}); };
  auto fail = [&](Value s, DataType target, int code, const char* msg) {
    t.push_back({s, target, false, Value(), code, msg});
  };
  auto quiet = [&](Value s, DataType target) { t.push_back({s, target, false, Value(), 0, nullptr}); };
  const std::string range_int = kRangeInt;
  // Static because the rows hold bare pointers into these strings and are used after Table() has
  // returned.
  static std::vector<std::string> keep;  // message texts built below
  auto msg = [&](const std::string& m) {
    keep.push_back(m);
    return keep.back().c_str();
  };
  // Must run before the first msg() call: if the vector grew, the strings would move and pointers
  // already stored in rows could dangle. One call of Table() adds nine entries, and entries from
  // earlier calls stay.
  keep.reserve(64);

  // Own type, null and text.
  ok(N(), kNullType, N());
  ok(X(), kTextType, X());
  ok(I(5), kIntType, I(5));
  // Any of these sources may become null, even a NaN or a stream, while the two rows from null to
  // another type are refused with code 1.
  ok(S(L"x"), kNullType, N());
  ok(X(), kNullType, N());
  ok(D(kNaN), kNullType, N());
  fail(N(), kIntType, 1, "Value conversion from Null is not supported.");
  fail(N(), kStringType, 1, "Value conversion from Null is not supported.");
  quiet(X(), kIntType);
  quiet(X(), kStringType);
  quiet(I(1), kTextType);
  quiet(S(L"a"), kTextType);
  quiet(O(1), kTextType);

  // int
  ok(I(-5), kStringType, S(L"-5"));
  ok(I(INT32_MIN), kDoubleType, D(-2147483648.0));
  ok(I(0), kBoolType, B(false));
  ok(I(-3), kBoolType, B(true));
  fail(I(1), kTimestampType, 1, "An integer Value can not be converted to timestamp.");
  ok(I(INT32_MIN), kLongType, L(INT32_MIN));
  // The sign is extended to 64 bits first, so -1 becomes 18446744073709551615 and not 4294967295.
  ok(I(-1), kOidType, O(kU64Max));
  ok(I(INT32_MAX), kOidType, O(2147483647u));

  // double
  ok(D(2147483647.0), kIntType, I(INT32_MAX));
  // The range is checked before the fraction is cut off: 2147483647.5 would truncate to INT32_MAX,
  // yet it is refused. The message carries six significant digits, so this row and the next expect
  // the same text.
  fail(D(2147483647.5), kIntType, 25, msg("The double Value (2.14748e+09" + range_int));
  fail(D(2147483648.0), kIntType, 25, msg("The double Value (2.14748e+09" + range_int));
  ok(D(-2147483648.0), kIntType, I(INT32_MIN));
  fail(D(-2147483649.0), kIntType, 25, msg("The double Value (-2.14748e+09" + range_int));
  ok(D(-2.7), kIntType, I(-2));
  ok(D(-0.0), kIntType, I(0));
  // NaN is neither below the minimum nor above the maximum, so a check that only asks those two
  // questions would let it through.
  fail(D(kNaN), kIntType, 25, msg("The double Value (nan" + range_int));
  fail(D(kInf), kIntType, 25, msg("The double Value (inf" + range_int));
  ok(D(-9223372036854775808.0), kLongType, L(kI64Min));
  // This is 2^63, one above the largest long. That largest long has no exact double and rounds up
  // to 2^63, so a plain "greater than" against it would accept this value. The lower limit, -2^63,
  // is exact and passes.
  fail(D(9223372036854775808.0), kLongType, 25,
       "The double Value (9.22337e+18) is out of range for conversion to long.");
  fail(D(kNaN), kLongType, 25, "The double Value (nan) is out of range for conversion to long.");
  fail(D(-kInf), kLongType, 25, "The double Value (-inf) is out of range for conversion to long.");
  ok(D(9007199254740992.0), kLongType, L(k2p53));
  ok(D(-7.9), kLongType, L(-7));
  ok(D(2.5), kStringType, S(L"2.5"));
  // The text keeps fewer digits than the double holds, so going through a string can change a
  // number.
  ok(D(2.999999999), kStringType, S(L"3"));
  ok(D(kNaN), kStringType, S(L"nan"));
  // Truth means "not equal to zero": NaN is true, -0.0 is false, and 0.25 is true because nothing
  // is truncated first.
  ok(D(kNaN), kBoolType, B(true));
  ok(D(-0.0), kBoolType, B(false));
  ok(D(0.25), kBoolType, B(true));
  fail(D(1.0), kTimestampType, 1, "A double Value can not be converted to timestamp.");
  // Unlike the timestamp row above, this refusal leaves errno alone and logs nothing.
  quiet(D(1.0), kOidType);

  // bool
  ok(B(true), kIntType, I(1));
  ok(B(false), kIntType, I(0));
  ok(B(true), kStringType, S(L"#TRUE#"));
  ok(B(false), kStringType, S(L"#FALSE#"));
  ok(B(true), kDoubleType, D(1.0));
  fail(B(true), kTimestampType, 1, "A boolean Value can not be converted to timestamp.");
  ok(B(true), kLongType, L(1));
  ok(B(false), kOidType, O(0));

  // timestamp
  fail(T(1000), kIntType, 1, "A timestamp Value can not be converted to integer.");
  fail(T(1000), kDoubleType, 1, "A timestamp Value can not be converted to double.");
  fail(T(1000), kBoolType, 1, "A timestamp Value can not be converted to boolean.");
  ok(T(1000), kLongType, L(1000));
  ok(T(-1), kOidType, O(kU64Max));
  ok(T(1262314245123), kStringType, S(L"2010-01-01 02:50:45.123"));  // TZ=UTC

  // long
  fail(L(2147483648LL), kIntType, 25, msg("The long Value (2147483648" + range_int));
  fail(L(-2147483649LL), kIntType, 25, msg("The long Value (-2147483649" + range_int));
  ok(L(-2147483648LL), kIntType, I(INT32_MIN));
  ok(L(k2p53), kDoubleType, D(9007199254740992.0));
  // 2^53 + 1 would round to 2^53, and a conversion that loses the exact value is refused. Size
  // alone does not matter, as the smallest long, -2^63, passes below.
  fail(L(k2p53 + 1), kDoubleType, 25, "This long Value (9007199254740993) can not be converted to double.");
  fail(L(kI64Max), kDoubleType, 25, "This long Value (9223372036854775807) can not be converted to double.");
  ok(L(kI64Min), kDoubleType, D(-9223372036854775808.0));
  ok(L(kI64Max), kStringType, S(L"9223372036854775807"));
  ok(L(0), kBoolType, B(false));
  fail(L(5), kTimestampType, 1, "A long Value can not be converted to timestamp.");
  ok(L(-1), kOidType, O(kU64Max));

  // oid
  ok(O(2147483647u), kIntType, I(INT32_MAX));
  fail(O(2147483648u), kIntType, 25, msg("The oid Value (2147483648" + range_int));
  fail(O(kU64Max), kIntType, 25, msg("The oid Value (18446744073709551615" + range_int));
  ok(O(uint64_t{1} << 53), kDoubleType, D(9007199254740992.0));
  fail(O((uint64_t{1} << 53) + 1), kDoubleType, 25,
       "This oid Value (9007199254740993) can not be converted to double.");
  // Far above 2^53 but a power of two, so the double is exact and the conversion succeeds.
  ok(O(uint64_t{1} << 63), kDoubleType, D(9223372036854775808.0));
  fail(O(kU64Max), kDoubleType, 25, "This oid Value (18446744073709551615) can not be converted to double.");
  // An oid is written as lowercase hexadecimal, whereas a long is written in decimal.
  ok(O(255), kStringType, S(L"ff"));
  ok(O(kU64Max), kStringType, S(L"ffffffffffffffff"));
  ok(O(7), kBoolType, B(true));
  fail(O(1), kTimestampType, 1, "An oid Value can not be converted to timestamp.");
  ok(O(kU64Max), kLongType, L(-1));

  // string
  ok(S(L"42"), kIntType, I(42));
  // Leading blanks are skipped and reading stops at the first character that is no digit. With no
  // digits at all the result is 0 and still a success, so true does not prove that the text held a
  // number.
  ok(S(L" \t-17xyz"), kIntType, I(-17));
  ok(S(L"abc"), kIntType, I(0));
  // Numbers in text that are too large are clamped to the nearest limit, whereas a double, long or
  // oid out of range is refused with code 25.
  ok(S(L"2147483648"), kIntType, I(INT32_MAX));
  ok(S(L"-99999999999"), kIntType, I(INT32_MIN));
  ok(S(L"99999999999999999999999"), kIntType, I(INT32_MAX));
  ok(S(L"1,5"), kDoubleType, D(1.5));
  ok(S(L"-2.25e2"), kDoubleType, D(-225.0));
  ok(S(L"abc"), kDoubleType, D(0.0));
  // Only this exact text is true; another case or a trailing blank gives false, not a failure.
  ok(S(L"#TRUE#"), kBoolType, B(true));
  ok(S(L"#true#"), kBoolType, B(false));
  ok(S(L"#TRUE# "), kBoolType, B(false));
  ok(S(L"9223372036854775808"), kLongType, L(kI64Max));
  ok(S(L"-9223372036854775809"), kLongType, L(kI64Min));
  ok(S(L"-1"), kOidType, O(kU64Max));
  // The text is read as a signed 64-bit number, so it stops at the largest long, while "-1" above
  // keeps its bits and becomes the largest oid.
  ok(S(L"18446744073709551615"), kOidType, O(static_cast<uint64_t>(kI64Max)));
  // Text without a recognisable date fails quietly; a date that was read but cannot be used, such
  // as one before 1970, gives code 25 and a message.
  quiet(S(L"no date"), kTimestampType);
  quiet(S(L""), kTimestampType);
  fail(S(L"1969-12-31"), kTimestampType, 25, "Error converting the string Value \"1969-12-31\" to a timestamp.");
  // Numbers a field cannot hold are refused, not wrapped.
  fail(S(L"99999999999-1-1"), kTimestampType, 25,
       "Error converting the string Value \"99999999999-1-1\" to a timestamp.");
  ok(S(L"1970-01-01 00:00:00.0"), kTimestampType, T(0));
  return t;
}

class ValueConvertTest : public ::testing::Test {
 protected:
  // Registered before a test body creates its values. The registry is given the address of log_,
  // so TearDown must clear it before the fixture is destroyed.
  void SetUp() override { LogMngr::Set(Value::LOGGER_NAME, &log_); }
  void TearDown() override { LogMngr::Clear(); }
  CaptureLog log_;
};

TEST_F(ValueConvertTest, ResultTable) {
  // Set before any row is converted, because the rows between timestamps and strings expect UTC
  // wall-clock time.
  ScopedTZ tz(kUTC);
  const std::vector<Case> table = Table();
  for (size_t i = 0; i < table.size(); ++i) {
    const Case& c = table[i];
    Value v(c.source);  // bound to the capturing consumer
    const Value before(c.source);
    log_.messages.clear();
    log_.levels.clear();
    // A successful or quiet conversion leaves errno as it was, so a code from the previous row
    // would otherwise show up here.
    errno = 0;
    const bool ok = v.ConvertTo(c.target);
    SCOPED_TRACE(::testing::Message() << "case " << i << ": " << Value::GetTypeName(before.GetType())
                                      << " " << before << " -> " << Value::GetTypeName(c.target));
    EXPECT_EQ(c.ok, ok);
    EXPECT_EQ(c.code, errno);
    if (c.ok) {
      EXPECT_TRUE(SameValue(c.expected, v));
    } else {
      EXPECT_TRUE(SameValue(before, v)) << "a failed conversion changed the value";
    }
    if (c.message == nullptr) {
      // The streamed element is evaluated only when the expectation fails, and then there is one
      // to read.
      EXPECT_TRUE(log_.messages.empty()) << log_.messages[0];
    } else {
      // Fatal, because the lines below index the first entry.
      ASSERT_EQ(1u, log_.messages.size());
      EXPECT_EQ(c.message, log_.messages[0]);
      EXPECT_EQ(LogLevel::kSevere, log_.levels[0]);
      EXPECT_EQ("Value", log_.producers.back());
    }
  }
}

TEST_F(ValueConvertTest, MessagesOnlyForAcceptingConsumer) {
  // With the level off the conversion must still report its failure through the return value and
  // errno; 2^40 does not fit an int.
  log_.Init(LogLevel::kOff);
  Value v;
  v.SetLong(int64_t{1} << 40);
  errno = 0;
  EXPECT_FALSE(v.ConvertTo(kIntType));
  EXPECT_EQ(25, errno);  // the code is set even when nothing is logged
  EXPECT_TRUE(log_.messages.empty());
}

TEST_F(ValueConvertTest, TargetOutsideTheTypesIsRefused) {
  Value v;
  v.SetInt(3);
  errno = 0;
  EXPECT_FALSE(v.ConvertTo(static_cast<DataType>(9)));
  // An unknown target has its own code, distinct from the 1 given for known types that cannot be
  // converted into each other.
  EXPECT_EQ(11, errno);
  EXPECT_TRUE(SameValue(I(3), v));
}

// Reference instants from python3: time.mktime under the same TZ strings.
struct TimestampCase {
  const wchar_t* text;
  int64_t utc_ms;
  int64_t cet_ms;
};

// The texts are local time, so the columns differ by the zone's offset: 3600000 ms in winter and
// 7200000 ms in summer, as the January and July rows of 2010 show.
const TimestampCase kTimestamps[] = {
    {L"2010-01-01 02:50:45.123", 1262314245123, 1262310645123},
    {L"2010-07-01 12:00:00.0", 1277985600000, 1277978400000},  // summer time
    {L"2010-01-01 12:00:00.0", 1262347200000, 1262343600000},  // winter time
    {L"2010-05-03 10:20", 1272882000000, 1272874800000},       // fields of a partial scan
    {L"05/03/10", 1267747200000, 1267743600000},               // day/month/two-digit year
    {L"2010-01-01 02:50:45.5", 1262314245005, 1262310645005},  // ".5" is 5 ms
    {L"2038-01-19 03:14:08.0", 2147483648000, 2147480048000},  // past 32-bit seconds
    {L"2040-07-01 12:00:00.0", 2224756800000, 2224749600000},
    {L"15/01/2040 08:30:00", 2210229000000, 2210225400000},
    {L"31/12/2099", 4102358400000, 4102354800000},
    {L"2009-13-01", 1262304000000, 1262300400000},  // month 13 rolls over
    {L"69-01-01", 3124224000000, 3124220400000},    // 69 -> 2069
};

TEST_F(ValueConvertTest, TimestampsFromStringsInTwoZones) {
  for (const char* zone : {kUTC, kCET}) {
    ScopedTZ tz(zone);
    for (const TimestampCase& c : kTimestamps) {
      SCOPED_TRACE(::testing::Message() << zone << " " << String(c.text).GetMBS().c_str());
      Value v;
      v.SetString(c.text);
      ASSERT_TRUE(v.ConvertTo(kTimestampType));
      EXPECT_EQ(zone == kUTC ? c.utc_ms : c.cet_ms, v.GetTimestamp());
    }
  }
}

TEST_F(ValueConvertTest, TimestampBeforeEpochInLocalTime) {
  // Local midnight of 1970-01-01 is an hour before the epoch in CET.
  ScopedTZ tz(kCET);
  Value v;
  v.SetString(L"1970-01-01 00:00:00.0");
  errno = 0;
  // The instant would be -3600000 ms, which is refused and leaves the string in place; one hour
  // later, below, is exactly 0 and accepted.
  EXPECT_FALSE(v.ConvertTo(kTimestampType));
  EXPECT_EQ(25, errno);
  EXPECT_EQ(kStringType, v.GetType());
  Value w;
  w.SetString(L"1970-01-01 01:00:00.0");
  ASSERT_TRUE(w.ConvertTo(kTimestampType));
  EXPECT_EQ(0, w.GetTimestamp());
}

TEST_F(ValueConvertTest, TimestampTextRoundTrip) {
  for (const char* zone : {kUTC, kCET}) {
    ScopedTZ tz(zone);
    // Both directions must use the same zone and keep the milliseconds. The last value is
    // 2099-12-31 23:59:59.001 in UTC but already 2100 in CET, so it also crosses a year boundary.
    for (int64_t ms : {int64_t{0} + 3600000, int64_t{1262314245123}, int64_t{2224756800999},
                       int64_t{4102444799001}}) {
      Value v = T(ms);
      ASSERT_TRUE(v.ConvertTo(kStringType));
      ASSERT_TRUE(v.ConvertTo(kTimestampType)) << *v.GetString();
      EXPECT_EQ(ms, v.GetTimestamp()) << zone;
    }
  }
}

// A decimal-comma process locale, compiled into a scratch directory when the
// system has none installed. Empty when it cannot be had.
std::string DecimalCommaLocale(const kuvtest::TempDir& dir) {
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "es_ES.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      // A successful probe has already switched the process, so it is put back and the caller
      // selects the locale by the returned name.
      std::setlocale(LC_ALL, "C");
      return name;
    }
  }
  std::string cmd = "localedef -i de_DE -f UTF-8 " + dir.File("de_DE.UTF-8") + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "";
  // Left set on success, since the caller's own setlocale has to find the compiled locale again;
  // the directory must exist until then.
  setenv("LOCPATH", dir.path().c_str(), 1);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) return "";
  std::setlocale(LC_ALL, "C");
  return "de_DE.UTF-8";
}

TEST_F(ValueConvertTest, NumbersIgnoreTheProcessLocale) {
  kuvtest::TempDir dir;
  const std::string name = DecimalCommaLocale(dir);
  if (name.empty()) GTEST_SKIP() << "no decimal-comma locale available";
  ASSERT_NE(nullptr, std::setlocale(LC_ALL, name.c_str()));
  // Proves that the locale really uses a comma; otherwise the checks below would pass without
  // testing anything.
  ASSERT_STREQ(",", std::localeconv()->decimal_point);

  Value d = D(-2.25);
  EXPECT_TRUE(d.ConvertTo(kStringType));
  EXPECT_TRUE(*d.GetString() == L"-2.25");
  // A locale-dependent parser would stop at the point here and return 3.
  Value s = S(L"3.75");
  EXPECT_TRUE(s.ConvertTo(kDoubleType));
  EXPECT_EQ(3.75, s.GetDouble());
  Value c = S(L"1,5");
  EXPECT_TRUE(c.ConvertTo(kDoubleType));
  EXPECT_EQ(1.5, c.GetDouble());
  // The number inside the log message must keep its point as well, not only converted values.
  Value r = D(2147483647.5);
  EXPECT_FALSE(r.ConvertTo(kIntType));
  ASSERT_FALSE(log_.messages.empty());
  EXPECT_EQ("The double Value (2.14748e+09) is out of range for conversion to integer.", log_.messages.back());

  // The locale belongs to the whole process, so tests that run later would otherwise inherit the
  // comma.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

}  // namespace
}  // namespace kuvcore
