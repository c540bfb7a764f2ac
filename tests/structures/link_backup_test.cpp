// Attribute link backup and restore: the document's text for small links;
// round trips over every data type and kind (restore into a new link,
// compare with the model, reopen, back up again byte for byte), each
// document also read by python's json module for member order and counts;
// both builds writing the same text; documents that describe no sound link,
// each refused with the link emptied and usable again; reads failing at any
// point of a backup or a restore; and seeded mutations of sound documents,
// each refused or restored into a sound link.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/serialize/serialize.h"
#include "core/index/bitmap.h"
#include "core/structures/link.h"
#include "core/structures/link_backup.h"
#include "core/structures/link_map_values.h"
#include "storage/corruption_env.h"
#include "structures/flaky_env.h"
#include "structures/link_model.h"
#include "structures/structures_env.h"

namespace kuvtest {
namespace {

using kuvcore::kNoSid;
using kuvcore::Serialize;

const uint64_t kTop = Link::MapValues::kMaxOid;
const uint64_t k32 = uint64_t{1} << 32;

// Oids an object can have: group edges, 2^32 and around it, the top of the
// range, a dense run.
std::vector<uint64_t> BackupOids() {
  // Vid groups hold 64 oids and start at multiples of 64, so 1024 and 1087 are the two ends of the
  // first group, 1088 and 1151 those of the second. k32 - 1 ends a group, k32 and k32 + 63 bound
  // the next one, and k32 + 64 starts another.
  std::vector<uint64_t> oids = {1024,    1025,    1087,       1088,   1151,     k32 - 1, k32,
                                k32 + 1, k32 + 63, k32 + 64, kTop - 64, kTop - 1, kTop};
  // 5000 to 5299 touch five groups. The ones at 5056, 5120 and 5184 are covered whole, so they can
  // end in a vid, while those at 4992 and 5248 are covered in part and must begin or end with a
  // run.
  for (uint64_t o = 5000; o < 5300; ++o) oids.push_back(o);
  return oids;
}

// Fills link and model with a seeded walk over the oids: values drawn so
// that they repeat (shared strings), and nulls that empty members.
void Fill(Link& link, LinkModel& model, DataType type, Link::Type kind, int steps) {
  // Values that a link cannot store are left out, so a false from Set during the walk has to come
  // from the model's rules for the kind and not from the value itself.
  std::vector<Value> pool;
  for (Value& v : ValuePool(type)) {
    if (!Unstorable(v)) pool.push_back(std::move(v));
  }
  const std::vector<uint64_t> oids = BackupOids();
  // Each pair of type and kind has its own fixed seed. The output of mt19937 is set by the C++
  // standard, so builds of either width draw the same walk, which the cross-build comparison
  // depends on.
  std::mt19937 rng(77 + 10 * static_cast<unsigned>(type) + static_cast<unsigned>(kind));
  for (int s = 0; s < steps; ++s) {
    const uint64_t oid = oids[rng() % oids.size()];
    Value v;
    const unsigned r = rng() % 100;
    // Of 100 draws, 0 to 14 leave v null and so clear the oid, 15 to 59 pick among the first 12
    // values to force repeats, and 60 to 99 pick from the whole pool. A pool smaller than 12 is
    // used whole in both cases.
    if (r >= 15) v = pool[r < 60 ? rng() % (pool.size() < 12 ? pool.size() : 12) : rng() % pool.size()];
    const bool expect = model.Set(v, oid);
    // The model decides first and the link must give the same answer, refusals included. A failed
    // ASSERT returns from Fill alone, which is why callers look at HasFatalFailure before they go
    // on.
    ASSERT_EQ(expect, link.Set(v, oid)) << oid << " " << v;
  }
}

// The link is sound: what its oids hold agrees with its tree, its counts
// and its bitmaps.
void ExpectSound(Link& link) {
  // The model is built from the link's own iterator, so nothing need be known beforehand about the
  // contents. Comparing it with the link then shows whether the tree, counts and bitmaps tell the
  // same story as the oids.
  LinkModel model(link.GetType());
  std::vector<uint64_t> oids;
  Link::Iterator it(&link);
  while (it.HasNext()) {
    Value v;
    const uint64_t oid = it.Next(v);
    // The model takes the link's kind, so a second oid with the same value in a Unique link makes
    // Set return false here.
    EXPECT_TRUE(model.Set(v, oid)) << "oid " << oid << " shares a Unique value";
    oids.push_back(oid);
  }
  // Rules out a walk cut short by a read error, which would leave oids missing from the model and
  // make the comparison below misleading.
  EXPECT_FALSE(it.Failed());
  ExpectLinkMatches(link, model, oids);
}

// The link holds nothing and is Basic, as after its creation.
void ExpectEmptied(Link& link) {
  // The kind must fall back to Basic even if the refused document had already declared "unique" or
  // "indexed". A Basic link has no bitmap store, hence the null pointer expected below.
  EXPECT_EQ(Link::Basic, link.GetType());
  EXPECT_EQ(0u, link.Count());
  EXPECT_EQ(0u, link.Keys());
  EXPECT_EQ(0u, link.GetMapValues()->Count());
  EXPECT_EQ(nullptr, link.GetBitmaps());
  EXPECT_TRUE(link.IsOk());
}

// Removes the value groups without members (":40" alone) from a document's
// text, which a restore does not bring back.
std::string DropEmptyGroups(const std::string& text) {
  // Works on the text as written, before Squeeze: it relies on each group standing on a line of
  // its own and on closing braces standing at the start of theirs.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("[\":40\"]") == std::string::npos) lines.push_back(line);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = lines[i];
    // A member left last loses its comma.
    if (i + 1 < lines.size() && !line.empty() && line.back() == ',' && lines[i + 1][0] == '}') line.pop_back();
    // The last line gains a newline even if the input had none. Both sides of a comparison must
    // therefore pass through this function.
    out += line + "\n";
  }
  return out;
}

// Reads a document with python's json module, keeping every member in order
// (repeats too), and checks its form; prints the counts.
const char* const kChecker = R"PY(
import gzip, json, sys
doc = json.loads(gzip.open(sys.argv[1]).read().decode('utf-8'), object_pairs_hook=lambda p: p)
want = sys.argv[2].split(',')
assert [n for n, _ in doc] == ['link'], doc
members = doc[0][1]
names = [n for n, _ in members]
assert names == want, (names, want)
m = dict(members)
def hexnum(s):
    assert isinstance(s, str) and s and s == s.upper() and all(c in '0123456789ABCDEF' for c in s), s
    assert len(s) == 1 or s[0] != '0', s
    return int(s, 16)
for name in ('indexed', 'unique'):
    if name in m:
        assert m[name] is True
strings = m.get('strings', [])
assert len(set(hexnum(n) for n, _ in strings)) == len(strings)
assert all(isinstance(t, str) for _, t in strings)
assert len(set(t for _, t in strings)) == len(strings)
values = m.get('values', [])
assert len(set(hexnum(n) for n, _ in values)) == len(values)
holders = 0
for n, v in values:
    if isinstance(v, list):
        holders += 1
        assert v and all(isinstance(e, str) for e in v)
    else:
        hexnum(v)
        holders += 1
groups = [hexnum(n) for n, _ in m['oids']]
assert groups == sorted(set(groups)) and all(g % 64 == 0 and g >= 1024 for g in groups), groups
vids = 0
for _, elems in m['oids']:
    members = 0
    for e in elems:
        if e.startswith(':'):
            n = hexnum(e[1:])
            assert 1 <= n <= 64
            members += n
        else:
            hexnum(e)
            vids += 1
            members += 1
    assert members == 64, elems
print('strings=%d values=%d groups=%d vids=%d' % (len(strings), holders, len(groups), vids))
)PY";

