// The backup document: the writer's exact text and quoting (checked by an
// independent JSON parser too), the reader's grammar as a table of documents
// and the listener calls they give, the listener stacks and the ownership of
// every Data, the number conversions listeners use.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/base/serialize/serialize_in_json.h"
#include "core/base/serialize/serialize_out_json.h"
#include "core/base/value.h"

namespace kuvcore {
namespace {

// Widens byte by byte without decoding, which is enough for the ASCII paths the tests pass to the
// reader and the writer.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The stream closes when f goes out of scope, so the bytes are in the file before a reader opens
// it. Truncating matters because the table tests write the same path again for each case.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Packs a whole text in one call. Window bits 31 are zlib's 15 plus 16, which selects the gzip
// wrapper instead of the zlib one.
std::string Gzip(const std::string& text) {
  z_stream s{};
  EXPECT_EQ(Z_OK, deflateInit2(&s, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY));
  // deflateBound covers the worst case, so a single deflate with Z_FINISH can reach Z_STREAM_END
  // without a loop for more output.
  std::string out(deflateBound(&s, text.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(&out[0]);
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&s, Z_FINISH));
  // The buffer was sized for the worst case. Without this cut its unused zero bytes would end up
  // behind the gzip stream in the file.
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// The text of a gzip file, inflated here.
std::string Gunzip(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string z((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  z_stream s{};
  // With 31 zlib accepts a gzip wrapper only, so a writer that produced a bare zlib stream would
  // fail here.
  EXPECT_EQ(Z_OK, inflateInit2(&s, 31));
  std::string out;
  char buf[16384];
  s.next_in = reinterpret_cast<Bytef*>(&z[0]);
  s.avail_in = static_cast<uInt>(z.size());
  int r;
  // Empties the output buffer after each call, until the stream ends or an error stops it. A file
  // cut short gives Z_BUF_ERROR once the input is used up, so the loop cannot spin.
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    r = inflate(&s, Z_NO_FLUSH);
    // avail_out is what inflate left free, so the difference is the part of buf that was filled in
    // this round.
    out.append(buf, sizeof buf - s.avail_out);
  } while (r == Z_OK);
  // zlib returns this only after the checksum and length in the gzip trailer have matched, so the
  // trailer is tested as well.
  EXPECT_EQ(Z_STREAM_END, r);
  inflateEnd(&s);
  return out;
}

// Probes by running an empty program. The callers skip just their Python check when this is false;
// the rest of the test still runs.
bool HavePython() { return std::system("python3 -c pass >/dev/null 2>&1") == 0; }

// Runs python code with the document's text (decoded as Latin-1, since a
// string piece may split a UTF-8 sequence) parsed by python's json module as
// `doc`; true when the code's assertions hold.
bool PythonJson(const std::string& gz_path, const std::string& code) {
  // The code stands inside double quotes of a shell command, so it must hold no double quote,
  // dollar sign or backquote. A failed assertion makes python exit with a nonzero status, which
  // system passes back.
  std::string cmd = "python3 -c \"import sys,gzip,json\n"
                    "doc=json.loads(gzip.open(sys.argv[1]).read().decode('latin-1'))\n" +
                    code + "\" '" + gz_path + "'";
  return std::system(cmd.c_str()) == 0;
}

// ---- a recording listener ---------------------------------------------------

struct CountedData : SerializeIn::Listener::Data {
  // Counts the objects that exist now: zero after a reader is gone means no leak, and a double
  // delete would drive it below zero. made only grows, and tells how many were created in a test.
  static int live;
  static int made;
  explicit CountedData(SerializeIn* in) : Data(in) {
    ++live;
    ++made;
  }
  ~CountedData() override { --live; }
};
// Shared by all readers in the process, so the fixture sets both counters back before each test.
int CountedData::live = 0;
int CountedData::made = 0;

std::string Narrow(const wchar_t* w) {
  std::string s;
  char buf[16];
  for (; *w != 0; ++w) {
    if (*w >= 0x20 && *w < 0x7F) {
      s.push_back(static_cast<char>(*w));
    } else {
      std::snprintf(buf, sizeof buf, "<%X>", static_cast<unsigned>(*w));
      s += buf;
    }
  }
  return s;
}

// Puts a letter for the type before the content, so the number 1 (d1), the string "1" (s1) and
// true (b1) cannot be confused in a trace.
std::string Show(const Value& v) {
  char buf[64];
  switch (v.GetType()) {
    case kDoubleType:
      // Seventeen significant digits tell any two doubles apart, and small integers still print
      // short, as in d7. Negative zero keeps its sign and shows as d-0.
      std::snprintf(buf, sizeof buf, "d%.17g", v.GetDouble());
      return buf;
    case kStringType:
      return "s" + Narrow(v.GetString()->c_str());
    case kBoolType:
      return v.GetBool() ? "b1" : "b0";
    case kNullType:
      return "n";
    default:
      return "?";
  }
}

// Records every callback. A member named p... takes over its part by
// pushing a new Data (and pops it at the part's end); "fail" makes the
// callback return false; "drop" pops the listener and leaves none.
class Recorder : public SerializeIn::Listener {
 public:
  // One entry for each callback, in call order and closed by a semicolon. It is written before the
  // callback decides its result, so a call that returns false is in the trace too.
  std::string trace;

  bool OnSerializeBeginObject(Data* data, const wchar_t* name) override {
    trace += "BO:" + Narrow(name) + ";";
    return Open(data, name);
  }
  bool OnSerializeEndObject(Data* data) override {
    trace += "EO;";
    return Close(data);
  }
  bool OnSerializeAttribute(Data*, const wchar_t* name, Value* value) override {
    trace += "AT:" + Narrow(name) + "=" + Show(*value) + ";";
    // The entry is already recorded here, so a failing document's trace ends with AT:fail=... and
    // shows that nothing was called after it.
    return Narrow(name) != "fail";
  }
  bool OnSerializeBeginArray(Data* data, const wchar_t* name) override {
    trace += "BA:" + Narrow(name) + ";";
    return Open(data, name);
  }
  bool OnSerializeEndArray(Data* data) override {
    trace += "EA;";
    return Close(data);
  }
  bool OnSerializeElement(Data*, Value& value, const unsigned char* text,
                          unsigned length) override {
    trace += "EL:" + Show(value);
    if (value.GetType() == kStringType) {
      char buf[8];
      trace += "/";
      for (unsigned i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", text[i]);
        trace += buf;
      }
    }
    trace += ";";
    return true;
  }

 private:
  bool Open(Data* data, const wchar_t* name) {
    std::string n = Narrow(name);
    if (n == "fail") return false;
    // Pops the only listener of its test document and notes nothing in pushed_, because no end
    // callback is expected to reach this recorder afterwards.
    if (n == "drop") {
      data->GetIn()->Pop();
      return true;
    }
    // Stored for parts that are not taken over as well, so that each end callback finds exactly
    // one entry for its own part.
    bool push = !n.empty() && n[0] == 'p';
    pushed_.push_back(push);
    // The same recorder is pushed again with a fresh Data, so the trace goes on in one string
    // while the listener stack grows by one. The reader deletes the Data; the recorder must not.
    if (push) return data->GetIn()->Push(this, new CountedData(data->GetIn()));
    return true;
  }
  // Parts close innermost first, so the last entry belongs to the part ending now. For
  // {"p":{"q":{"r":[1]}}} the entries are true, false, false, and only the end of p pops the
  // listener.
  bool Close(Data* data) {
    // An end without a begin makes the callback fail, so a reader with unbalanced calls shows up
    // as a failed run.
    if (pushed_.empty()) return false;
    bool push = pushed_.back();
    pushed_.pop_back();
    if (push) data->GetIn()->Pop();
    return true;
  }
  std::vector<bool> pushed_;
};

class SerializeJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counters are static and would otherwise carry over from the test before.
    CountedData::live = 0;
    CountedData::made = 0;
  }
  std::string File(const char* name) { return dir_.File(name); }

  // Reads a document through a Recorder pushed before Run.
  bool Read(const std::string& text, std::string* trace, size_t* depth_after = nullptr) {
    std::string path = File("doc.gz");
    WriteFile(path, Gzip(text));
    // Declared outside the block so that it outlives the reader, which holds a pointer to it. The
    // trace is read after the reader is gone.
    Recorder rec;
    bool ok;
    {
      // The block destroys the reader before the live count is checked. While it exists, a
      // successful run still holds the Data pushed below.
      SerializeInJSON in(Wide(path).c_str(), nullptr, nullptr);
      EXPECT_TRUE(in.IsOk());
      in.Push(&rec, new CountedData(&in));
      in.Run();
      ok = in.IsOk();
      if (!ok) {
        EXPECT_EQ(0u, in.Depth());  // a failed run leaves no listener
        EXPECT_EQ(0, CountedData::live);
      }
      // Has to be read before the block ends, because the depth belongs to the reader.
      if (depth_after != nullptr) *depth_after = in.Depth();
    }
    EXPECT_EQ(0, CountedData::live);  // every Data deleted, exactly once
    *trace = rec.trace;
    return ok;
  }

  kuvtest::TempDir dir_;
};

// Each row gives a document, whether the run succeeds, and the exact calls made up to its end or
// to the first error. The reader reports while it parses, so a bad document can still have a
// trace: {"a":[1 2]} gives BA:a;EL:d1; and fails at the 2, and 1.5 is reported as 1 before the
// point is refused.
TEST_F(SerializeJsonTest, DocumentsGiveTheirCallsOrFail) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    const char* trace;
  } cases[] = {
      // The main shapes.
      {"scalar member", R"({"a":1})", true, "AT:a=d1;"},
      {"empty nested object", R"({"a":{}})", true, "BO:a;EO;"},
      {"empty array", R"({"a":[]})", true, "BA:a;EA;"},
      {"array of scalars", R"({"a":[1,"x",true,null]})", true, "BA:a;EL:d1;EL:sx/78;EL:b1;EL:n;EA;"},
      {"members of every kind", "{\"a\" : false ,\n\"b\":{\"c\":\"\",\"d\":[-12]},\"e\":null}\n ",
       true, "AT:a=b0;BO:b;AT:c=s;BA:d;EL:d-12;EA;EO;AT:e=n;"},
      {"a part taken over and given back", R"({"p":{"q":{"r":[1]},"s":2},"t":3})", true,
       "BO:p;BO:q;BA:r;EL:d1;EA;EO;AT:s=d2;EO;AT:t=d3;"},
      {"duplicate names are the listener's business", R"({"a":1,"a":2})", true,
       "AT:a=d1;AT:a=d2;"},
      // Escapes.
      {"escapes", R"({"a":"\"\\\/\b\f\n\r\t\u0041"})", true, "AT:a=s\"\\/<8><C><A><D><9>A;"},
      {"\\u names one byte", R"({"a":["\u00e9","\u00FF"]})", true,
       "BA:a;EL:s/e9;EL:s<FFFD>/ff;EA;"},
      {"\\u0000 ends the value, not the bytes", R"({"a":["a\u0000b"]})", true,
       "BA:a;EL:sa/610062;EA;"},
      {"UTF-8 is decoded", "{\"\xc3\xa9\":\"\xe2\x82\xac\"}", true, "AT:<E9>=s<20AC>;"},
      // What this dialect accepts that strict JSON does not.
      {"raw control characters in strings", std::string("{\"a\":\"x\ty\nz\x01\x7f\"}"), true,
       "AT:a=sx<9>y<A>z<1><7F>;"},
      {"raw zero byte in a string", std::string("{\"a\":[\"x\0y\"]}", 13), true,
       "BA:a;EL:sx/780079;EA;"},
      {"leading zeros", R"({"a":007,"b":-00})", true, "AT:a=d7;AT:b=d-0;"},
      // Malformed documents.
      {"empty text", "", false, ""},
      {"blanks only", " \n ", false, ""},
      {"empty top object", "{}", false, ""},
      {"trailing comma in object", R"({"a":1,})", false, "AT:a=d1;"},
      {"trailing comma in array", R"({"a":[1,]})", false, "BA:a;EL:d1;"},
      {"leading comma in array", R"({"a":[,1]})", false, "BA:a;"},
      {"missing comma", R"({"a":[1 2]})", false, "BA:a;EL:d1;"},
      {"missing comma between members", R"({"a":1 "b":2})", false, "AT:a=d1;"},
      {"missing colon", R"({"a" 1})", false, ""},
      {"missing value", R"({"a":})", false, ""},
      {"missing name", R"({:1})", false, ""},
      {"unquoted name", R"({a:1})", false, ""},
      {"number as name", R"({1:1})", false, ""},
      {"object in array", R"({"a":[{}]})", false, "BA:a;"},
      {"array in array", R"({"a":[[1]]})", false, "BA:a;"},
      {"top level array", "[1]", false, ""},
      {"top level scalar", "1", false, ""},
      {"data after the top object", R"({"a":1}x)", false, "AT:a=d1;"},
      {"second top object", R"({"a":1}{"b":2})", false, "AT:a=d1;"},
      {"zero byte after the top object", std::string("{\"a\":1}\0", 8), false, "AT:a=d1;"},
      {"unclosed top object", R"({"a":1)", false, "AT:a=d1;"},
      {"unclosed nested object", R"({"a":{"b":1})", false, "BO:a;AT:b=d1;EO;"},
      {"unclosed array", R"({"a":[1)", false, "BA:a;EL:d1;"},
      {"unclosed string", R"({"a":"xy)", false, ""},
      {"mismatched close", R"({"a":[1}})", false, "BA:a;EL:d1;"},
      {"fraction", R"({"a":1.5})", false, "AT:a=d1;"},
      {"exponent", R"({"a":1e5})", false, "AT:a=d1;"},
      {"plus sign", R"({"a":+1})", false, ""},
      {"lone minus", R"({"a":-})", false, ""},
      {"minus and letter", R"({"a":-x})", false, ""},
      {"bad escape", R"({"a":"\x"})", false, ""},
      {"short \\u escape", R"({"a":"\u00e"})", false, ""},
      {"\\u above 00FF", R"({"a":"\u0100"})", false, ""},
      {"\\u of a letter", R"({"a":"\u20AC"})", false, ""},
      {"bad word", R"({"a":tru})", false, ""},
      {"longer word", R"({"a":nulls})", false, ""},
      {"word in other case", R"({"a":True})", false, ""},
      {"non-ASCII letter starts no word", "{\"a\":\xe9}", false, ""},
      {"non-ASCII space is no blank", "{\"a\":1}\xa0", false, "AT:a=d1;"},
      {"non-ASCII digit starts no number", "{\"a\":\xb2}", false, ""},
      {"unexpected character", R"({"a":#})", false, ""},
      {"single quotes", R"({'a':1})", false, ""},
      // Listeners stop the reading.
      {"false from a callback", R"({"a":1,"fail":2,"b":3})", false, "AT:a=d1;AT:fail=d2;"},
      {"false inside a taken-over part", R"({"p":{"a":1,"pp":[1,2],"fail":1}})", false,
       "BO:p;AT:a=d1;BA:pp;EL:d1;EL:d2;EA;AT:fail=d1;"},
      {"failure with parts still pushed", R"({"p":{"pq":[1,)", false, "BO:p;BA:pq;EL:d1;"},
      {"no listener left", R"({"x":{"drop":{}},"a":1})", false, "BO:x;BO:drop;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string trace;
    // Compared along with the trace below, since a reader could make the right calls and still
    // miss an error that comes after the last one.
    EXPECT_EQ(c.ok, Read(c.text, &trace));
    EXPECT_EQ(c.trace, trace);
  }
}

