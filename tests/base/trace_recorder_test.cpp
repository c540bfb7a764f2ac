// The call-trace recorder: byte-exact records, buffers in stream and ring
// mode, records larger than a buffer, thread records and concurrent writers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <set>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/base/string.h"
#include "core/base/trace.h"
#include "core/base/utf8.h"
#include "core/base/value.h"
#include "trace_decoder.h"

using namespace tracetest;
using kuvcore::String;
using kuvcore::UTF8;
using kuvcore::Value;

namespace {

// Encodes one argument list and returns just the bytes written: KUVTRACE_ARGS advances p, so the
// distance from the start of buf is the encoded length. The list has to finish with code 0, since
// nothing else marks its end. No size is passed along, so a case must fit in the 65536 bytes; the
// longest here, 0x4000 data bytes with code, three length bytes and end, takes 16389.
Bytes Args(int code, ...) {
  Bytes buf(1 << 16);
  unsigned char* p = buf.data();
  va_list args;
  va_start(args, code);
  KUVTRACE_ARGS(p, code, args);
  va_end(args);
  buf.resize(static_cast<size_t>(p - buf.data()));
  return buf;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) Append(out, p);
  return out;
}

// The width follows the platform's pointer size, so the expected bytes hold for 32-bit and 64-bit
// builds alike.
Bytes PointerBytes(uintptr_t v) {
  Bytes b;
  AppendLE(b, v, sizeof(void*));
  return b;
}

// The magic number 0xA7E10002 is stored low byte first, and the start time follows in eight bytes,
// which makes the 12 bytes that Decode requires as a minimum.
Bytes Header(int64_t start) {
  Bytes b = {0x02, 0x00, 0xE1, 0xA7};
  AppendLE(b, static_cast<uint64_t>(start), 8);
  return b;
}

// A thread record has no time delta: the type byte 0 is followed directly by the thread number in
// base 128, so its length depends on the number.
Bytes ThreadRecordBytes() { return Concat({{0x00}, Varint(SelfNumber())}); }

}  // namespace