bool HavePython() {
  // The static runs the shell once per process and keeps the answer for the later parameterised
  // tests.
  static const bool have = std::system("python3 -c 1 >/dev/null 2>&1") == 0;
  return have;
}

// The checker's summary of a document, or its complaint.
std::string CheckWithPython(const TempDir& dir, const std::string& doc, const std::string& members) {
  const std::string script = dir.File("check.py");
  {
    // The inner block closes the stream, so the script is wholly on disk before python opens it.
    std::ofstream f(script);
    f << kChecker;
  }
  // The member list is one shell word without blanks, such as "unique,values,oids", which the
  // script splits at the commas. Standard error is merged in so that a failed assertion's
  // traceback comes back as the complaint.
  const std::string cmd = "python3 " + script + " " + doc + " " + members + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "<no python>";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // An assertion that fails in the script makes python exit with a status other than 0, so the
  // printed summary is returned as such only when the checks all held.
  const int status = pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return status == 0 ? out : "failed: " + out;
}

// Builds the names in the order the document must have them: kind, strings, values, oids. An
// Indexed string link gives "indexed,strings,values,oids" and a Basic int link just "oids". The
// checker compares the order as well as the names.
std::string ExpectedMembers(DataType type, Link::Type kind) {
  std::string m;
  if (kind == Link::Unique) m += "unique,";
  if (kind == Link::Indexed) m += "indexed,";
  if (type == kuvcore::kStringType) m += "strings,";
  if (kind != Link::Basic) m += "values,";
  return m + "oids";
}

// Writes the "link" object as the schema does: the kind first, then the
// link's part. Its whole text.
std::string WriteLink(const std::string& path, Link& link) {
  // The result outlives the inner block because the writer must be destroyed before the file is
  // read back. "<failed>" cannot be mistaken for a document, which starts with a brace.
  bool ok;
  {
    SerializeOutJSON out(Wide(path).c_str());
    out.BeginObject(Serialize::ATTR_LINK);
    // Backup writes the link's part without its kind, so the kind is written here, ahead of it. A
    // Basic link is marked by neither attribute being present, and Restore takes the kind from
    // these same attributes.
    if (link.GetType() == Link::Indexed) out.AddAttribute(Serialize::ATTR_INDEXED, true, true);
    if (link.GetType() == Link::Unique) out.AddAttribute(Serialize::ATTR_UNIQUE, true, true);
    link.Backup(&out);
    out.EndObject(false);
    ok = out.Finish();
  }
  return ok ? ReadGzip(path) : "<failed>";
}

// ---- the document's text ----------------------------------------------------

class LinkBackupTest : public ::testing::Test {
 protected:
  // The default is Basic because Restore accepts nothing else: it refuses a link of another kind
  // or one that already holds values, and sets the kind itself from the document.
  std::unique_ptr<Link> NewLink(DataType type, Link::Type kind = Link::Basic) {
    std::unique_ptr<Link> link(new Link(db_.pool(), type, kind, &db_.mngr, kNoSid));
    EXPECT_TRUE(link->IsOk());
    return link;
  }
  std::string Text(Link& link) { return Squeeze(WriteLink(dir_.File("out.gz"), link)); }
  // The pool and the manager are handed on as temporary storage, which a string link needs to map
  // the document's string ids to the new ones.
  bool Restore(Link& link, const std::string& text) {
    return ReadText(
        dir_.File("in.gz"), text, [&](SerializeIn* in) { return link.Restore(in); }, db_.pool(), &db_.mngr);
  }
  // Takes the value by copy, so that a test can pass a temporary such as the result of MakeValue.
  bool Set(Link& link, Value v, uint64_t oid) { return link.Set(v, oid); }

  // Declared ahead of the database, so it is destroyed after it and still counts what is logged
  // while the database closes.
  CountingLog log_;
  TempDir dir_;
  MemDb db_;
};

TEST_F(LinkBackupTest, DocumentText) {
  Value minusOne = MakeValue(kuvcore::kIntType, -1);
  Value five = MakeValue(kuvcore::kIntType, 5);
  Value seven = MakeValue(kuvcore::kIntType, 7);
  {
    // -1 and 5 at 1024 and 1030; a group of members 0 and 4 only.
    auto link = NewLink(kuvcore::kIntType);
    ASSERT_TRUE(link->Set(minusOne, 1024));
    ASSERT_TRUE(link->Set(five, 1030));
    ASSERT_TRUE(link->Set(five, 2048));
    ASSERT_TRUE(link->Set(seven, 2052));
    // Group 400 covers 1024 to 1087: -1 as a 32-bit vid, a run of 5 for 1025 to 1029, the 5 at
    // 1030, then hex 39, or 57, oids without a value. 1 + 5 + 1 + 57 makes 64. Group 800 adds up
    // the same way: 1 + 3 + 1 + 59. The groups between them were never filled and are not written.
    EXPECT_EQ(
        "{\"link\":{\"oids\":{\"400\":[\"FFFFFFFF\",\":5\",\"5\",\":39\"],\"800\":[\"5\",\":3\",\"7\",\":3B\"]}}}",
        Text(*link));
    // A last member holding a vid ends the group; an emptied group is one run.
    ASSERT_TRUE(link->Set(seven, 1087));
    Value null;
    // Setting null clears the oid but the group stays in the link, which is why it is still
    // written, as one run of hex 40, or 64. DropEmptyGroups exists for this case.
    ASSERT_TRUE(link->Set(null, 2048));
    ASSERT_TRUE(link->Set(null, 2052));
    EXPECT_EQ("{\"link\":{\"oids\":{\"400\":[\"FFFFFFFF\",\":5\",\"5\",\":38\",\"7\"],\"800\":[\":40\"]}}}",
              Text(*link));
  }
  // Empty links.
  EXPECT_EQ("{\"link\":{\"oids\":{}}}", Text(*NewLink(kuvcore::kIntType)));
  EXPECT_EQ("{\"link\":{\"strings\":{},\"oids\":{}}}", Text(*NewLink(kuvcore::kStringType)));
  EXPECT_EQ("{\"link\":{\"unique\":true,\"strings\":{},\"values\":{},\"oids\":{}}}",
            Text(*NewLink(kuvcore::kStringType, Link::Unique)));
  {
    // Oids above 2^32 keep their group names.
    auto link = NewLink(kuvcore::kOidType);
    // The group starts at 2^32, hex 100000000. Five empty members, the 64-bit vid of -1 and a run
    // of hex 3A, or 58, make the 64.
    ASSERT_TRUE(Set(*link, MakeValue(kuvcore::kOidType, -1), k32 + 5));
    EXPECT_EQ("{\"link\":{\"oids\":{\"100000000\":[\":5\",\"FFFFFFFFFFFFFFFF\",\":3A\"]}}}", Text(*link));
  }
}