// Checks both sides of the limit for values, names and numbers: a token of 65536 bytes is taken
// and one of 65537 is refused.
TEST_F(SerializeJsonTest, TokenLimits) {
  std::string trace;
  // Strings are measured in decoded bytes.
  EXPECT_TRUE(Read("{\"a\":\"" + std::string(65536, 'x') + "\"}", &trace));
  EXPECT_FALSE(Read("{\"a\":\"" + std::string(65537, 'x') + "\"}", &trace));
  std::string escaped;
  // Each round adds two characters that decode to one byte. The result is 131072 characters of
  // text but exactly 65536 bytes, so it must pass, and the added x below must fail.
  for (int i = 0; i < 65536; ++i) escaped += "\\n";
  EXPECT_TRUE(Read("{\"a\":\"" + escaped + "\"}", &trace));
  EXPECT_FALSE(Read("{\"a\":\"" + escaped + "x\"}", &trace));
  EXPECT_TRUE(Read("{\"" + std::string(65536, 'n') + "\":1}", &trace));
  EXPECT_FALSE(Read("{\"" + std::string(65537, 'n') + "\":1}", &trace));
  // Numbers and words.
  EXPECT_TRUE(Read("{\"a\":" + std::string(65536, '1') + "}", &trace));
  EXPECT_FALSE(Read("{\"a\":" + std::string(65537, '1') + "}", &trace));
  // A run of letters longer than the limit that also matches no known word; it has to end in a
  // plain failure.
  EXPECT_FALSE(Read("{\"a\":" + std::string(70000, 'z') + "}", &trace));
}

