// Test-only reader of call-trace files, written from the file layout alone
// (it shares no code with the recorder), and a fixture that puts the
// process-wide recorder back into its initial settings around each test.
#ifndef KUVCORE_TESTS_BASE_TRACE_DECODER_H_
#define KUVCORE_TESTS_BASE_TRACE_DECODER_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/base/trace.h"

namespace tracetest {

using Bytes = std::vector<uint8_t>;

struct TraceValue {
  uint8_t code = 0;
  uint64_t number = 0;  // pointer, bool, integers, double bits, data type of a value
  std::string text;     // strings (UTF-8), string values
  Bytes bytes;          // code 10
  uint64_t payload = 0; // payload of a value (int, bool, double bits, ms, long)
};

struct TraceRecord {
  uint8_t type = 0;
  size_t offset = 0;      // of the type byte in the file
  size_t end = 0;         // one past the last byte
  uint32_t thread = 0;    // thread number of the latest thread record
  uint64_t delta = 0;
  int64_t time = 0;       // start time plus the deltas so far
  uint8_t function = 0;   // begin
  uint8_t reason = 0;     // flush start
  int32_t event = 0;
  int64_t event_value = 0;
  std::string text;       // event text (UTF-8)
  std::vector<TraceValue> values;
};

struct TraceFile {
  bool ok = false;
  std::string error;
  int64_t start = 0;
  std::vector<TraceRecord> records;

  // Record types as text: T thread, R resume, P pause, E event, B begin,
  // X return, S0/S1 flush start with its reason, F flush end.
  std::string Types(bool with_threads = true) const {
    std::string out;
    for (const TraceRecord& r : records) {
      if (!with_threads && r.type == 0) continue;
      if (!out.empty()) out += ' ';
      switch (r.type) {
        case 0: out += 'T'; break;
        case 1: out += 'R'; break;
        case 2: out += 'P'; break;
        case 3: out += 'E'; break;
        case 4: out += 'B'; break;
        case 5: out += 'X'; break;
        case 7: out += 'S'; out += static_cast<char>('0' + r.reason); break;
        case 8: out += 'F'; break;
        default: out += '?'; break;
      }
    }
    return out;
  }
};

class Reader {
 public:
  Reader(const Bytes& b, size_t pos) : b_(b), pos_(pos) {}
  bool More() const { return pos_ < b_.size(); }
  size_t pos() const { return pos_; }
  bool Byte(uint8_t* v) {
    if (pos_ >= b_.size()) return false;
    *v = b_[pos_++];
    return true;
  }
  bool Fixed(unsigned n, uint64_t* v) {
    if (b_.size() - pos_ < n) return false;
    uint64_t r = 0;
    for (unsigned i = 0; i < n; ++i) r |= static_cast<uint64_t>(b_[pos_ + i]) << (8 * i);
    pos_ += n;
    *v = r;
    return true;
  }
  bool Varint(uint64_t* v) {
    uint64_t r = 0;
    for (int i = 0; i < 10; ++i) {
      uint8_t c;
      if (!Byte(&c)) return false;
      r = (r << 7) | (c & 0x7F);
      if (!(c & 0x80)) {
        *v = r;
        return true;
      }
    }
    return false;
  }
  // Count, then that many UTF-8 characters (length from the lead byte).
  bool Text(std::string* out) {
    uint64_t count;
    if (!Varint(&count)) return false;
    out->clear();
    for (uint64_t i = 0; i < count; ++i) {
      uint8_t lead;
      if (!Byte(&lead)) return false;
      unsigned n = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
      out->push_back(static_cast<char>(lead));
      for (unsigned k = 0; k < n; ++k) {
        uint8_t c;
        if (!Byte(&c)) return false;
        out->push_back(static_cast<char>(c));
      }
    }
    return true;
  }
  bool Take(size_t n, Bytes* out) {
    if (b_.size() - pos_ < n) return false;
    out->assign(b_.begin() + pos_, b_.begin() + pos_ + n);
    pos_ += n;
    return true;
  }