TEST_F(LinkBackupTest, UniqueStringsAreRestoredUnderNewIds) {
  auto link = NewLink(kuvcore::kStringType, Link::Unique);
  // "b" goes in first so that the order of the ids and the order of the texts differ. "strings"
  // and "values" are then listed by text, a before b, with the ids 3 and 1.
  ASSERT_TRUE(Set(*link, kuvtest::Text(L"b"), 1024));  // string id 1
  ASSERT_TRUE(Set(*link, kuvtest::Text(L"a"), 1025));  // string id 3
  const std::string text = Text(*link);
  EXPECT_EQ("{\"link\":{\"unique\":true,\"strings\":{\"3\":\"a\",\"1\":\"b\"},\"values\":{\"3\":\"401\",\"1\":\"400\"},"
            "\"oids\":{\"400\":[\"1\",\"3\",\":3E\"]}}}",
            text);
  auto copy = NewLink(kuvcore::kStringType);
  // The copy starts as Basic and must become Unique. Since "a" is read first it now gets id 1 and
  // "b" gets 3, so the vids in "oids" swap from 1,3 to 3,1 while each oid keeps its text.
  ASSERT_TRUE(Restore(*copy, text));
  EXPECT_EQ(Link::Unique, copy->GetType());
  EXPECT_EQ(2u, copy->Count());
  // Ids in the order of "strings": a first.
  EXPECT_EQ("{\"link\":{\"unique\":true,\"strings\":{\"1\":\"a\",\"3\":\"b\"},\"values\":{\"1\":\"401\",\"3\":\"400\"},"
            "\"oids\":{\"400\":[\"3\",\"1\",\":3E\"]}}}",
            Text(*copy));
}

TEST_F(LinkBackupTest, IndexedValuesCarryTheirBitmapsAndTheNoValueMark) {
  const int64_t mark = std::numeric_limits<int64_t>::max();  // the no-value vid
  for (DataType type : {kuvcore::kLongType, kuvcore::kTimestampType}) {
    SCOPED_TRACE(type);
    auto link = NewLink(type, Link::Indexed);
    ASSERT_TRUE(Set(*link, MakeValue(type, mark), 1024));
    ASSERT_TRUE(Set(*link, MakeValue(type, -1), 1025));
    ASSERT_TRUE(Set(*link, MakeValue(type, mark), 1026));
    const std::string text = Text(*link);
    // -1 is listed ahead of the largest value, so the order is that of signed numbers and not of
    // the hex digits. The element "20:5" is word hex 20 of 32 oids each, that is 32 * 32 = 1024,
    // with bits 0 and 2 set for 1024 and 1026. A lone member such as 1025 is written as plain
    // "401".
    EXPECT_EQ(
        "{\"link\":{\"indexed\":true,\"values\":{\"FFFFFFFFFFFFFFFF\":[\"401\"],\"7FFFFFFFFFFFFFFF\":[\"20:5\"]},"
        "\"oids\":{\"400\":[\"7FFFFFFFFFFFFFFF\",\"FFFFFFFFFFFFFFFF\",\"7FFFFFFFFFFFFFFF\",\":3D\"]}}}",
        text);
    auto copy = NewLink(type);
    ASSERT_TRUE(Restore(*copy, text));
    EXPECT_EQ(3u, copy->Count());
    uint64_t vid = 0;
    // A stored value equal to the no-value mark must still be found. GetVid has to answer through
    // its return value, since the vid alone would read as absent.
    ASSERT_TRUE(copy->GetVid(1026, vid));
    EXPECT_EQ(static_cast<uint64_t>(mark), vid);
    ExpectSound(*copy);
    EXPECT_EQ(text, Text(*copy));
  }
}

TEST_F(LinkBackupTest, RestoreWantsANewLink) {
  auto held = NewLink(kuvcore::kIntType);
  ASSERT_TRUE(Set(*held, MakeValue(kuvcore::kIntType, 1), 1024));
  auto unique = NewLink(kuvcore::kIntType, Link::Unique);
  // The first link is Basic but holds a value, the second is empty but already Unique. Either is
  // enough for a refusal with error 20, even though the document itself is sound.
  for (Link* link : {held.get(), unique.get()}) {
    errno = 0;
    EXPECT_FALSE(Restore(*link, "{\"link\":{\"oids\":{}}}"));
    EXPECT_EQ(20, errno);
  }
  // A refusal at this stage must not empty the link, unlike one caused by the document's contents.
  EXPECT_EQ(1u, held->Count());
  // A string link without temporary storage for its id map.
  auto strings = NewLink(kuvcore::kStringType);
  WriteGzip(dir_.File("in.gz"), "{\"link\":{\"strings\":{},\"oids\":{}}}");
  // ReadMember is called without a pool and manager here, where the fixture's Restore would pass
  // them. Even an empty "strings" is refused then.
  EXPECT_FALSE(ReadMember(dir_.File("in.gz"), [&](SerializeIn* in) { return strings->Restore(in); }));
}

// ---- round trips over every data type and kind -------------------------------

class LinkRoundTripTest : public ::testing::TestWithParam<std::tuple<DataType, Link::Type>> {};