TEST_F(SerializeJsonTest, SuccessLeavesTheStacksToTheListeners) {
  std::string trace;
  size_t depth = 0;
  // The listeners give back every part they took over; what was pushed
  // before Run stays until the reader is destroyed.
  EXPECT_TRUE(Read(R"({"a":1})", &trace, &depth));
  // The one entry is the recorder that Read pushed before the run.
  EXPECT_EQ(1u, depth);
  // No name here starts with p, so the Data made by Read is the only one.
  EXPECT_EQ(1, CountedData::made);
  EXPECT_TRUE(Read(R"({"p":{"q":{}}})", &trace, &depth));
  // Taking over p raised the depth to two for a while; Close popped that entry at the end of the
  // object, which brings it back to one.
  EXPECT_EQ(1u, depth);
}

// Records the order of the reader's clean-up.
std::string g_order;
// Appends its tag when deleted, so g_order spells out the order of destruction next to the D that
// the disposer adds.
struct OrderData : SerializeIn::Listener::Data {
  explicit OrderData(SerializeIn* in, char tag) : Data(in), tag_(tag) {}
  ~OrderData() override { g_order += tag_; }
  char tag_;
};
// Keeps what it was handed and how often it was called. The test can then check that the reader
// passes its own pool and manager on, and does so once.
struct OrderDisposer : SerializeIn::Disposer {
  void Dispose(Pool* pool, StructureMngr* mngr) override {
    g_order += "D";
    pool_ = pool;
    mngr_ = mngr;
    ++calls_;
  }
  Pool* pool_ = nullptr;
  StructureMngr* mngr_ = nullptr;
  int calls_ = 0;
};