// Compares the encoder's output with bytes spelled out by hand, so a change to the layout shows
// here even if the decoder were changed along with it.
TEST(TraceArgs, EncodingTable) {
  String abc(L"abc");
  UTF8 ab(L"ab");
  Value v_int, v_oid, v_str, v_dbl, v_bool, v_ts, v_long, v_null;
  v_int.SetInt(5);
  v_oid.SetOid(0x123456789ull);
  v_str.SetString(L"ab");
  // Negative zero differs from zero in the sign bit alone, so the expected payload is seven zero
  // bytes and then 0x80. An encoder that dropped the sign would pass with 0.0 but not with this
  // value.
  v_dbl.SetDouble(-0.0);
  v_bool.SetBool(true);
  v_ts.SetTimestampMillis(1000);
  v_long.SetLong(-1);
  std::wstring long_text(200, L'x');
  // The count 200 is 1 * 128 + 72, so it takes two bytes: 0x81 with the continuation bit, then
  // 0x48.
  Bytes long_form = {0x02, 0x81, 0x48};
  long_form.insert(long_form.end(), 200, 'x');
  long_form.push_back(0x00);
  // 0x110000 is one past the last Unicode code point and -1 is no character either. The expected
  // count is 2, not 4, because it has to match the characters really written; a reader would
  // otherwise run into the bytes that follow.
  const wchar_t unencodable[] = {L'a', static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1), L'b', 0};

  // Both byte strings are built when the table is initialised. Codes 11 and 12 are expected as
  // code 2, and null arguments as empty ones. In "code above 12", 13 takes no argument of its own,
  // so the 4 after it is read as the next code and 7 as its 32-bit value. Codes that don't fit in
  // a byte, 300 and -3, come out as 0xFF.
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  } cases[] = {
      {"end alone", Args(0), {0x00}},
      {"pointer", Args(1, reinterpret_cast<void*>(0x11223344), 0),
       Concat({{0x01}, PointerBytes(0x11223344), {0x00}})},
      {"String abc", Args(2, &abc, 0), {0x02, 0x03, 0x61, 0x62, 0x63, 0x00}},
      {"null String", Args(2, static_cast<String*>(nullptr), 0), {0x02, 0x00, 0x00}},
      {"bools", Args(3, 0, 3, 1, 3, 7, 0), {0x03, 0x00, 0x03, 0x01, 0x03, 0x01, 0x00}},
      {"i32", Args(4, -2, 0), {0x04, 0xFE, 0xFF, 0xFF, 0xFF, 0x00}},
      {"u32", Args(5, 0x80000001u, 0), {0x05, 0x01, 0x00, 0x00, 0x80, 0x00}},
      {"i64", Args(6, -2ll, 0), {0x06, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
      {"u64", Args(8, 0x0102030405060708ull, 0),
       {0x08, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00}},
      {"double", Args(9, 1.5, 0), {0x09, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0x00}},
      {"value int 5", Args(7, &v_int, 0), {0x07, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00}},
      {"value oid", Args(7, &v_oid, 0), {0x07, 0x08, 0x00}},
      {"value string", Args(7, &v_str, 0), {0x07, 0x02, 0x02, 0x61, 0x62, 0x00}},
      {"value double", Args(7, &v_dbl, 0), {0x07, 0x03, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x00}},
      {"value bool", Args(7, &v_bool, 0), {0x07, 0x04, 0x01, 0x00}},
      {"value timestamp", Args(7, &v_ts, 0), {0x07, 0x05, 0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0x00}},
      {"value long", Args(7, &v_long, 0),
       {0x07, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}},
      {"value null", Args(7, &v_null, 0), {0x07, 0x00, 0x00}},
      {"null value pointer", Args(7, static_cast<Value*>(nullptr), 0), {0x07, 0x00, 0x00}},
      {"bytes", Args(10, 3, "xyz", 0), {0x0A, 0x03, 0x78, 0x79, 0x7A, 0x00}},
      {"negative length", Args(10, -5, "xyz", 0), {0x0A, 0x00, 0x00}},
      {"null bytes", Args(10, 4, static_cast<void*>(nullptr), 0), {0x0A, 0x00, 0x00}},
      {"UTF8", Args(11, &ab, 0), {0x02, 0x02, 0x61, 0x62, 0x00}},
      {"null UTF8", Args(11, static_cast<UTF8*>(nullptr), 0), {0x02, 0x00, 0x00}},
      {"wide abc", Args(12, L"abc", 0), {0x02, 0x03, 0x61, 0x62, 0x63, 0x00}},
      {"null wide", Args(12, static_cast<wchar_t*>(nullptr), 0), {0x02, 0x00, 0x00}},
      {"wide e-acute", Args(12, L"\u00e9", 0), {0x02, 0x01, 0xC3, 0xA9, 0x00}},
      {"unencodable left out", Args(12, unencodable, 0), {0x02, 0x02, 0x61, 0x62, 0x00}},
      {"200 characters", Args(12, long_text.c_str(), 0), long_form},
      {"code above 12", Args(13, 4, 7, 0), {0x0D, 0x04, 0x07, 0x00, 0x00, 0x00, 0x00}},
      {"code beyond a byte", Args(300, 0), {0xFF, 0x00}},
      {"negative code", Args(-3, 0), {0xFF, 0x00}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(TraceArgs, ByteLengthsAtBase128Boundaries) {
  // The lengths sit on both sides of the points where the count grows: 0x7F needs one byte, 0x80
  // and 0x3FFF need two, and 0x4000 needs three.
  for (int length : {0x7F, 0x80, 0x3FFF, 0x4000}) {
    Bytes data(length, 0x5A);
    Bytes got = Args(10, length, data.data(), 0);
    Bytes want = Concat({{0x0A}, Varint(length), data, {0x00}});
    EXPECT_EQ(got, want) << length;
  }
  // Pins the test's own Varint helper to fixed bytes, as the loop above relies on it for its
  // expected values. 0x4000 is 1 * 128 * 128, hence 0x81, 0x80, 0x00.
  EXPECT_EQ(Varint(0x3FFF), (Bytes{0xFF, 0x7F}));
  EXPECT_EQ(Varint(0x4000), (Bytes{0x81, 0x80, 0x00}));
}

using TraceRecorder = TraceTest;

TEST_F(TraceRecorder, FileBytesExact) {
  // Each byte of the start time is different, so a wrong byte order in the header can't go
  // unnoticed.
  const int64_t t0 = 0x0102030405060708;
  UseFakeClock(t0);
  std::string path = Path("exact.trace");
  Open(path);
  Bytes head = Concat({Header(t0), ThreadRecordBytes()});
  // The header and the thread record are in the file at once; the resume
  // record waits for the next write-out.
  EXPECT_EQ(ReadFile(path), head);
  ASSERT_TRUE(_gTraceActive);

  FakeNow() += 5;
  KUVTRACE_Begin(kuvcore::trace::kGraphNewNode, KUVTRACE_PTR, reinterpret_cast<void*>(0x1234),
                 KUVTRACE_U64, 7ull, KUVTRACE_END);
  // A step of 0x80 is the smallest that needs two delta bytes, 0x81 0x00, in the return record.
  FakeNow() += 0x80;
  KUVTRACE_Return(KUVTRACE_U64, 9ull, KUVTRACE_END);
  FakeNow() += 1;
  // The level is changed while the file is open. The begin and return below still leave records,
  // but their value lists shrink to the end byte alone.
  _gTraceLevel = 3;  // no values
  KUVTRACE_Begin(kuvcore::trace::kGraphNewNodeType, KUVTRACE_WSTRING, L"x", KUVTRACE_END);
  KUVTRACE_Return(KUVTRACE_U64, 1ull, KUVTRACE_END);
  _gTraceLevel = 0xFFFFFFFFu;
  FakeNow() += 2;
  KUVTRACE_Return(0);
  // The clock has not moved since the return, so the delta is 0. The text counts one character
  // although it takes two bytes, 0xC3 0xA9.
  KUVTRACE_Event(-1, 0x1122334455667788ll, L"\u00e9");
  // A null text is recorded as an empty one, with count 0.
  KUVTRACE_Event(3, 4, nullptr);
  _gTraceLevel = 6;  // no events
  KUVTRACE_Event(5, 5, L"dropped");
  // The delta of the pause record counts from the latest record written, so this step of 3 appears
  // there.
  FakeNow() += 3;
  KUVTRACE_Close();

  Bytes want = head;
  Append(want, {0x01, 0x00});  // resume at the header's time
  // After the type byte come the delta 5, the function number 29 and the values; the pointer has
  // the platform's width.
  Append(want, Concat({{0x04, 0x05, 29, 0x01}, PointerBytes(0x1234),
                       {0x08, 7, 0, 0, 0, 0, 0, 0, 0, 0x00}}));
  Append(want, {0x05, 0x81, 0x00, 0x08, 9, 0, 0, 0, 0, 0, 0, 0, 0x00});
  Append(want, {0x04, 0x01, 16, 0x00});
  Append(want, {0x05, 0x00, 0x00});
  Append(want, {0x05, 0x02, 0x00});
  // Event number and value are fixed-width and little-endian, so -1 gives four 0xFF bytes and the
  // value starts with its lowest byte, 0x88.
  Append(want, {0x03, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22,
                0x11, 0x01, 0xC3, 0xA9});
  Append(want, {0x03, 0x00, 3, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0x00});
  Append(want, {0x02, 0x03});  // the close's pause record
  EXPECT_EQ(ReadFile(path), want);
  EXPECT_FALSE(_gTraceActive);
  // Closing must also drop the buffer pointer, not just clear the active flag.
  EXPECT_EQ(_gTrace, nullptr);
}

// Steps the fake clock by known amounts and checks the delta bytes, most significant group first.
// For example 0x2000 is 64 * 128 + 0, which gives 0xC0 0x00.
TEST_F(TraceRecorder, TimeDeltasMatchVariableLengthQuantityVectors) {
  UseFakeClock(1000);
  std::string path = Path("deltas.trace");
  Open(path);
  struct Vector {
    uint64_t delta;
    Bytes bytes;
  } vectors[] = {
      {0, {0x00}},
      {0x40, {0x40}},
      {0x7F, {0x7F}},
      {0x80, {0x81, 0x00}},
      {0x2000, {0xC0, 0x00}},
      {0x3FFF, {0xFF, 0x7F}},
      {0x4000, {0x81, 0x80, 0x00}},
      {0x100000, {0xC0, 0x80, 0x00}},
      {0x1FFFFF, {0xFF, 0xFF, 0x7F}},
      {0x200000, {0x81, 0x80, 0x80, 0x00}},
      {0x8000000, {0xC0, 0x80, 0x80, 0x00}},
      {0xFFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
      // A clock that steps back gives the unsigned difference: ten bytes.
      {~0ull, {0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
  };
  // Opening the file already leaves a resume record with delta 0, ahead of those made in the loop.
  Bytes want = Concat({Header(1000), ThreadRecordBytes(), {0x01, 0x00}});
  for (const Vector& v : vectors) {
    // The sum is formed in unsigned arithmetic because signed overflow is undefined. Adding ~0
    // wraps round and sets the clock back by one.
    FakeNow() = static_cast<int64_t>(static_cast<uint64_t>(FakeNow()) + v.delta);
    KUVTRACE_Resume();  // while active: one more resume record
    Append(want, Concat({{0x01}, v.bytes}));
  }
  KUVTRACE_Close();
  // The clock stands still after the last vector, so the pause has delta 0.
  Append(want, {0x02, 0x00});
  EXPECT_EQ(ReadFile(path), want);
}

TEST_F(TraceRecorder, BufferSizeHasAFloorOf1024) {
  struct Case {
    unsigned asked;
    size_t got;
  } cases[] = {{0, 1024}, {1, 1024}, {1023, 1024}, {1024, 1024}, {4096, 4096}};
  for (const Case& c : cases) {
    // The same path is opened again while the previous round's file is still open, so each round
    // also replaces a file. TearDown closes the last one.
    Open(Path("size.trace"), c.asked);
    EXPECT_TRUE(_gTraceActive);
    EXPECT_EQ(_gTraceBufferSize, c.got) << c.asked;
  }
}

TEST_F(TraceRecorder, StreamModeWritesFullBuffersBetweenFlushRecords) {
  std::string path = Path("stream.trace");
  Open(path, 4096);
  // An event here takes at least 21 bytes: type, delta, 4 for the number, 8 for the value, the
  // count and six letters. 2000 of them are at least 42000 bytes, enough to fill a 4096-byte
  // buffer about ten times.
  const int kEvents = 2000;
  for (int i = 0; i < kEvents; ++i) KUVTRACE_Event(i, -i, L"stream");
  KUVTRACE_Close();
  TraceFile f = DecodeFile(path);
  ASSERT_TRUE(f.ok && !f.records.empty()) << f.error;
  int next = 0;
  size_t segment_start = 0;  // where the bytes of the current write-out begin
  int flushes = 0;
  for (size_t i = 0; i < f.records.size(); ++i) {
    const TraceRecord& r = f.records[i];
    if (r.type == 3) {
      EXPECT_EQ(r.event, next);
      EXPECT_EQ(r.event_value, -next);
      EXPECT_EQ(r.text, "stream");
      ++next;
    } else if (r.type == 7) {
      EXPECT_EQ(r.reason, 0);
      // A buffer goes out when less than 1024 bytes are left, never past its end.
      size_t written = r.end - segment_start;
      EXPECT_GT(written, 4096u - 1024u);
      EXPECT_LE(written, 4096u);
      // Has to be an ASSERT, since the next line reads the record after this one.
      ASSERT_LT(i + 1, f.records.size());
      EXPECT_EQ(f.records[i + 1].type, 8) << "the emptied buffer starts with flush end";
      segment_start = r.end;
      ++flushes;
    }
  }
  // Together with the check of each number in the loop, this shows that no event was lost,
  // repeated or reordered across the write-outs.
  EXPECT_EQ(next, kEvents);
  EXPECT_GT(flushes, 5);
  EXPECT_EQ(f.records.back().type, 2);
}

TEST_F(TraceRecorder, RingModeKeepsTheLatestBuffersOnly) {
  std::string path = Path("ring.trace");
  // Set after the fixture's Reset, which selects stream mode, and before the file is opened.
  _gTraceMode = 1;
  Open(path, 4096);
  // Opening has already written the header and the thread record; this size is the baseline that
  // must not grow while events are recorded.
  const size_t header_bytes = ReadFile(path).size();
  const int kEvents = 2000;
  for (int i = 0; i < kEvents; ++i) KUVTRACE_Event(i, 0, L"ring");
  EXPECT_EQ(ReadFile(path).size(), header_bytes) << "ring mode writes nothing while it runs";
  KUVTRACE_Close();
  TraceFile f = DecodeFile(path);
  ASSERT_TRUE(f.ok && !f.records.empty()) << f.error;
  // Header and thread record, then the spare buffer and the current one,
  // each starting with a thread record, and the close's pause record.
  std::vector<int> events;
  int thread_records = 0;
  for (const TraceRecord& r : f.records) {
    if (r.type == 3) events.push_back(r.event);
    if (r.type == 0) ++thread_records;
    EXPECT_NE(r.type, 7);
    EXPECT_NE(r.type, 8);
  }
  // One comes from the opening and one from the start of each of the two buffers written at close.
  EXPECT_EQ(thread_records, 3);
  ASSERT_GT(f.records.size(), 2u);
  // Two thread records in a row mean that the first buffer, with its resume record, has been
  // overwritten: the file goes straight from the opening's thread record to that of the spare
  // buffer.
  EXPECT_EQ(f.records[1].type, 0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), kEvents - 1);
  // The numbers must run on without a gap, also where the spare buffer ends and the current one
  // begins.
  for (size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i], events[i - 1] + 1);
  // The sum is 19: type, delta, number, value, and a count with four letters. More than 3072 bytes
  // of events means at least 162 of them; the upper limit, taken with 18 bytes for an event, is
  // 455.
  const size_t event_bytes = 1 + 1 + 4 + 8 + 5;  // delta of one byte at most here
  EXPECT_GT(events.size() * event_bytes, 4096u - 1024u);
  EXPECT_LE(events.size(), 2 * 4096u / (event_bytes - 1));
  EXPECT_EQ(f.records.back().type, 2);
}

TEST_F(TraceRecorder, RingModeRequestedFlushWritesSpareThenCurrent) {
  std::string path = Path("ringflush.trace");
  _gTraceMode = 1;
  Open(path, 1024);
  // At 16 bytes or more each, 300 events come to at least 4800 bytes, more than two buffers of
  // 1024 can hold, so the oldest are lost before the flush.
  for (int i = 0; i < 300; ++i) KUVTRACE_Event(i, 0, L"r");
  KUVTRACE_Flush();
  // The file is read while it is still open. It ends with the flush start record, and reason 1
  // tells a requested flush from the reason 0 of a full buffer.
  TraceFile f = DecodeFile(path);
  ASSERT_TRUE(f.ok && !f.records.empty()) << f.error;
  EXPECT_EQ(f.records.back().type, 7);
  EXPECT_EQ(f.records.back().reason, 1);
  // -1 stands for no event seen yet. The first one kept may have any number, as only the sequence
  // after it is checked.
  int last = -1;
  for (const TraceRecord& r : f.records) {
    if (r.type != 3) continue;
    if (last >= 0) {
      EXPECT_EQ(r.event, last + 1);
    }
    last = r.event;
  }
  EXPECT_EQ(last, 299);
}

TEST_F(TraceRecorder, RecordsLargerThanTheBufferStayWhole) {
  std::wstring big;
  // Every third character is the euro sign with three bytes, the others have one. That makes 1667
  // * 3 + 3333 = 8334 bytes, more than eight buffers of 1024, with character and byte counts that
  // differ.
  for (int i = 0; i < 5000; ++i) big.push_back(static_cast<wchar_t>(i % 3 ? L'a' + i % 26 : 0x20AC));
  std::string big_utf8;
  for (wchar_t c : big) big_utf8 += c == 0x20AC ? std::string("\xE2\x82\xAC") : std::string(1, char(c));
  Bytes blob(3000);
  // The pattern runs through all byte values, zero included, so the blob can't pass as text that
  // ends early.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);

  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode ? "ring" : "stream");
    // The fixture resets only around the whole test, so the second round has to close the first
    // file itself. The mode is set afterwards because Reset clears it.
    Reset();
    _gTraceMode = mode;
    std::string path = Path(mode ? "bigring.trace" : "bigstream.trace");
    Open(path, 1024);
    KUVTRACE_Event(1, 0, L"small");
    KUVTRACE_Event(2, 0, big.c_str());
    KUVTRACE_Begin(kuvcore::trace::kKUVConstruct, KUVTRACE_PTR, nullptr, KUVTRACE_BYTES,
                   static_cast<int>(blob.size()), blob.data(), KUVTRACE_END);
    KUVTRACE_Return(0);
    KUVTRACE_Event(3, 0, L"after");
    KUVTRACE_Close();
    TraceFile f = DecodeFile(path);
    ASSERT_TRUE(f.ok && !f.records.empty()) << f.error;
    std::string events;
    bool saw_big = false, saw_blob = false;
    // The successful decoding is already part of the check: a flush record placed inside a large
    // record would shift everything after it. The comparisons then confirm the contents.
    for (const TraceRecord& r : f.records) {
      if (r.type == 3) events += std::to_string(r.event);
      if (r.type == 3 && r.event == 2) saw_big = r.text == big_utf8;
      if (r.type == 4) {
        // Guards the index below: the values are the null pointer and then the bytes.
        ASSERT_EQ(r.values.size(), 2u);
        saw_blob = r.values[1].bytes == blob;
      }
    }
    EXPECT_TRUE(saw_big);
    EXPECT_TRUE(saw_blob);
    // Ring mode may drop the small first event; the large records stay.
    if (mode == 0) {
      EXPECT_EQ(events, "123");
    }
    EXPECT_EQ(events.back(), '3');
    EXPECT_EQ(f.records.back().type, 2);
  }
}

TEST_F(TraceRecorder, ThreadRecordsAcrossTwoThreadsAndTwoFiles) {
  std::string f1 = Path("one.trace"), f2 = Path("two.trace"), f3 = Path("three.trace");
  const uint32_t main_thread = SelfNumber();
  uint32_t other_thread = 0;
  // Runs fn on a new thread and waits for it, so records from the two threads come in a fixed
  // order and the expected sequences can be written out.
  auto on_other = [&](auto fn) {
    std::thread t([&] {
      other_thread = SelfNumber();
      fn();
    });
    t.join();
  };
  Open(f1);
  on_other([] { KUVTRACE_Event(1, 0, L""); });
  KUVTRACE_Event(2, 0, L"");
  on_other([&] { Open(f2); KUVTRACE_Event(3, 0, L""); });
  KUVTRACE_Event(4, 0, L"");
  KUVTRACE_Close();
  Open(f3);  // opened by the thread of the latest thread record
  KUVTRACE_Event(5, 0, L"");
  KUVTRACE_Close();

  TraceFile one = DecodeFile(f1), two = DecodeFile(f2), three = DecodeFile(f3);
  ASSERT_TRUE(one.ok && two.ok && three.ok);
  // A thread record comes only when the writer changes: main, then the other thread for event 1,
  // then main for event 2. The final pause is caused by the other thread opening the second file,
  // and it has no thread record before it.
  ASSERT_EQ(one.Types(), "T R T E T E P");
  EXPECT_EQ(one.records[1].thread, main_thread);
  EXPECT_EQ(one.records[3].thread, other_thread);
  EXPECT_EQ(one.records[5].thread, main_thread);
  // The second file starts with the thread that opened it, so event 3 needs no further thread
  // record, but event 4 from the main thread does.
  ASSERT_EQ(two.Types(), "T R E T E P");
  EXPECT_EQ(two.records[2].thread, other_thread);
  EXPECT_EQ(two.records[4].thread, main_thread);
  EXPECT_EQ(three.Types(), "R E P");
}

// Threads may interleave freely in the file, but the records of each one must stay in order and
// carry its own number. The small buffer forces many write-outs while the threads compete.
TEST_F(TraceRecorder, ManyThreadsTracingAtOnce) {
  std::string path = Path("threads.trace");
  Open(path, 4096);
  const int kThreads = 8, kCalls = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kCalls; ++i) {
        KUVTRACE_Begin(kuvcore::trace::kObjectsAdd, KUVTRACE_I32, t, KUVTRACE_I32, i,
                       KUVTRACE_WSTRING, L"call", KUVTRACE_END);
        KUVTRACE_Return(KUVTRACE_BOOL, 1, KUVTRACE_END);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  KUVTRACE_Close();
  TraceFile f = DecodeFile(path);
  ASSERT_TRUE(f.ok && !f.records.empty()) << f.error;
  std::map<uint32_t, int> index_of;        // thread number -> thread index
  std::map<uint32_t, int> next_call;       // thread number -> next call expected
  std::map<uint32_t, bool> inside;         // between its begin and return
  for (const TraceRecord& r : f.records) {
    if (r.type == 4) {
      ASSERT_EQ(r.values.size(), 3u);
      int t = static_cast<int>(r.values[0].number), i = static_cast<int>(r.values[1].number);
      // The first begin record ties a thread number to the index passed as its first value; later
      // records with that number must show the same index.
      if (!index_of.count(r.thread)) index_of[r.thread] = t;
      EXPECT_EQ(index_of[r.thread], t) << "records carry their own thread";
      // A number not seen before starts at 0, the map's default, so the first call is checked as
      // well.
      EXPECT_EQ(next_call[r.thread], i);
      EXPECT_FALSE(inside[r.thread]);
      EXPECT_EQ(r.values[2].text, "call");
      inside[r.thread] = true;
      next_call[r.thread] = i + 1;
    } else if (r.type == 5) {
      EXPECT_TRUE(inside[r.thread]);
      inside[r.thread] = false;
    }
  }
  EXPECT_EQ(index_of.size(), static_cast<size_t>(kThreads));
  // The sequence check alone would not notice calls missing at the end of a thread; this one does.
  for (auto& entry : next_call) EXPECT_EQ(entry.second, kCalls);
}

TEST_F(TraceRecorder, CallSitesHonourLevelGroupAndMode) {
  using namespace kuvcore::trace;
  EXPECT_FALSE(KUVTRACE_Selected(kGraphNewNode)) << "closed";
  Open(Path("select.trace"));
  // The rows change one setting at a time. Group mask 0xFFFF without 4 turns kGraphNewNode off,
  // mask 16 alone is enough for kObjectsAdd, and clearing bit 1 of the level turns calls off
  // whatever the group and mode say.
  struct Case {
    uint32_t level, group, mode;
    unsigned id;
    bool selected;
  } cases[] = {
      {~0u, 0xFFFF, 1, kGraphNewNode, true},
      {~0u, 0xFFFF, 1, kGraphFindType, false},  // reads are not recorded at first
      {~0u, 0xFFFF, 2, kGraphFindType, true},
      {~0u, 0xFFFF, 2, kGraphNewNode, false},
      {~0u, 0xFFFF, 1, kSessionDestruct, true},  // both modes
      {~0u, 0xFFFF & ~4u, 1, kGraphNewNode, false},
      {~0u, 16, 1, kObjectsAdd, true},
      {~0u & ~2u, 0xFFFF, 1, kGraphNewNode, false},
      {~0u, 0xFFFF, 3, 2, false},  // unused id
  };
  for (const Case& c : cases) {
    // The settings take effect at once, without opening the file again.
    _gTraceLevel = c.level;
    _gTraceGroup = c.group;
    _gTraceFunctionMode = c.mode;
    EXPECT_EQ(KUVTRACE_Selected(c.id), c.selected) << c.id << " mode " << c.mode;
  }
  // The macros leave no record when the operation is not selected.
  _gTraceLevel = ~0u;
  _gTraceGroup = 0xFFFF;
  _gTraceFunctionMode = 1;
  // Mode 1 does not select this function, so it must leave nothing; only the pair below appears
  // between resume and pause.
  KUVTRACE_BEGIN(kGraphFindType, KUVTRACE_END);
  KUVTRACE_BEGIN(kGraphNewNode, KUVTRACE_U64, 1ull, KUVTRACE_END);
  KUVTRACE_RETURN(kGraphNewNode, KUVTRACE_U64, 2ull, KUVTRACE_END);
  KUVTRACE_Close();
  EXPECT_EQ(DecodeFile(Path("select.trace")).Types(false), "R B X P");
}

TEST_F(TraceRecorder, FailuresLeaveTracingInactive) {
  // Opening a file in a directory that doesn't exist normally sets errno, so starting from 0 shows
  // whether the recorder hides that from its caller.
  errno = 0;
  Open(Path("missing-dir/x.trace"));
  EXPECT_FALSE(_gTraceActive);
  EXPECT_EQ(_gTrace, nullptr);
  EXPECT_EQ(errno, 0) << "no error code is set";
  KUVTRACE_Event(1, 1, L"nothing");  // no file: nothing happens

  // Limited to 32-bit builds because a 64-bit process may well be able to allocate 4 GiB.
  if (sizeof(void*) == 4) {
    // A negative Java int reads as a size no 32-bit process can allocate.
    std::string path = Path("huge.trace");
    KUVTRACE_SetTraceFile(Wide(path).c_str(), 0xFFFFFFFFu);
    EXPECT_FALSE(_gTraceActive);
    EXPECT_EQ(_gTrace, nullptr);
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << "the file stays on disk";
    EXPECT_EQ(std::fgetc(f), EOF) << "empty";
    std::fclose(f);
  }
}

TEST_F(TraceRecorder, ReplacingOrClosingAFileWritesItsRecordsFirst) {
  std::string f1 = Path("first.trace"), f2 = Path("second.trace");
  Open(f1);
  KUVTRACE_Event(1, 0, L"kept");
  // Opening a second file finishes the first one, which gets its buffered event and a pause
  // record.
  Open(f2);
  KUVTRACE_Event(2, 0, L"kept too");
  // A null path closes the current file and opens none.
  KUVTRACE_SetTraceFile(nullptr, 0);
  EXPECT_FALSE(_gTraceActive);
  TraceFile one = DecodeFile(f1), two = DecodeFile(f2);
  EXPECT_EQ(one.Types(false), "R E P");
  ASSERT_EQ(two.Types(false), "R E P");
  // The last record is the pause, so the event is the one before it. The ASSERT on the record
  // types guarantees that it exists.
  EXPECT_EQ(two.records[two.records.size() - 2].text, "kept too");
}

TEST_F(TraceRecorder, KeepsTheCallersErrno) {
  Open(Path("errno.trace"), 1024);
  // Set after opening, so that the check covers recording, flushing and closing, where file
  // operations could change errno.
  errno = 25;
  KUVTRACE_Begin(kuvcore::trace::kGraphNewNode, KUVTRACE_END);
  KUVTRACE_Return(KUVTRACE_U64, 0ull, KUVTRACE_END);
  KUVTRACE_Flush();
  KUVTRACE_Close();
  EXPECT_EQ(errno, 25);
}