TEST_P(LinkRoundTripTest, BackupRestoreReopenBackup) {
  const DataType type = std::get<0>(GetParam());
  const Link::Type kind = std::get<1>(GetParam());
  CountingLog log;
  TempDir dir;
  LinkModel model(kind);
  std::vector<uint64_t> oids = BackupOids();
  // The first document comes from the filled link, the second from its restored copy after the
  // file was reopened, and the third from a copy of that copy.
  const std::string first = dir.File("first.gz"), second = dir.File("second.gz"), third = dir.File("third.gz");
  std::string text1, text2;
  uint64_t sid = kNoSid;
  {
    // The block ends the first database's life, so what is checked further down comes from the
    // file and not from frames still in memory.
    TestDb db;
    ASSERT_TRUE(db.Open(dir.File("link.kuv"), true, 2));
    ASSERT_TRUE(db.OpenSession());
    Link link(db.pool(), type, kind, db.dynamic(), kNoSid);
    ASSERT_TRUE(link.IsOk());
    Fill(link, model, type, kind, 1500);
    if (HasFatalFailure()) return;
    text1 = WriteLink(first, link);
    Link copy(db.pool(), type, Link::Basic, db.dynamic(), kNoSid);
    ASSERT_TRUE(copy.IsOk());
    ASSERT_TRUE(ReadMember(
        first, [&](SerializeIn* in) { return copy.Restore(in); }, db.session_pool, db.session_mngr));
    EXPECT_EQ(kind, copy.GetType());
    ExpectLinkMatches(copy, model, oids);
    // The sid is the one thing carried over to the reopened database, and with it the copy's parts
    // are found again.
    sid = copy.GetSid();
    db.CloseSession();
  }
  TestDb db;
  ASSERT_TRUE(db.Open(dir.File("link.kuv"), false, 2));
  ASSERT_TRUE(db.OpenSession());
  Link copy(db.pool(), type, kind, db.dynamic(), sid);
  ASSERT_TRUE(copy.IsOk());
  ExpectLinkMatches(copy, model, oids);
  text2 = WriteLink(second, copy);
  // Values other than strings keep their vids: the text is the same but for
  // the groups left without members.
  if (type != kuvcore::kStringType) {
    EXPECT_EQ(DropEmptyGroups(text1), DropEmptyGroups(text2));
  }
  Link again(db.pool(), type, Link::Basic, db.dynamic(), kNoSid);
  ASSERT_TRUE(again.IsOk());
  ASSERT_TRUE(ReadMember(
      second, [&](SerializeIn* in) { return again.Restore(in); }, db.session_pool, db.session_mngr));
  // From the second document on the text is a fixed point, strings included: the ids were already
  // handed out in the order of "strings", and groups without members did not survive the first
  // restore. No groups have to be dropped before comparing.
  EXPECT_EQ(text2, WriteLink(third, again));
  EXPECT_EQ(0u, log.severe.load());
  db.CloseSession();

  // Comes last so that a machine without python still runs the checks above.
  if (!HavePython()) return;
  const size_t holders = model.Holders().size();
  std::ostringstream want;
  want << "strings=" << (type == kuvcore::kStringType ? holders : 0)
       << " values=" << (kind == Link::Basic ? 0 : holders) << " groups=";
  for (const std::string& doc : {first, second}) {
    SCOPED_TRACE(doc);
    const std::string got = CheckWithPython(dir, doc, ExpectedMembers(type, kind));
    // The summary must start with the expected strings and values counts. The number of groups is
    // left open, since the first document may also list emptied groups, which the model does not
    // count.
    EXPECT_EQ(0u, got.find(want.str())) << got;
    EXPECT_NE(std::string::npos, got.find(" vids=" + std::to_string(model.Values().size()))) << got;
  }
}

INSTANTIATE_TEST_SUITE_P(AllTypesAndKinds, LinkRoundTripTest,
                         ::testing::Combine(::testing::ValuesIn(kLinkTypes), ::testing::ValuesIn(kKinds)),
                         TypeAndKindName);