TEST_F(SerializeJsonTest, DestructionDeletesDataThenDisposesOfTheStorage) {
  std::string path = File("d.gz");
  WriteFile(path, Gzip(R"({"a":1})"));
  // Never dereferenced: the reader only carries them.
  Pool* pool = reinterpret_cast<Pool*>(uintptr_t{0x1000});
  StructureMngr* mngr = reinterpret_cast<StructureMngr*>(uintptr_t{0x2000});
  // Disposer and recorder are declared before the reader's block, since the reader's destructor
  // still calls the disposer.
  OrderDisposer disposer;
  Recorder rec;
  g_order.clear();
  {
    SerializeInJSON in(Wide(path).c_str(), pool, mngr, &disposer);
    EXPECT_EQ(pool, in.GetPool());
    EXPECT_EQ(mngr, in.GetStructureMngr());
    in.Push(&rec, new OrderData(&in, 'a'));
    in.Push(&rec, new OrderData(&in, 'b'));
    in.Run();
    EXPECT_TRUE(in.IsOk());
    // A successful run deletes nothing by itself; both Data stay on the stack until the
    // destructor.
    EXPECT_EQ("", g_order);
  }
  // The last one pushed goes first, and the storage is disposed of after every Data. A Data may
  // therefore still use the pool in its destructor.
  EXPECT_EQ("baD", g_order);
  EXPECT_EQ(1, disposer.calls_);
  EXPECT_EQ(pool, disposer.pool_);
  EXPECT_EQ(mngr, disposer.mngr_);

  // A reader that cannot open its file still owns what it was given.
  g_order.clear();
  OrderDisposer second;
  {
    SerializeInJSON in(Wide(File("missing.gz")).c_str(), pool, mngr, &second);
    EXPECT_FALSE(in.IsOk());
    // Pushing onto a reader that failed to open still hands over the Data, so the caller has
    // nothing to delete.
    in.Push(&rec, new OrderData(&in, 'x'));
    in.Run();
    EXPECT_FALSE(in.IsOk());
    EXPECT_EQ("x", g_order);  // deleted by the failed run
  }
  // The destructor adds just the D: x was deleted by the run and must not be deleted again, while
  // the disposer is called even though no file was opened.
  EXPECT_EQ("xD", g_order);
  EXPECT_EQ(1, second.calls_);
}