 private:
  const Bytes& b_;
  size_t pos_;
};

inline bool DecodeValues(Reader& r, unsigned pointer_bytes, std::vector<TraceValue>* out) {
  for (;;) {
    TraceValue v;
    if (!r.Byte(&v.code)) return false;
    if (v.code == 0) return true;
    bool ok = true;
    switch (v.code) {
      case 1: ok = r.Fixed(pointer_bytes, &v.number); break;
      case 2: ok = r.Text(&v.text); break;
      case 3: ok = r.Fixed(1, &v.number); break;
      case 4:
      case 5: ok = r.Fixed(4, &v.number); break;
      case 6:
      case 8:
      case 9: ok = r.Fixed(8, &v.number); break;
      case 7:
        ok = r.Varint(&v.number);
        if (!ok) break;
        switch (v.number) {
          case 1: ok = r.Fixed(4, &v.payload); break;
          case 2: ok = r.Text(&v.text); break;
          case 3:
          case 5:
          case 6: ok = r.Fixed(8, &v.payload); break;
          case 4: ok = r.Fixed(1, &v.payload); break;
          default: break;
        }
        break;
      case 10: {
        uint64_t n;
        ok = r.Varint(&n) && r.Take(static_cast<size_t>(n), &v.bytes);
        break;
      }
      case 11:
      case 12: return false;  // never written: they are recorded as 2
      default: break;         // codes above 12 carry nothing
    }
    if (!ok) return false;
    out->push_back(v);
  }
}

inline TraceFile Decode(const Bytes& b, unsigned pointer_bytes = sizeof(void*)) {
  TraceFile f;
  if (b.size() < 12) {
    f.error = "short header";
    return f;
  }
  Reader r(b, 0);
  uint64_t magic, start;
  r.Fixed(4, &magic);
  r.Fixed(8, &start);
  if (magic != 0xA7E10002u) {
    f.error = "magic";
    return f;
  }
  f.start = static_cast<int64_t>(start);
  int64_t time = f.start;
  uint32_t thread = 0;
  while (r.More()) {
    TraceRecord rec;
    rec.offset = r.pos();
    bool ok = r.Byte(&rec.type);
    if (rec.type == 0) {
      uint64_t t = 0;
      ok = ok && r.Varint(&t);
      thread = static_cast<uint32_t>(t);
    } else {
      ok = ok && r.Varint(&rec.delta);
      time = static_cast<int64_t>(static_cast<uint64_t>(time) + rec.delta);
    }
    rec.thread = thread;
    rec.time = time;
    uint64_t v = 0;
    switch (rec.type) {
      case 0:
      case 1:
      case 2:
      case 8: break;
      case 3:
        ok = ok && r.Fixed(4, &v);
        rec.event = static_cast<int32_t>(v);
        ok = ok && r.Fixed(8, &v);
        rec.event_value = static_cast<int64_t>(v);
        ok = ok && r.Text(&rec.text);
        break;
      case 4:
        ok = ok && r.Byte(&rec.function) && DecodeValues(r, pointer_bytes, &rec.values);
        break;
      case 5: ok = ok && DecodeValues(r, pointer_bytes, &rec.values); break;
      case 7: ok = ok && r.Byte(&rec.reason); break;
      default: ok = false;
    }
    if (!ok) {
      f.error = "bad record at offset " + std::to_string(rec.offset);
      return f;
    }
    rec.end = r.pos();
    f.records.push_back(rec);
  }
  f.ok = true;
  return f;
}

inline Bytes ReadFile(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

inline TraceFile DecodeFile(const std::string& path) { return Decode(ReadFile(path)); }

inline std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Big-endian base-128, written here independently of the recorder.
inline Bytes Varint(uint64_t v) {
  Bytes out;
  out.insert(out.begin(), static_cast<uint8_t>(v & 0x7F));
  while (v >>= 7) out.insert(out.begin(), static_cast<uint8_t>(0x80 | (v & 0x7F)));
  return out;
}

inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline void AppendLE(Bytes& b, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline uint32_t SelfNumber() {
  uint64_t v = 0;
  pthread_t self = pthread_self();
  std::memcpy(&v, &self, sizeof self < sizeof v ? sizeof self : sizeof v);
  return static_cast<uint32_t>(v);
}

// A settable clock for fixed time deltas.
inline int64_t& FakeNow() {
  static int64_t now = 0;
  return now;
}
inline int64_t FakeClock() { return FakeNow(); }

// Puts the recorder back into its initial settings, closed, and forgets the
// latest thread so that every file starts with a thread record.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }

  static void Reset() {
    KUVTRACE_Close();
    kuvcore::trace::SetClockForTesting(nullptr);
    _gTraceEnabled = true;
    _gTraceLevel = 0xFFFFFFFFu;
    _gTraceGroup = 0xFFFFu;
    _gTraceFunctionMode = 1u;
    _gTraceMode = 0;
    _gTraceThread = (pthread_t)-1;
  }

  void UseFakeClock(int64_t now) {
    FakeNow() = now;
    kuvcore::trace::SetClockForTesting(&FakeClock);
  }

  std::string Path(const char* name) const { return dir_.File(name); }
  void Open(const std::string& path, unsigned size = 65536) {
    KUVTRACE_SetTraceFile(Wide(path).c_str(), size);
  }

  kuvtest::TempDir dir_;
};

}  // namespace tracetest

#endif  // KUVCORE_TESTS_BASE_TRACE_DECODER_H_