// The 32-bit and the 64-bit build write the same documents.
TEST(LinkBackupCrossBuildTest, BothBuildsWriteTheSameText) {
  TempDir dir;
  std::string all;
  {
    MemDb db;
    for (DataType type : kLinkTypes) {
      for (Link::Type kind : kKinds) {
        Link link(db.pool(), type, kind, &db.mngr, kNoSid);
        ASSERT_TRUE(link.IsOk());
        LinkModel model(kind);
        Fill(link, model, type, kind, 300);
        // Fill's ASSERT ends only Fill itself. Without this check the loop would go on and write a
        // half-filled link into the text.
        if (HasFatalFailure()) return;
        all += WriteLink(dir.File("doc.gz"), link);
        link.SetRemoved();
      }
    }
  }
  const std::string path = dir.File("link_backups.txt");
  {
    std::ofstream f(path, std::ios::binary);
    f << all;
  }
  // The own text is published before the other build's is looked for. Whichever build runs first
  // skips the comparison but still leaves its documents for the second.
  if (!CrossDir().empty()) {
    ASSERT_TRUE(PublishCrossFixture(path, "link_backups.txt"));
  }
  const std::string other = OtherWidthFixture("link_backups.txt");
  if (other.empty()) GTEST_SKIP() << "no documents from the other width's build";
  std::ifstream f(other, std::ios::binary);
  // The extra parentheses around the first argument keep the compiler from reading this line as
  // the declaration of a function.
  std::string theirs((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Compared with == instead of EXPECT_EQ, so that a mismatch does not print both texts in full.
  EXPECT_TRUE(theirs == all) << "the other build wrote other documents";
}

// ---- documents that make no sound link -----------------------------------------

struct Malformed {
  DataType type;
  // The test wraps this in the braces of "link" and of the document. An entry that leaves an array
  // open therefore yields broken JSON on purpose.
  const char* text;  // the members of "link"
  const char* why;
};

const kuvcore::DataType kInt = kuvcore::kIntType;
const kuvcore::DataType kStr = kuvcore::kStringType;

// Names and vids one digit too long matter because they would wrap: a 17-digit 10000000000000400
// cut to 64 bits is 400, a sound group, and 100000000 cut to 32 bits is 0. Run lengths are checked
// as sums too: ":3F" and ":2" are 63 + 2 = 65 members, one too many. In the Unique and Indexed
// cases "values" and "oids" are each well formed and only contradict each other.
const Malformed kMalformed[] = {
    {kInt, "\"x\":{}", "unknown member"},
    {kInt, "\"oids\":{},\"x\":true", "unknown attribute"},
    {kInt, "\"strings\":{},\"oids\":{}", "strings for an int link"},
    {kInt, "\"values\":{},\"oids\":{}", "values for a Basic link"},
    {kInt, "\"indexed\":false,\"oids\":{}", "indexed not true"},
    {kInt, "\"unique\":1,\"oids\":{}", "unique not a bool"},
    {kInt, "\"oids\":{},\"unique\":true", "kind after oids"},
    {kInt, "\"unique\":true,\"indexed\":true,\"oids\":{}", "two kinds"},
    {kInt, "\"indexed\":true,\"indexed\":true,\"oids\":{}", "kind twice"},
    {kInt, "\"oids\":{},\"oids\":{}", "oids twice"},
    {kStr, "\"oids\":{},\"strings\":{}", "strings after oids"},
    {kInt, "\"unique\":true,\"oids\":{},\"values\":{}", "values after oids"},
    {kInt, "\"oids\":{\"400\":{}}", "object in oids"},
    {kInt, "\"oids\":{\"400\":\"5\"}", "attribute in oids"},
    {kInt, "\"oids\":{\"40G\":[]}", "group name not hexadecimal"},
    {kInt, "\"oids\":{\"\":[]}", "empty group name"},
    {kInt, "\"oids\":{\"401\":[\"5\"]}", "group name no multiple of 64"},
    {kInt, "\"oids\":{\"3C0\":[\"5\"]}", "group below the first oid"},
    {kInt, "\"oids\":{\"2000000000\":[\"5\"]}", "group at 2^37"},
    {kInt, "\"oids\":{\"10000000000000400\":[\"5\"]}", "group name of 17 digits"},
    {kInt, "\"oids\":{\"440\":[\"5\"],\"400\":[\"5\"]}", "groups descending"},
    {kInt, "\"oids\":{\"400\":[\"5\"],\"400\":[\"6\"]}", "group twice"},
    {kInt, "\"oids\":{\"400\":[\":41\"]}", "run past the group"},
    {kInt, "\"oids\":{\"400\":[\":3F\",\":2\"]}", "runs past the group"},
    {kInt, "\"oids\":{\"400\":[\":40\",\"5\"]}", "vid past the 64th member"},
    {kInt, "\"oids\":{\"400\":[\":0\"]}", "empty run"},
    {kInt, "\"oids\":{\"400\":[\":\"]}", "run without count"},
    {kInt, "\"oids\":{\"400\":[\":-1\"]}", "negative run"},
    {kInt, "\"oids\":{\"400\":[\"\"]}", "empty element"},
    {kInt, "\"oids\":{\"400\":[\"-1\"]}", "negative vid"},
    {kInt, "\"oids\":{\"400\":[\"5G\"]}", "vid not hexadecimal"},
    {kInt, "\"oids\":{\"400\":[5]}", "vid a number"},
    {kInt, "\"oids\":{\"400\":[true]}", "vid a bool"},
    {kInt, "\"oids\":{\"400\":[\"100000000\"]}", "int vid of 33 bits"},
    {kInt, "\"oids\":{\"400\":[\"10000000000000000\"]}", "vid of 17 digits"},
    {kuvcore::kBoolType, "\"oids\":{\"400\":[\"2\"]}", "bool vid 2"},
    {kuvcore::kDoubleType, "\"oids\":{\"400\":[\"7FF8000000000000\"]}", "double NaN"},
    {kInt, "\"oids\":{\"400\":[\"5\",:3F]}", "broken text after a restored vid"},
    {kInt, "\"oids\":{\"400\":[\"5\"", "document cut"},
    // Unique
    {kInt, "\"unique\":true,\"values\":{\"5\":\"400\",\"5\":\"401\"},\"oids\":{}", "value twice"},
    {kInt, "\"unique\":true,\"values\":{\"5\":\"40G\"}", "holder not hexadecimal"},
    {kInt, "\"unique\":true,\"values\":{\"5\":\"3FF\"}", "holder below the first oid"},
    {kInt, "\"unique\":true,\"values\":{\"5\":1024}", "holder a number"},
    {kInt, "\"unique\":true,\"values\":{\"5\":\"\"}", "holder empty"},
    {kInt, "\"unique\":true,\"values\":{\"100000000\":\"400\"}", "Unique int vid of 33 bits"},
    {kInt, "\"unique\":true,\"values\":{\"5\":[\"400\"]}", "array in values of a Unique link"},
    {kInt, "\"unique\":true,\"values\":{\"5\":\"400\"},\"oids\":{\"400\":[\":1\",\"5\",\":3E\"]}",
     "oid not the holder"},
    {kInt, "\"unique\":true,\"values\":{\"5\":\"400\",\"6\":\"401\"},\"oids\":{\"400\":[\"5\",\":3F\"]}",
     "fewer vids than holders"},
    {kInt, "\"unique\":true,\"values\":{\"5\":\"400\"},\"oids\":{\"400\":[\"6\",\":3F\"]}", "vid not in values"},
    {kInt, "\"unique\":true,\"values\":{\"5\":\"400\"}", "no oids"},
    // Indexed
    {kInt, "\"indexed\":true,\"values\":{\"5\":[]},\"oids\":{}", "value without holders"},
    {kInt, "\"indexed\":true,\"values\":{\"5\":[\"400\"],\"6\":[]},\"oids\":{\"400\":[\"5\",\":3F\"]}",
     "last value without holders"},
    {kInt, "\"indexed\":true,\"values\":{\"5\":[\"400\"],\"5\":[\"401\"]}", "Indexed value twice"},
    {kInt, "\"indexed\":true,\"values\":{\"5\":\"400\"}", "attribute in values of an Indexed link"},
    {kInt, "\"indexed\":true,\"values\":{\"5\":[\"400\"]},\"oids\":{\"400\":[\":1\",\"5\",\":3E\"]}",
     "oid not in its bitmap"},
    {kInt, "\"indexed\":true,\"values\":{\"5\":[\"20:3\"]},\"oids\":{\"400\":[\"5\",\":3F\"]}",
     "bitmap members without vids"},
    {kInt, "\"indexed\":true,\"values\":{\"5\":[\"400\"],\"6\":[\"400\"]},\"oids\":{\"400\":[\"5\",\":3F\"]}",
     "oid in two bitmaps"},
    {kInt, "\"indexed\":true,\"values\":{\"5\":[\"zz\"]}", "bitmap element not hexadecimal"},
    {kInt, "\"indexed\":true,\"values\":{\"5\":[\"400\"]},\"oids\":{\"400\":[\"5\",\"5\",\":3E\"]}",
     "more vids than bitmap members"},
    // Strings
    {kStr, "\"strings\":{\"1\":\"a\",\"4\":\"a\"},\"oids\":{}", "text listed twice"},
    {kStr, "\"strings\":{\"1\":\"a\",\"1\":\"b\"},\"oids\":{}", "string id listed twice"},
    {kStr, "\"strings\":{\"0\":\"a\"}", "string id 0"},
    {kStr, "\"strings\":{\"7FFFFFFFFFFFFFFF\":\"a\"}", "string id of no value"},
    {kStr, "\"strings\":{\"x\":\"a\"}", "string id not hexadecimal"},
    {kStr, "\"strings\":{\"1\":5}", "text a number"},
    {kStr, "\"strings\":{\"1\":{}}", "object in strings"},
    {kStr, "\"strings\":{\"1\":[]}", "array in strings"},
    {kStr, "\"strings\":{\"1\":\"a\"},\"oids\":{}", "text left unused"},
    {kStr, "\"strings\":{\"1\":\"a\",\"4\":\"b\"},\"oids\":{\"400\":[\"1\",\":3F\"]}", "one text left unused"},
    {kStr, "\"strings\":{\"1\":\"a\"},\"oids\":{\"400\":[\"4\",\":3F\"]}", "string id not listed"},
    {kStr, "\"oids\":{\"400\":[\"1\",\":3F\"]}", "no strings"},
    {kStr, "\"unique\":true,\"strings\":{\"1\":\"a\"},\"values\":{\"1\":\"400\",\"1\":\"401\"}",
     "Unique string twice"},
    {kStr, "\"unique\":true,\"strings\":{\"1\":\"a\",\"4\":\"b\"},\"values\":{\"1\":\"400\"},"
           "\"oids\":{\"400\":[\"1\",\":3F\"]}",
     "Unique text without holder"},
    {kStr, "\"unique\":true,\"strings\":{\"1\":\"a\"},\"values\":{\"4\":\"400\"}", "Unique string not listed"},
    {kStr, "\"indexed\":true,\"strings\":{\"1\":\"a\"},\"values\":{\"1\":[\"400\"],\"1\":[\"401\"]}",
     "Indexed string twice"},
    {kStr, "\"indexed\":true,\"strings\":{\"1\":\"a\",\"4\":\"b\"},\"values\":{\"1\":[\"400\"]},"
           "\"oids\":{\"400\":[\"1\",\":3F\"]}",
     "Indexed text without bitmap"},
};

// A sound document of the data type, restored after each refusal.
const char* SoundText(DataType type) {
  // Each text holds two vids, at 1024 and 1025, which the caller counts. The string ids 4 and 1
  // are neither consecutive nor ascending, and the doubles are infinity and negative zero, which
  // are accepted although NaN is refused. The default suits int links.
  switch (type) {
    case kuvcore::kStringType:
      return "{\"link\":{\"unique\":true,\"strings\":{\"4\":\"a\",\"1\":\"b\"},\"values\":{\"4\":\"401\",\"1\":\"400\"},"
             "\"oids\":{\"400\":[\"1\",\"4\",\":3E\"]}}}";
    case kuvcore::kBoolType:
      return "{\"link\":{\"oids\":{\"400\":[\"1\",\"0\",\":3E\"]}}}";
    case kuvcore::kDoubleType:
      return "{\"link\":{\"oids\":{\"400\":[\"7FF0000000000000\",\"8000000000000000\",\":3E\"]}}}";
    default:
      return "{\"link\":{\"indexed\":true,\"values\":{\"5\":[\"20:3\"]},\"oids\":{\"400\":[\"5\",\"5\",\":3E\"]}}}";
  }
}

TEST_F(LinkBackupTest, MalformedDocumentsAreRefusedAndTheLinkEmptied) {
  for (const Malformed& c : kMalformed) {
    SCOPED_TRACE(c.why);
    auto link = NewLink(c.type);
    // The counter runs on through the whole table, so each case compares with its own starting
    // value.
    const uint64_t severe = log_.severe.load();
    errno = 0;
    EXPECT_FALSE(Restore(*link, std::string("{\"link\":{") + c.text + "}}"));
    EXPECT_LT(severe, log_.severe.load()) << "no SEVERE line";
    ExpectEmptied(*link);
    // The emptied link takes a sound document.
    ASSERT_TRUE(Restore(*link, SoundText(c.type)));
    EXPECT_EQ(2u, link->Count());
    ExpectSound(*link);
    link->SetRemoved();
  }
}

TEST_F(LinkBackupTest, ARefusalLateInALargeDocumentGivesEverythingBack) {
  auto source = NewLink(kuvcore::kStringType, Link::Indexed);
  // 58976 oids share 700 texts, so by the time the bad id is met the tree, the string map and the
  // bitmaps have been filled.
  for (uint64_t oid = 1024; oid < 60000; ++oid) {
    ASSERT_TRUE(Set(*source, kuvtest::Text(L"t" + std::to_wstring(oid % 700)), oid));
  }
  std::string text = Squeeze(WriteLink(dir_.File("out.gz"), *source));
  // The last vid names a string id that "strings" does not list.
  const size_t last = text.rfind("\"]");
  // The two positions are the quotes around the document's last element. 59999 is member 31 of the
  // group at 59968, so that element is the run ":20" for 60000 to 60031, and the replacement puts
  // an unlisted string id at oid 60000.
  const size_t open = text.rfind('"', last - 1);
  text.replace(open + 1, last - open - 1, "ABCDEF");
  auto link = NewLink(kuvcore::kStringType);
  // Taken after the new link was created, so its own records are part of the count and must be
  // there still after the refusal.
  const uint64_t before = db_.mngr.CountRecords();
  EXPECT_FALSE(Restore(*link, text));
  ExpectEmptied(*link);
  EXPECT_EQ(before, db_.mngr.CountRecords()) << "records of the discarded parts kept";
  link->SetRemoved();
}

// A backup whose reads fail at any point says so; a restore whose reads
// fail leaves an empty link (or, when it got through, the whole one).
TEST(LinkBackupFailureTest, ReadsFailingAtAnyPoint) {
  for (DataType type : {kuvcore::kStringType, kuvcore::kIntType}) {
    for (Link::Type kind : {Link::Indexed, Link::Unique}) {
      SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(kind));
      CountingLog log;
      TempDir dir;
      FlakyEnv env;
      env.link.reset(new Link(env.pool.get(), type, kind, &env.mngr, kNoSid));
      ASSERT_TRUE(env.link->IsOk());
      // Enough values that the tree, the map and the bitmaps span extents.
      for (uint64_t oid = 1024; oid < 1024 + 3000; oid += 2) {
        Value v = type == kuvcore::kIntType ? MakeValue(type, static_cast<int64_t>(oid * 7 % 2000))
                                            : kuvtest::Text(L"text " + std::to_wstring(oid * 7 % 2000));
        // A Unique link would refuse the repeats of the formula above, so the oid itself serves as
        // the value, and as the text for strings.
        if (kind == Link::Unique) v = MakeValue(type, static_cast<int64_t>(oid));
        if (kind == Link::Unique && type == kuvcore::kStringType) v = kuvtest::Text(std::to_wstring(oid));
        ASSERT_TRUE(env.link->Set(v, oid));
      }
      const std::string path = dir.File("doc.gz");
      const std::string full = WriteLink(path, *env.link);
      ASSERT_NE("<failed>", full);
      int backups = 0, restores = 0;
      // Every read early on, then more sparsely, until neither fails.
      bool failing = true;
      // The step is 1 up to n = 16, then 2 up to 32, and so on, about a sixteenth of n each time.
      // The loop ends once n exceeds the reads that both the backup and the restore make.
      for (int n = 1; failing && n < 5000; n += 1 + n / 16) {
        failing = false;
        env.data.Arm(n);
        int before = env.data.failures;
        const std::string text = WriteLink(path, *env.link);
        env.data.Disarm();
        // The counter moves only if the n-th read was reached. If it was not, the backup made
        // fewer reads than n and its text must equal the undisturbed one.
        if (env.data.failures != before) {
          ++backups;
          failing = true;
          EXPECT_EQ("<failed>", text) << n;
        } else {
          EXPECT_EQ(full, text) << n;
        }
        // The backup above may have left a cut document under this path, so the whole one is
        // written again before the restore reads it.
        WriteGzip(path, full);
        Link copy(env.pool.get(), type, Link::Basic, &env.mngr, kNoSid);
        ASSERT_TRUE(copy.IsOk());
        // Armed after the copy was created, so the countdown covers the restore's own reads and
        // not those of setting up the link.
        env.data.Arm(n);
        before = env.data.failures;
        const bool ok = ReadMember(
            path, [&](SerializeIn* in) { return copy.Restore(in); }, env.pool.get(), &env.mngr);
        // Disarmed before the checks, which read the link themselves and would otherwise run into
        // the pending failure.
        env.data.Disarm();
        if (env.data.failures != before) failing = true;
        if (env.data.failures != before && !ok) {
          ++restores;
          ExpectEmptied(copy);
        } else {
          EXPECT_TRUE(ok) << n;
          EXPECT_EQ(full, WriteLink(dir.File("copy.gz"), copy)) << n;
        }
        copy.SetRemoved();
        if (HasFailure()) return;
      }
      // These keep the loop from passing without having tested anything, for instance if the pool
      // were large enough to answer without reading the storage.
      EXPECT_GT(backups, 0);
      EXPECT_GT(restores, 10);
    }
  }
}

// ---- seeded mutations ---------------------------------------------------------

// The document as a tree: enough of the dialect for the link's part.
struct Node {
  enum Kind { kObject, kArray, kScalar } kind = kScalar;
  std::string text;  // a scalar's token as written (strings with quotes)
  // A vector of pairs and not a map, because the order of members and repeated names are among the
  // things the mutations change.
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Node> elems;
};

// A recursive reader without error handling: the text must be a well-formed document, as a backup
// writes it. Value, Blank and Token share the position i_, and each leaves it just behind what it
// consumed. Names and scalars keep their quotes, so that Write can put them out unchanged.
class Parser {
 public:
  explicit Parser(const std::string& s) : s_(s) {}
  Node Value() {
    Blank();
    Node n;
    if (s_[i_] == '{') {
      n.kind = Node::kObject;
      ++i_;
      // The comma operator skips blanks before the test for the closing brace, which covers empty
      // objects too.
      while (Blank(), s_[i_] != '}') {
        std::string name = Token();
        Blank();
        ++i_;  // ':'
        n.members.emplace_back(name, Value());
        Blank();
        if (s_[i_] == ',') ++i_;
      }
      ++i_;
    } else if (s_[i_] == '[') {
      n.kind = Node::kArray;
      ++i_;
      while (Blank(), s_[i_] != ']') {
        n.elems.push_back(Value());
        Blank();
        if (s_[i_] == ',') ++i_;
      }
      ++i_;
    } else {
      n.text = Token();
    }
    return n;
  }

 private:
  void Blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n')) ++i_;
  }
  std::string Token() {
    size_t start = i_;
    if (s_[i_] == '"') {
      for (++i_; s_[i_] != '"'; ++i_) {
        // Steps over the character behind a backslash, so an escaped quote does not end the
        // string.
        if (s_[i_] == '\\') ++i_;
      }
      ++i_;
    } else {
      while (i_ < s_.size() && std::string(",:]} \n").find(s_[i_]) == std::string::npos) ++i_;
    }
    return s_.substr(start, i_ - start);
  }
  // Only a reference, so the text must outlive the parser. Mutator uses a parser that lives no
  // longer than its own initialiser.
  const std::string& s_;
  size_t i_ = 0;
};