// ---- the writer ---------------------------------------------------------------

TEST_F(SerializeJsonTest, WriterText) {
  std::string path = File("w.gz");
  {
    SerializeOutJSON out(Wide(path).c_str());
    ASSERT_TRUE(out.IsOk());
    // The last argument of the calls below says whether another item follows and so whether a
    // comma is written. The writer does not work it out: the last item of each array or object has
    // to pass false.
    out.BeginObject(Serialize::KUV);
    out.AddAttribute(Serialize::KUV_VERSION, uint32_t{1}, true);
    out.BeginArray(L"n");
    out.AddElem(uint64_t{5}, true);
    // Hexadecimal values are written as quoted strings in capitals without leading zeros, so 255
    // becomes "FF".
    out.AddElemHex(uint64_t{255}, false);
    out.EndArray(true);
    // The largest 64-bit value, written in full as a decimal number. It would show a writer that
    // goes through a double or a signed type.
    out.AddAttribute(L"u64", ~uint64_t{0}, true);
    // An unsigned long long through the base interface, as callers of
    // either build hold one.
    static_cast<SerializeOut&>(out).AddAttribute(L"ull", 7ull, true);
    out.AddAttribute(L"t", true, true);
    out.AddAttribute(L"f", false, true);
    out.AddAttributeHex(L"h", uint64_t{0xABC}, true);
    // Covers code points of two, three and four UTF-8 bytes, then one beyond the Unicode range,
    // which is left out: the text below goes from the last four-byte character straight to the
    // exclamation mark.
    out.AddAttribute(L"w", L"\x00e9\x20AC\x1F600\x110000!", true);
    out.AddAttribute(L"u", "\xc3\xa9/", true);
    out.BeginArray(L"pairs");
    // Pairs are two hexadecimal numbers around a colon, with short forms for the extremes: zero is
    // left blank, and all ones is + on the left and * on the right. So (0, 0) is ":", (0x1F, all
    // ones) is "1F:*" and (all ones, 0x10) is "+:10".
    out.AddElem(uint64_t{0}, uint64_t{0}, true);
    out.AddElem(uint64_t{0x1F}, ~uint64_t{0}, true);
    out.AddElem(~uint64_t{0}, uint64_t{0x10}, true);
    out.AddElem(uint64_t{0x20}, uint64_t{0x42}, false);
    out.EndArray(true);
    out.BeginObject(L"empty");
    out.EndObject(false);
    out.EndObject(false);
    // Must run before the file is read back, as it completes the gzip stream. It also reports
    // whether everything was written.
    EXPECT_TRUE(out.Finish());
  }
  // The outermost braces belong to no call above; the writer adds them itself, and a single blank
  // ends the text.
  EXPECT_EQ(
      "{\n"
      "\"kuv\": {\n"
      "\"version\": 1,\n"
      "\"n\": [5,\"FF\"],\n"
      "\"u64\": 18446744073709551615,\n"
      "\"ull\": 7,\n"
      "\"t\": true,\n"
      "\"f\": false,\n"
      "\"h\": \"ABC\",\n"
      "\"w\": \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80!\",\n"
      "\"u\": \"\xc3\xa9\\/\",\n"
      "\"pairs\": [\":\",\"1F:*\",\"+:10\",\"20:42\"],\n"
      "\"empty\": {\n"
      "}\n"
      "}\n"
      "}\n"
      " ",
      Gunzip(path));
  if (HavePython()) {
    EXPECT_TRUE(PythonJson(path,
                           "k=doc['kuv']\n"
                           "assert k['version']==1 and k['n']==[5,'FF'] and k['t'] is True\n"
                           "assert k['u64']==2**64-1 and k['pairs'][1]=='1F:*'\n"
                           "assert k['empty']=={}"));
  }
  // The reader takes the writer's document back.
  Recorder rec;
  SerializeInJSON in(Wide(path).c_str(), nullptr, nullptr);
  in.Push(&rec, new CountedData(&in));
  in.Run();
  EXPECT_TRUE(in.IsOk());
  // Listener values carry numbers as doubles, so u64 comes back rounded to 1.8446744073709552e+19.
  // The digits in the file are exact, and LastNumber is the way to get them.
  EXPECT_EQ(
      "BO:kuv;AT:version=d1;BA:n;EL:d5;EL:sFF/4646;EA;AT:u64=d1.8446744073709552e+19;AT:ull=d7;"
      "AT:t=b1;AT:f=b0;AT:h=sABC;AT:w=s<E9><20AC><1F600>!;AT:u=s<E9>/;"
      "BA:pairs;EL:s:/3a;EL:s1F:*/31463a2a;EL:s+:10/2b3a3130;EL:s20:42/32303a3432;EA;"
      "BO:empty;EO;EO;",
      rec.trace);
}

TEST_F(SerializeJsonTest, EveryByteThroughQuotingAndBack) {
  std::string path = File("bytes.gz");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(all.data());
  {
    SerializeOutJSON out(Wide(path).c_str());
    out.BeginArray(L"all");
    // The length is passed along, so the zero byte at the front is data and not the end of the
    // string.
    out.AddElem(bytes, 256, true);
    out.AddElem(bytes, 0, false);
    out.EndArray(true);
    // A name and a zero-terminated value: every byte but zero.
    out.AddAttribute(L"\t/\"\\\x01", all.c_str() + 1, false);
    ASSERT_TRUE(out.Finish());
  }
  std::string text = Gunzip(path);
  // The escapes as written.
  std::string expected_quoted = "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007"
                                "\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f";
  for (int i = 0x10; i < 0x20; ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", i);
    expected_quoted += buf;
  }
  // From 0x20 up only the quote, the slash and the backslash are escaped. Bytes of 0x80 and more
  // pass unchanged, so this document is not valid UTF-8.
  for (int i = 0x20; i < 256; ++i) {
    if (i == '"') {
      expected_quoted += "\\\"";
    } else if (i == '/') {
      expected_quoted += "\\/";
    } else if (i == '\\') {
      expected_quoted += "\\\\";
    } else {
      expected_quoted.push_back(static_cast<char>(i));
    }
  }
  expected_quoted += "\"";
  EXPECT_EQ("{\n\"all\": [" + expected_quoted + ",\"\"],\n\"\\t\\/\\\"\\\\\\u0001\": " +
                expected_quoted.substr(0, 1) + expected_quoted.substr(7),
            text.substr(0, text.size() - 4));
  if (HavePython()) {
    EXPECT_TRUE(PythonJson(path,
                           "a=doc['all'][0]\n"
                           "assert [ord(c) for c in a]==list(range(256)) and doc['all'][1]==''\n"
                           "v=[v for k,v in doc.items() if k!='all'][0]\n"
                           "assert [ord(c) for c in v]==list(range(1,256))"));
  }
  // Keeps the raw bytes of each element rather than a trace, so they can be compared with the
  // input directly.
  struct Bytes : Recorder {
    std::vector<std::string> elems;
    bool OnSerializeElement(Data*, Value&, const unsigned char* text, unsigned length) override {
      // Built from pointer and length, because the first element begins with a zero byte.
      elems.emplace_back(reinterpret_cast<const char*>(text), length);
      return true;
    }
  } rec;
  SerializeInJSON in(Wide(path).c_str(), nullptr, nullptr);
  in.Push(&rec, new CountedData(&in));
  in.Run();
  EXPECT_TRUE(in.IsOk());
  ASSERT_EQ(2u, rec.elems.size());
  EXPECT_TRUE(rec.elems[0] == all);
  EXPECT_EQ("", rec.elems[1]);
}