// The reverse of Parser::Value, without blanks. It writes whatever the tree holds, repeated names
// and misplaced scalars included, so that a mutation reaches Restore as it was made.
std::string Write(const Node& n) {
  std::string out;
  if (n.kind == Node::kObject) {
    out += "{";
    for (size_t k = 0; k < n.members.size(); ++k) {
      out += (k ? "," : "") + n.members[k].first + ":" + Write(n.members[k].second);
    }
    return out + "}";
  }
  if (n.kind == Node::kArray) {
    out += "[";
    for (size_t k = 0; k < n.elems.size(); ++k) out += (k ? "," : "") + Write(n.elems[k]);
    return out + "]";
  }
  return n.text;
}

// Seeded changes to a sound document: members and elements dropped, swapped
// and repeated; names and scalars made negative, huge, non-hexadecimal,
// numbers, or nudged; and cuts of the text.
class Mutator {
 public:
  explicit Mutator(const std::string& text) : root_(Parser(text).Value()) {}

  std::string Apply(uint32_t seed, std::string& what) {
    // The multiplication spreads neighbouring seeds over 64 bits. A seed gives the same document
    // each time, so a failing case can be repeated from the seed in its label.
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 7);
    // Changes go into a copy, so each seed starts from the sound document and not from the last
    // mutation.
    Node doc = root_;
    what.clear();
    const int n = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) Mutate(rng, doc, what);
    std::string text = Write(doc);
    if (rng() % 8 == 0) {
      // The cut is shorter than the text and may be 0, which leaves an empty document. Write
      // returns at least a pair of braces, so the division has no zero.
      const size_t cut = rng() % text.size();
      text.resize(cut);
      what += "cut@" + std::to_string(cut) + " ";
    }
    return text;
  }

 private:
  // The pointers lead into the tree's own vectors and are void once a member is inserted or
  // erased. Mutate therefore collects them afresh on each call and makes one change with them.
  static void Collect(Node& n, std::vector<Node*>& all) {
    all.push_back(&n);
    for (auto& m : n.members) Collect(m.second, all);
    for (auto& e : n.elems) Collect(e, all);
  }

  static std::string Bad(std::mt19937_64& rng, const std::string& old) {
    static const char* const forms[] = {"\"-1\"", "\"-400\"", "\"FFFFFFFFFFFFFFFFF\"", "\"FFFFFFFFFFFFFFFF\"",
                                        "\"7FFFFFFFFFFFFFFF\"", "\"XYZ\"", "\"\"", "\":\"", "\":0\"", "\":41\"",
                                        "\":40\"", "\"100000000\"", "\"0\"", "\"400\"", "\"3FF\"",
                                        "\"2000000000\"", "5", "-5", "1024", "true", "false", "\"7FF8000000000001\""};
    const unsigned r = static_cast<unsigned>(rng() % 30);
    // 22 of the 30 draws take a fixed form and the other eight nudge the old token. Some fixed
    // forms are sound in the right place, such as ":40" as a group's only element.
    if (r < sizeof forms / sizeof forms[0]) return forms[r];
    // A nudged hexadecimal number: one more, one less, doubled.
    std::string digits = old.size() >= 2 && old[0] == '"' ? old.substr(1, old.size() - 2) : old;
    const bool run = !digits.empty() && digits[0] == ':';
    if (run) digits = digits.substr(1);
    // Reading stops at the first character that is no hex digit. A name such as "oids" gives 0,
    // which one less turns into sixteen F's, and a bitmap element "20:5" loses its mask and
    // becomes, say, "21". A run keeps its colon: ":3E" may become ":3F".
    unsigned long long v = std::strtoull(digits.c_str(), nullptr, 16);
    v = r % 3 == 0 ? v + 1 : (r % 3 == 1 ? v - 1 : v * 2);
    char buf[24];
    std::snprintf(buf, sizeof buf, "%s%llX", run ? ":" : "", v);
    return std::string("\"") + buf + "\"";
  }

  // Changes inside the "link" object only: the owner of the document is
  // not under test.
  void Mutate(std::mt19937_64& rng, Node& doc, std::string& what) {
    std::vector<Node*> all;
    if (doc.members.empty()) return;
    Collect(doc.members[0].second, all);
    // Each node of the tree is equally likely, so in a document with many elements most changes
    // hit scalars. An empty object or array is left as it is.
    Node& n = *all[rng() % all.size()];
    const unsigned op = static_cast<unsigned>(rng() % 5);
    if (n.kind == Node::kObject && !n.members.empty()) {
      auto& v = n.members;
      // Both positions may be the same. A swap then changes nothing, so a mutated document can
      // still equal the sound one.
      const size_t a = rng() % v.size(), b = rng() % v.size();
      switch (op) {
        case 0:
          what += "drop member " + v[a].first + " ";
          v.erase(v.begin() + static_cast<long>(a));
          return;
        case 1:
          what += "swap members " + v[a].first + "," + v[b].first + " ";
          std::swap(v[a], v[b]);
          return;
        case 2:
          what += "repeat member " + v[a].first + " ";
          v.insert(v.begin() + static_cast<long>(b), v[a]);
          return;
        default: {
          std::string name = Bad(rng, v[a].first);
          // Bad may return a bare 5 or true. A name has to be a string, so it gets quotes and the
          // document stays readable up to the check of the name.
          if (name[0] != '"') name = "\"" + name + "\"";
          what += "rename " + v[a].first + "->" + name + " ";
          v[a].first = name;
          return;
        }
      }
    }
    if (n.kind == Node::kArray && !n.elems.empty()) {
      auto& v = n.elems;
      const size_t a = rng() % v.size(), b = rng() % v.size();
      switch (op) {
        case 0:
          what += "drop element " + v[a].text + " ";
          v.erase(v.begin() + static_cast<long>(a));
          return;
        case 1:
          what += "swap elements " + v[a].text + "," + v[b].text + " ";
          std::swap(v[a], v[b]);
          return;
        case 2:
          what += "repeat element " + v[a].text + " ";
          v.insert(v.begin() + static_cast<long>(b), v[a]);
          return;
        default:
          break;
      }
      Node& e = v[a];
      const std::string text = Bad(rng, e.text);
      what += "element " + e.text + "->" + text + " ";
      e.text = text;
      return;
    }
    if (n.kind == Node::kScalar) {
      const std::string text = Bad(rng, n.text);
      what += "scalar " + n.text + "->" + text + " ";
      n.text = text;
    }
  }

  Node root_;
};