TEST_F(SerializeJsonTest, WriterStopsOnceItFails) {
  SerializeOutJSON out(L"/dev/full");
  ASSERT_TRUE(out.IsOk());
  // Text that does not compress, so that blocks reach the file early.
  std::string big(100000, '\0');
  // A small generator with a fixed start, so each run writes the same bytes. It takes the top
  // eight bits of the state, since the low bits of such a generator repeat quickly.
  uint32_t x = 1;
  for (char& c : big) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  out.BeginArray(L"a");
  // A million bytes in all, far more than the writer would be expected to hold back before its
  // first write to the device.
  for (int i = 0; i < 10; ++i) {
    out.AddElem(reinterpret_cast<const unsigned char*>(big.data()), static_cast<unsigned>(big.size()),
                true);
  }
  EXPECT_FALSE(out.IsOk());  // noticed while writing, before the end
  // Calls after a failure are allowed and must not bring the writer back to a good state; Finish
  // still returns false.
  out.EndArray(false);
  EXPECT_FALSE(out.Finish());
}

// ---- numbers for listeners ------------------------------------------------------

TEST_F(SerializeJsonTest, NumbersAreRefusedRatherThanWrapped) {
  struct Case {
    const char* digits;
    uint64_t max;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", 0, true, 0},
      {"1", 0, false, 0},
      {"007", 10, true, 7},
      {"4294967295", 0xFFFFFFFFu, true, 0xFFFFFFFFu},
      {"4294967296", 0xFFFFFFFFu, false, 0},
      {"-1", ~uint64_t{0}, false, 0},
      {"-0", ~uint64_t{0}, false, 0},
      {"18446744073709551615", ~uint64_t{0}, true, ~uint64_t{0}},
      {"18446744073709551616", ~uint64_t{0}, false, 0},
      {"9007199254740993", ~uint64_t{0}, true, 9007199254740993ull},  // exact, not via double
      {"99999999999999999999999", ~uint64_t{0}, false, 0},
  };
  // Asks the reader for the number inside the callback, while it is still the last one read. The
  // Value beside it holds a double and could not tell 9007199254740993 from 9007199254740992.
  struct Numbers : Recorder {
    const Case* c;
    int seen = 0;
    bool OnSerializeAttribute(Data* data, const wchar_t*, Value* value) override {
      ++seen;
      uint64_t v = 12345;
      EXPECT_EQ(c->ok, data->GetIn()->LastNumber(c->max, v));
      if (c->ok) {
        EXPECT_EQ(c->value, v);
      }
      return true;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    std::string path = File("n.gz");
    WriteFile(path, Gzip(std::string("{\"a\":") + c.digits + "}"));
    Numbers rec;
    rec.c = &c;
    SerializeInJSON in(Wide(path).c_str(), nullptr, nullptr);
    in.Push(&rec, new CountedData(&in));
    in.Run();
    // A refused number is no reading error. The listener returned true, so the run succeeds, and
    // it is for the listener to act on the refusal.
    EXPECT_TRUE(in.IsOk());
    // Without this the test would pass for a reader that never made the callback.
    EXPECT_EQ(1, rec.seen);
  }

  // The same rule for a value that only carries the double.
  struct DoubleCase {
    // Accepted are whole numbers from zero to max, and at most 2^53, which is 9007199254740992.
    // 2^53 + 2 is refused although max allows it: beyond 2^53 neighbouring integers share one
    // double, so the original number is no longer certain.
    double d;
    uint64_t max;
    bool ok;
  } doubles[] = {
      {0.0, 0, true},           {42.0, 42, true},      {43.0, 42, false},
      {-1.0, 100, false},       {1.5, 100, false},     {9007199254740992.0, ~uint64_t{0}, true},
      {9007199254740994.0, ~uint64_t{0}, false},        {1e300, ~uint64_t{0}, false},
  };
  for (const DoubleCase& c : doubles) {
    SCOPED_TRACE(c.d);
    Value v;
    v.SetDouble(c.d);
    uint64_t out = 0;
    EXPECT_EQ(c.ok, SerializeIn::ToUnsigned(v, c.max, out));
    if (c.ok) {
      EXPECT_EQ(static_cast<uint64_t>(c.d), out);
    }
  }
  Value s;
  s.SetString(L"5");
  uint64_t out = 0;
  // A string is refused by its type and not parsed, even when it holds a digit.
  EXPECT_FALSE(SerializeIn::ToUnsigned(s, 100, out));
}

}  // namespace
}  // namespace kuvcore