TEST_F(LinkBackupTest, MutatedDocumentsAreRefusedOrRestoredSound) {
  struct Source {
    DataType type;
    Link::Type kind;
  };
  const Source sources[] = {{kuvcore::kIntType, Link::Basic},     {kuvcore::kStringType, Link::Unique},
                            {kuvcore::kLongType, Link::Indexed},  {kuvcore::kStringType, Link::Indexed},
                            {kuvcore::kDoubleType, Link::Basic},  {kuvcore::kStringType, Link::Basic},
                            {kuvcore::kBoolType, Link::Indexed},  {kuvcore::kOidType, Link::Unique}};
  // 150 is the number of seeds per source unless CaseCount gives another.
  const uint32_t cases = CaseCount(150);
  Watchdog watchdog(20);
  for (const Source& s : sources) {
    // A small link over three groups, one of them above 2^32.
    std::string text;
    {
      auto link = NewLink(s.type, s.kind);
      LinkModel model(s.kind);
      std::vector<Value> pool = ValuePool(s.type);
      const uint64_t oids[] = {1024, 1025, 1030, 1087, 1088, 1100, k32 + 3, k32 + 4, k32 + 63};
      for (size_t k = 0; k < sizeof oids / sizeof oids[0]; ++k) {
        // The step of 5/3 gives the indices 0, 1, 3, 5, 6, 8, 10, 11, 13, which with six values
        // become 0, 1, 3, 5, 0, 2, 4, 5, 1. So three values occur twice, one of them in two oids
        // of different groups below 2^32.
        Value v = pool[(k * 5 / 3) % (pool.size() < 6 ? pool.size() : 6)];
        // The model refuses such a repeat in a Unique link, and the oid is then left without a
        // value instead of failing the setup.
        if (model.Set(v, oids[k])) {
          ASSERT_TRUE(link->Set(v, oids[k]));
        }
      }
      text = Squeeze(WriteLink(dir_.File("out.gz"), *link));
      link->SetRemoved();
    }
    {
      auto sound = NewLink(s.type);
      // The unchanged text must restore. Otherwise the refusals counted below would say nothing
      // about the mutations.
      ASSERT_TRUE(Restore(*sound, text)) << text;
      sound->SetRemoved();
    }
    Mutator mutator(text);
    uint32_t accepted = 0;
    for (uint32_t seed = FirstCase(); seed < FirstCase() + cases; ++seed) {
      std::string what;
      const std::string doc = mutator.Apply(seed, what);
      const std::string label = "type " + std::to_string(s.type) + " kind " + std::to_string(s.kind) + " seed " +
                                std::to_string(seed) + ": " + what;
      SCOPED_TRACE(label);
      // The label names type, kind, seed and changes, so a restore that hangs can be traced to its
      // document.
      watchdog.Arm(label);
      auto link = NewLink(s.type);
      // Either answer is accepted, but not a state in between: a restored link must agree with
      // itself, and a refused one must be empty and Basic again.
      if (Restore(*link, doc)) {
        ++accepted;
        ExpectSound(*link);
      } else {
        ExpectEmptied(*link);
      }
      watchdog.Disarm();
      link->SetRemoved();
      if (HasFailure() && !KeepGoing()) return;
    }
    // Some mutations keep a sound link (a swapped run, a repeated kind
    // member refused, ...): both outcomes are exercised.
    EXPECT_LT(accepted, cases);
  }
}

}  // namespace
}  // namespace kuvtest
