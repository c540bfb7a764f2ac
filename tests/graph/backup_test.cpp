// Backup and restore of whole databases: the document's text for small
// graphs, restores that give back the same graph under new ids (also after
// a reopen), the refusals of backups, dumps and restores (each leaving its
// target as it was), and documents a restore refuses, each with code 4, a
// SEVERE line naming the file and the line, and a new file that opens; a
// rank index's lists restored as written and kept up afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "graph/backup_env.h"

namespace kuvtest {
namespace {

using kuvcore::Error;

// Comparing the unpacked text keeps these tests clear of the compressed bytes; what has to match
// is the document itself, down to its last character.
std::string Text(const std::string& path) { return ReadGzip(path); }

// The lines of a document as the writer puts them, joined.
std::string Lines(const std::vector<std::string>& lines) {
  // Every element gets a newline, and one space follows the last newline. The tests compare whole
  // texts exactly, so an expected document built without that closing space would not match.
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out + " ";
}

// Both fragments have to stand in the same SEVERE line, so a message and a path found in two
// separate lines do not count. The default empty b is found in every string, which leaves a as the
// only condition.
bool HasLine(LogLines& log, const std::string& a, const std::string& b = "") {
  for (const std::string& l : log.At(kuvcore::LogLevel::kSevere)) {
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
  }
  return false;
}

// A document with neither types nor objects still has to carry the alias. The second backup must
// repeat the first text exactly, so anything the restore added to the empty schema would show.
TEST(BackupTest, EmptyDatabaseKeepsItsAlias) {
  TempDir dir;
  BackupDb db;
  ASSERT_TRUE(db.Create(dir.File("a.kuv"), L"alpha"));
  ASSERT_TRUE(db.Backup(dir.File("a.gz")));
  const std::string doc = Lines({"{", "\"kuv\": {", "\"version\": 1,", "\"dbheader\": {", "\"name\": \"alpha\"",
                                 "},", "\"schema\": {", "\"oidgen\": {", "\"clusters\": []", "}", "}", "}", "}"});
  EXPECT_EQ(doc, Text(dir.File("a.gz")));
  BackupDb copy;
  ASSERT_TRUE(copy.Restore(dir.File("b.kuv"), dir.File("a.gz")));
  // The copy is made without naming an alias and its file is b.kuv, so "alpha" can only have come
  // from the document's dbheader.
  EXPECT_EQ("alpha", Narrow(copy.db()->GetHeader()->GetAlias()));
  EXPECT_EQ(0u, copy.g()->Nodes(copy.s()));
  ASSERT_TRUE(copy.Backup(dir.File("b.gz")));
  EXPECT_EQ(doc, Text(dir.File("b.gz")));
}

// knows (an edge type) gets id 2 before person (3) and city (4); a restore
// numbers the types in document order: city 2, person 3, knows 4, lives 5.
class SmallGraph {
 public:
  // The order of these calls fixes the ids and oids the expected text spells out. Blocks hold 1024
  // oids and follow the creation of the types, not of the objects: knows has block 1, person 2,
  // city 3, lives 4. So e1 is 400 (hexadecimal) although the nodes are made before it, p1 and p2
  // are 800 and 801, c1 is C00 and e2 is 1000. Moving a line here changes SmallDocument's text.
  explicit SmallGraph(BackupDb& db) {
    kuvcore::Graph* g = db.g();
    kuvcore::Session* s = db.s();
    knows = g->NewEdgeType(s, L"knows", true, true);
    person = g->NewNodeType(s, L"person");
    city = g->NewNodeType(s, L"city");
    lives = g->NewRestrictedEdgeType(s, L"lives", person, city, false);
    p1 = g->NewNode(s, person);
    p2 = g->NewNode(s, person);
    c1 = g->NewNode(s, city);
    e1 = g->NewEdge(s, p1, p2, knows);
    e2 = g->NewEdge(s, p1, c1, lives);
  }
  uint64_t knows, person, city, lives, p1, p2, c1, e1, e2;
};

// The parameters come in document order (node types by name, then edge types), not in creation
// order. Only the type ids and the block owners vary; oids and cluster counts are written out
// because they belong to SmallGraph.
std::string SmallDocument(int city, int person, int knows, int lives, const std::string& owners) {
  auto id = [](int n) { return "\"id\": " + std::to_string(n) + ","; };
  // A set of oids is packed where it can be: "40:3" is word 40 of 32 bits with bits 0 and 1 set,
  // 0x40 * 32 = 0x800, so it holds 800 and 801. An edge's entry gives tail and head, "800:801".
  // Only knows has "neighbors", since lives is created with that flag false. The restricted pair
  // holds type ids, tail before head, so it has to change along with person and city.
  return Lines({"{", "\"kuv\": {", "\"version\": 1,", "\"dbheader\": {", "\"name\": \"alpha\"", "},",
                "\"schema\": {", "\"nodes\": {", "\"city\": {", id(city), "\"objects\": [\"C00\"],",
                "\"cluster\": [\"3:1\"]", "},", "\"person\": {", id(person), "\"objects\": [\"40:3\"],",
                "\"cluster\": [\"2:2\"]", "}", "},", "\"edges\": {", "\"knows\": {", id(knows),
                "\"objects\": [\"400\"],", "\"cluster\": [\"1:1\"],", "\"directed\": true,", "\"edges\": {",
                "\"400\": [\"800:801\",\":3FF\"]", "},", "\"tails\": {", "\"800\": [\"400\"]", "},", "\"heads\": {",
                "\"801\": [\"400\"]", "},", "\"neighbors\": {", "\"out\": {", "\"800\": [\"801\"]", "},",
                "\"in\": {", "\"801\": [\"800\"]", "}", "}", "},", "\"lives\": {", id(lives),
                "\"objects\": [\"1000\"],", "\"cluster\": [\"4:1\"],", "\"directed\": true,",
                "\"restricted\": [\"" + std::to_string(person) + ":" + std::to_string(city) + "\"],",
                "\"edges\": {", "\"1000\": [\"800:C00\",\":3FF\"]", "},", "\"tails\": {", "\"800\": [\"1000\"]",
                "},", "\"heads\": {", "\"C00\": [\"1000\"]", "}", "}", "},", "\"oidgen\": {",
                "\"clusters\": [" + owners + "]", "}", "}", "}", "}"});
}

TEST(BackupTest, SmallGraphComesBackUnderNewIds) {
  TempDir dir;
  BackupDb db;
  ASSERT_TRUE(db.Create(dir.File("a.kuv"), L"alpha"));
  SmallGraph src(db);
  // The renumbering is only put to the test if knows starts with an id lower than the node types,
  // so this is checked before anything depends on it.
  ASSERT_EQ(2u, src.knows);
  ASSERT_TRUE(db.Backup(dir.File("a.gz")));
  // The owners are listed by block, starting at block 1: knows (2), person (3), city (4), lives
  // (5).
  EXPECT_EQ(SmallDocument(4, 3, 2, 5, "2,3,4,5"), Text(dir.File("a.gz")));
  const Snapshot before = Take(db);

  BackupDb copy;
  ASSERT_TRUE(copy.Restore(dir.File("b.kuv"), dir.File("a.gz")));
  kuvcore::Graph* g = copy.g();
  kuvcore::Session* s = copy.s();
  // Node types are read before edge types and each group goes by name, so the ids 2 to 5 are
  // handed out as city, person, knows, lives. Only person and lives happen to keep their old ids.
  EXPECT_EQ(2u, g->FindType(s, L"city"));
  EXPECT_EQ(3u, g->FindType(s, L"person"));
  EXPECT_EQ(4u, g->FindType(s, L"knows"));
  EXPECT_EQ(5u, g->FindType(s, L"lives"));
  // Oids keep their objects and their types.
  EXPECT_EQ(3u, g->GetObjectType(s, src.p1));
  EXPECT_EQ(2u, g->GetObjectType(s, src.c1));
  EXPECT_EQ(4u, g->GetObjectType(s, src.e1));
  kuvcore::Graph::Type lives;
  // The document says "3:4" in the old ids. The restore has to translate the pair as well: person
  // stays 3, but city was 4 and is now 2. Copying the numbers unchanged would restrict the heads
  // to knows, an edge type.
  ASSERT_TRUE(g->GetType(s, 5, &lives, nullptr));
  EXPECT_TRUE(lives.restricted);
  EXPECT_EQ(3u, lives.tail);
  EXPECT_EQ(2u, lives.head);
  EXPECT_EQ(3u, g->Nodes(s));
  EXPECT_EQ(2u, g->Edges(s));
  // The two sides number their types differently, so this equality has to rest on names and oids
  // and not on type ids.
  EXPECT_TRUE(before == Take(copy)) << Describe(before) << Describe(Take(copy));
  // New objects continue each type's block.
  EXPECT_EQ(src.p2 + 1, g->NewNode(s, 3));
  // The last oids in use were 801 and C00, so the next ones are 802 and C01. That works only if
  // the used count of each cluster entry ("2:2" and "3:1") came back; a count too low would hand
  // out an oid that is already taken.
  EXPECT_EQ(src.c1 + 1, g->NewNode(s, 2));
  // This backup is taken after the two new nodes, which is why the reopened database below has
  // five nodes and not three.
  ASSERT_TRUE(copy.Backup(dir.File("b.gz")));

  // Reopened, the restored database answers alike.
  copy.Close();
  ASSERT_TRUE(copy.Open(dir.File("b.kuv")));
  Snapshot again = Take(copy);
  EXPECT_EQ(5u, again.nodes);
  BackupDb third;
  ASSERT_TRUE(third.Restore(dir.File("c.kuv"), dir.File("b.gz")));
  ASSERT_TRUE(third.Backup(dir.File("c.gz")));
  // The source of b.gz already has its types numbered in document order, so restoring it changes
  // no id and the texts can be compared directly, unlike a.gz and b.gz.
  EXPECT_EQ(Text(dir.File("b.gz")), Text(dir.File("c.gz")));
}


// ---- refusals ---------------------------------------------------------------------

class BackupRefusalTest : public ::testing::Test {
 protected:
  // Each refusal test starts from an open database holding the small graph, a sound backup of it
  // in a.gz, and a snapshot for ExpectIntact. The SmallGraph object is dropped at the end, but
  // what it made stays in the database.
  void SetUp() override {
    ASSERT_TRUE(db_.Create(dir_.File("a.kuv"), L"alpha"));
    SmallGraph g(db_);
    ASSERT_TRUE(db_.Backup(dir_.File("a.gz")));
    before_ = Take(db_);
  }
  // The database closes, reopens and answers as before.
  void ExpectIntact() {
    // Closing first makes the check read the file again; a comparison on the open database could
    // be answered from memory and miss damage on disk.
    db_.Close();
    ASSERT_TRUE(db_.Open(dir_.File("a.kuv")));
    EXPECT_TRUE(before_ == Take(db_)) << Describe(Take(db_));
  }
  std::string Path(const std::string& name) const { return dir_.File(name); }

  // Members are destroyed in reverse order, so the database goes first, then the directory it
  // lives in, then the log. Keep db_ below the other two.
  ScopedLog log_{kuvcore::LogLevel::kSevere};
  TempDir dir_;
  BackupDb db_;
  Snapshot before_;
};

TEST_F(BackupRefusalTest, BackupAndDumpsRefuseTheDatabaseFiles) {
  // The open database uses two files, and a backup written over either would destroy live data, so
  // both are tried as targets.
  const std::string own[] = {Path("a.kuv"), Path("a.kuv.tmp")};
  for (const std::string& path : own) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = ReadBytes(path);
    // A code left behind by an earlier call would satisfy the check below, so errno is cleared
    // before the call under test.
    errno = 0;
    EXPECT_FALSE(db_.db()->Backup(db_.s(), Wide(path)));
    EXPECT_EQ(Error::kInvalidArgument, errno);
    EXPECT_TRUE(HasLine(log_.log, "is a file of the database itself", path));
    errno = 0;
    EXPECT_FALSE(db_.db()->DumpStorage(db_.s(), Wide(path).c_str()));
    EXPECT_EQ(Error::kInvalidArgument, errno);
    errno = 0;
    EXPECT_FALSE(db_.db()->DumpData(db_.s(), Wide(path).c_str()));
    EXPECT_EQ(Error::kInvalidArgument, errno);
    // Equal bytes show that the refusal comes before the target is opened for writing; opening it
    // first would already have truncated it.
    EXPECT_EQ(bytes, ReadBytes(path));
  }
  // Another name of the same file is the same file.
  ASSERT_EQ(0, symlink(Path("a.kuv").c_str(), Path("link.gz").c_str()));
  EXPECT_FALSE(db_.Backup(Path("link.gz")));
  EXPECT_EQ(Error::kInvalidArgument, errno);
  ExpectIntact();
}

TEST_F(BackupRefusalTest, SessionsOfOtherDatabasesAndNone) {
  BackupDb other;
  ASSERT_TRUE(other.Create(Path("b.kuv")));
  struct Case {
    kuvcore::Session* session;
    unsigned code;
  } cases[] = {{nullptr, Error::kNullPointer}, {other.s(), Error::kInvalidArgument}};
  // A null session and a session of another database are told apart by their codes, and all four
  // entry points have to agree on them, including the dump to an already open stream.
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_FALSE(db_.db()->Backup(c.session, Wide(Path("x.gz"))));
    EXPECT_EQ(c.code, static_cast<unsigned>(errno));
    errno = 0;
    EXPECT_FALSE(db_.db()->DumpStorage(c.session, Wide(Path("x.txt")).c_str()));
    EXPECT_EQ(c.code, static_cast<unsigned>(errno));
    errno = 0;
    EXPECT_FALSE(db_.db()->DumpStorage(c.session, stdout));
    EXPECT_EQ(c.code, static_cast<unsigned>(errno));
    errno = 0;
    EXPECT_FALSE(db_.db()->DumpData(c.session, Wide(Path("x.txt")).c_str()));
    EXPECT_EQ(c.code, static_cast<unsigned>(errno));
  }
  // The session is checked before the target is created, so not even an empty file may be left
  // behind.
  EXPECT_FALSE(Exists(Path("x.gz")));
  EXPECT_FALSE(Exists(Path("x.txt")));
}

// The two targets fail at different stages. The first cannot be opened because its directory does
// not exist; /dev/full opens normally and then reports a full device on writing, so that error
// shows up only if the results of writing and closing are checked.
TEST_F(BackupRefusalTest, UnwritableTargets) {
  struct Case {
    std::string path;
    unsigned code;
    const char* backupLine;
    const char* storageLine;
    const char* dataLine;
  } cases[] = {{Path("missing/x.gz"), Error::kCannotOpenFile, "Error opening the XML export data file",
                "Error opening the dump storage file", "Error opening the dump data file"},
               {"/dev/full", Error::kIOError, "The backup file", "The dump file", "The dump file"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The log is emptied before each operation because both dumps are expected to give the same
    // text and path for /dev/full; without this, the line of the storage dump would pass for that
    // of the data dump.
    log_.log.Clear();
    errno = 0;
    EXPECT_FALSE(db_.Backup(c.path));
    EXPECT_EQ(c.code, static_cast<unsigned>(errno));
    EXPECT_TRUE(HasLine(log_.log, c.backupLine, c.path));
    log_.log.Clear();
    errno = 0;
    EXPECT_FALSE(db_.db()->DumpStorage(db_.s(), Wide(c.path).c_str()));
    EXPECT_EQ(c.code, static_cast<unsigned>(errno));
    EXPECT_TRUE(HasLine(log_.log, c.storageLine, c.path));
    log_.log.Clear();
    errno = 0;
    EXPECT_FALSE(db_.db()->DumpData(db_.s(), Wide(c.path).c_str()));
    EXPECT_EQ(c.code, static_cast<unsigned>(errno));
    EXPECT_TRUE(HasLine(log_.log, c.dataLine, c.path));
  }
  EXPECT_FALSE(Exists(Path("missing")));
  ExpectIntact();
}

TEST_F(BackupRefusalTest, RestoreWantsANewDatabaseNoSessionUses) {
  // Into this database (not empty), with a live session, read-only.
  errno = 0;
  // Two reasons for refusal hold at once here, a live session and a database with content. The
  // session is reported first; dropping it brings out the second code below.
  EXPECT_FALSE(db_.db()->Restore(Wide(Path("a.gz")).c_str()));
  EXPECT_EQ(Error::kSessionActive, static_cast<unsigned>(errno));
  db_.DropSessions();
  errno = 0;
  EXPECT_FALSE(db_.db()->Restore(Wide(Path("a.gz")).c_str()));
  EXPECT_EQ(Error::kInvalidDestination, static_cast<unsigned>(errno));
  ASSERT_TRUE(db_.NewSession());
  ExpectIntact();

  BackupDb fresh;
  ASSERT_TRUE(fresh.Create(Path("b.kuv")));
  fresh.Close();
  // This database is empty and, once its sessions are dropped, unused, so being opened read-only
  // is the one obstacle left and the code can be put down to it.
  ASSERT_TRUE(fresh.Open(Path("b.kuv"), true));
  fresh.DropSessions();
  errno = 0;
  EXPECT_FALSE(fresh.db()->Restore(Wide(Path("a.gz")).c_str()));
  EXPECT_EQ(Error::kNotSupported, static_cast<unsigned>(errno));
  ASSERT_TRUE(fresh.NewSession());
  EXPECT_EQ(0u, fresh.g()->Nodes(fresh.s()));
}

TEST_F(BackupRefusalTest, KuvRestoreKeepsTheBackupItWouldOverwrite) {
  const std::vector<uint8_t> bytes = ReadBytes(Path("a.gz"));
  // The link makes the backup stand where c.kuv would have its own .tmp file. The second target is
  // thus harmless by name, yet creating that database would write over the backup through the
  // link.
  ASSERT_EQ(0, symlink(Path("a.gz").c_str(), Path("c.kuv.tmp").c_str()));
  for (const char* target : {"a.gz", "c.kuv"}) {
    SCOPED_TRACE(target);
    BackupDb copy;
    errno = 0;
    EXPECT_FALSE(copy.Restore(Path(target), Path("a.gz")));
    EXPECT_EQ(Error::kInvalidArgument, static_cast<unsigned>(errno));
    // The backup has to survive byte for byte, so the conflict must be found before any file of
    // the new database is created.
    EXPECT_EQ(bytes, ReadBytes(Path("a.gz")));
  }
}

TEST_F(BackupRefusalTest, NoPoolForTheReading) {
  kuvcore::KUVConfig config;
  // The minimums of 8 and 16 add up to 24, more than the 16 frames of this cache, so there is no
  // room for the pool the reading needs. A larger cache or smaller minimums would let the restore
  // succeed and the test would lose its subject.
  config.GetCacheConfig().SetCacheMaxSize(1);  // 16 frames
  config.GetCacheConfig().SetPoolPersistentMinSize(8);
  config.GetCacheConfig().SetPoolTemporalMinSize(16);
  kuvcore::KUV kuv(config);
  errno = 0;
  EXPECT_EQ(nullptr, kuv.Restore(Wide(Path("b.kuv")), Wide(Path("a.gz"))));
  EXPECT_EQ(Error::kOutOfMemory, static_cast<unsigned>(errno));
  EXPECT_TRUE(HasLine(log_.log, "Not enough memory to restore the backup file", Path("a.gz")));
  // The database file is created before the reading starts, so a restore that runs out of memory
  // still leaves it behind.
  EXPECT_TRUE(Exists(Path("b.kuv")));
}

TEST_F(BackupRefusalTest, UnreadableBackupLeavesTheNewFile) {
  BackupDb copy;
  errno = 0;
  EXPECT_FALSE(copy.Restore(Path("b.kuv"), Path("none.gz")));
  EXPECT_EQ(Error::kCannotOpenFile, static_cast<unsigned>(errno));
  EXPECT_TRUE(HasLine(log_.log, "can not be opened", Path("none.gz")));
  // The .tmp file belongs to an open database. Its absence shows that the failed restore closed
  // the new one properly, and opening b.kuv afterwards finds it empty and usable.
  EXPECT_FALSE(Exists(Path("b.kuv.tmp")));
  ASSERT_TRUE(copy.Open(Path("b.kuv")));
  EXPECT_EQ(0u, copy.g()->Nodes(copy.s()));
}


// ---- refused documents --------------------------------------------------------------

const std::string kNodes = R"("nodes":{"p":{"id":3,"objects":["800"],"cluster":["2:1"]}})";
// An edge type without objects still needs all of its maps, if only empty ones. "1:" means block 1
// with nothing used: a zero is left out of the pair, just as ":1" stands for block 0 in the table
// below.
const std::string kEdges =
    R"("edges":{"e":{"id":2,"objects":[],"cluster":["1:"],"directed":true,"edges":{},"tails":{},"heads":{}}})";
// Here "type" is the id of the owner, 3 for p and 2 for e, and it has to agree with the owner's
// name in "//p//age" and "//e//w". The global attribute g has type 1 and a plain name. The data
// type decides the storage member: int and long have a link, text has a map.
const std::string kAttributes =
    R"("attributes":{"//p//age":{"id":5,"type":3,"datatype":"int","link":{"oids":{}}},)"
    R"("g":{"id":6,"type":1,"datatype":"text","map":{}},)"
    R"("//e//w":{"id":7,"type":2,"datatype":"long","link":{"oids":{}}}})";
// A rank index over "//e//w" whose members are given.
std::string Index(const std::string& members) {
  // The result is meant to replace the text ,"oidgen" in kBase, so it ends by putting that key
  // back. The indexes then stand between the attributes and oidgen.
  return R"(,"indexes":{"x":{)" + members + R"(}},"oidgen")";
}
// The text ends in a comma, so a further member has to follow it, normally "ranks". Owner 7 is the
// document's id of "//e//w".
const std::string kRankMembers = R"("type":"AutomaticRankEdgeAttribute","owner":7,"direction":2,"reverse":false,)"
                                 R"("neighbors":true,"maxlength":2,)";
const std::string kBase = R"({"kuv":{"version":1,"dbheader":{"name":"a"},"schema":{)" + kNodes + "," + kEdges + "," +
                          kAttributes + R"(,"oidgen":{"clusters":[2,3]}}}})";

// Only the first match of from is replaced, so a short text hits the earliest place: the link
// pattern changes //p//age and leaves //e//w alone.
struct Refused {
  const char* what;
  std::string from;  // replaced once in kBase; empty: to is the whole text
  std::string to;
};

std::string Apply(const Refused& r) {
  if (r.from.empty()) return r.to;
  std::string text = kBase;
  const size_t at = text.find(r.from);
  // A pattern that no longer occurs in kBase yields a text starting with '<'. RefusedDocuments
  // stops on that character; otherwise the marker would be refused as bad JSON and the stale entry
  // would seem to pass.
  if (at == std::string::npos) return "<" + r.from + " not in the base>";
  return text.replace(at, r.from.size(), r.to);
}

const Refused kRefused[] = {
    {"no version", R"("version":1,)", ""},
    {"version 2", R"("version":1)", R"("version":2)"},
    {"version as text", R"("version":1)", R"("version":"1")"},
    {"version after dbheader", R"("version":1,"dbheader":{"name":"a"},)", R"("dbheader":{"name":"a"},"version":1,)"},
    {"version twice", R"("version":1,)", R"("version":1,"version":1,)"},
    {"top object not kuv", R"({"kuv":)", R"({"kvu":)"},
    {"a member after kuv", "", R"({"kuv":{"version":1,"dbheader":{"name":"a"},"schema":{}},"more":1})"},
    {"dbheader twice", R"("dbheader":{"name":"a"},)", R"("dbheader":{"name":"a"},"dbheader":{"name":"b"},)"},
    {"no name", R"({"name":"a"})", "{}"},
    {"name twice", R"({"name":"a"})", R"({"name":"a","name":"b"})"},
    {"name a number", R"("name":"a")", R"("name":7)"},
    {"an object in dbheader", R"("name":"a")", R"("name":{"x":1})"},
    {"an array in kuv", R"("version":1,)", R"("version":1,"x":[1],)"},
    {"no schema", "", R"({"kuv":{"version":1,"dbheader":{"name":"a"}}})"},
    {"no dbheader", R"("dbheader":{"name":"a"},)", ""},
    {"schema twice", R"("clusters":[2,3]}})", R"("clusters":[2,3]}},"schema":{})"},
    {"unknown member of schema", R"("nodes":)", R"("nodez":)"},
    {"nodes after edges", kNodes + "," + kEdges, kEdges + "," + kNodes},
    {"oidgen twice", R"("clusters":[2,3]})", R"("clusters":[2,3]},"oidgen":{"clusters":[]})"},
    {"clusters twice", R"("clusters":[2,3])", R"("clusters":[2,3],"clusters":[])"},
    {"node type without id", R"("p":{"id":3,)", R"("p":{)"},
    {"node type without objects", R"("objects":["800"],)", ""},
    // Taking the objects of the type before, it would share its object set.
    {"a type lacking what the type before it had", "",
     R"({"kuv":{"version":1,"dbheader":{"name":"a"},"schema":{"nodes":{"p":{"id":3,"objects":[],)"
     R"("cluster":["1:"]},"q":{"id":4,"cluster":["2:"]}},"oidgen":{"clusters":[3,4]}}}})"},
    {"node type without cluster", R"(,"cluster":["2:1"])", ""},
    {"id twice", R"("p":{"id":3,)", R"("p":{"id":3,"id":4,)"},
    {"objects twice", R"("objects":["800"],)", R"("objects":["800"],"objects":[],)"},
    {"id 1", R"("id":3)", R"("id":1)"},
    {"id 0", R"("id":3)", R"("id":0)"},
    {"id 2^32", R"("id":3)", R"("id":4294967296)"},
    {"id with the session bit", R"("id":3)", R"("id":1048579)"},
    {"negative id", R"("id":3)", R"("id":-3)"},
    {"id as text", R"("id":3)", R"("id":"3")"},
    {"huge id", R"("id":3)", R"("id":99999999999999999999999999)"},
    {"two types of one id", R"("e":{"id":2)", R"("e":{"id":3)"},
    {"block 0", R"("2:1")", R"(":1")"},
    {"block 2^27", R"("2:1")", R"("8000000:1")"},
    {"1025 used", R"("2:1")", R"("2:401")"},
    {"two cluster elements", R"(["2:1"])", R"(["2:1","2:1"])"},
    {"no cluster element", R"(["2:1"])", "[]"},
    {"non-hex cluster", R"("2:1")", R"("G:1")"},
    {"cluster without colon", R"("2:1")", R"("21")"},
    {"cluster as a number", R"(["2:1"])", "[21]"},
    {"tails before edges", R"("edges":{},"tails":{})", R"("tails":{},"edges":{})"},
    {"no heads", R"(,"heads":{})", ""},
    {"no tails", R"("tails":{},)", ""},
    {"no edges", R"("edges":{},)", ""},
    {"edges twice", R"("edges":{},"tails")", R"("edges":{},"edges":{},"tails")"},
    {"directed after edges", R"("directed":true,"edges":{})", R"("edges":{},"directed":true)"},
    {"no directed", R"("directed":true,)", ""},
    {"directed a number", R"("directed":true)", R"("directed":1)"},
    {"restricted to an unknown type", R"("directed":true,)", R"("directed":true,"restricted":["3:9"],)"},
    {"restricted to an edge type", R"("e":{"id":2)",
     R"("a":{"id":4,"objects":[],"cluster":["1:"],"directed":true,"edges":{},"tails":{},"heads":{}},)"
     R"("e":{"id":2,"restricted":["3:4"])"},
    {"restricted after edges", R"("heads":{})", R"("heads":{},"restricted":["3:3"])"},
    {"in of an undirected type", R"("directed":true,"edges":{},"tails":{},"heads":{})",
     R"("directed":false,"edges":{},"tails":{},"heads":{},"neighbors":{"out":{},"in":{}})"},
    {"neighbors before edges", R"("edges":{},)", R"("neighbors":{"out":{}},"edges":{},)"},
    {"out twice", R"("heads":{})", R"("heads":{},"neighbors":{"out":{},"out":{}})"},
    {"unknown member of an edge type", R"("tails":{})", R"("tails":{},"tail":{})"},
    {"attribute without link", R"(,"link":{"oids":{}})", ""},
    {"link for text", R"("map":{})", R"("link":{"oids":{}})"},
    {"map for int", R"("link":{"oids":{}})", R"("map":{})"},
    {"owner type unknown", R"("type":3)", R"("type":9)"},
    {"data type null", R"("datatype":"int")", R"("datatype":"null")"},
    {"data type unknown", R"("datatype":"int")", R"("datatype":"float")"},
    {"attribute of another type's name", R"("//p//age")", R"("//q//age")"},
    {"global attribute name with //", R"("g":{)", R"("a//b":{)"},
    {"attribute name with // after its owner", R"("//p//age")", R"("//p//a//ge")"},
    {"id after link", R"("link":{"oids":{}})", R"("link":{"oids":{}},"id":7)"},
    {"attribute ids repeated", R"("id":6,"type":1)", R"("id":5,"type":1)"},
    {"attribute without id", R"("id":5,)", ""},
    {"index owner before type", R"(,"oidgen")",
     R"(,"indexes":{"x":{"owner":5,"type":"AutomaticRankEdgeAttribute","direction":2,"reverse":false,)"
     R"("neighbors":false,"maxlength":3,"ranks":{}}},"oidgen")"},
    {"index of another type", R"(,"oidgen")", R"(,"indexes":{"x":{"type":"RankIndex","owner":5}},"oidgen")"},
    {"index without direction", R"(,"oidgen")",
     R"(,"indexes":{"x":{"type":"AutomaticRankEdgeAttribute","owner":5,"reverse":false,)"
     R"("neighbors":false,"maxlength":3,"ranks":{}}},"oidgen")"},
    {"index of a node type's attribute", R"(,"oidgen")",
     R"(,"indexes":{"x":{"type":"AutomaticRankEdgeAttribute","owner":5,"direction":2,"reverse":false,)"
     R"("neighbors":false,"maxlength":3,"ranks":{}}},"oidgen")"},
    {"index without ranks", R"(,"oidgen")",
     R"(,"indexes":{"x":{"type":"AutomaticRankEdgeAttribute","owner":5,"direction":2,"reverse":false,)"
     R"("neighbors":false,"maxlength":3}},"oidgen")"},
    {"index maxlength 0", R"(,"oidgen")",
     Index(R"("type":"AutomaticRankEdgeAttribute","owner":7,"direction":2,"reverse":false,"neighbors":true,)"
           R"("maxlength":0,"ranks":{})")},
    {"index direction 3", R"(,"oidgen")",
     Index(R"("type":"AutomaticRankEdgeAttribute","owner":7,"direction":3,"reverse":false,"neighbors":true,)"
           R"("maxlength":2,"ranks":{})")},
    {"index reverse a number", R"(,"oidgen")",
     Index(R"("type":"AutomaticRankEdgeAttribute","owner":7,"direction":2,"reverse":0,"neighbors":true,)"
           R"("maxlength":2,"ranks":{})")},
    {"index of a text attribute", R"(,"oidgen")",
     Index(R"("type":"AutomaticRankEdgeAttribute","owner":6,"direction":2,"reverse":false,"neighbors":true,)"
           R"("maxlength":2,"ranks":{})")},
    {"index maxlength twice", R"(,"oidgen")", Index(kRankMembers + R"("maxlength":2,"ranks":{})")},
    {"index member after ranks", R"(,"oidgen")", Index(kRankMembers + R"("ranks":{},"reverse":true)")},
    {"ranks twice", R"(,"oidgen")", Index(kRankMembers + R"("ranks":{},"ranks":{})")},
    {"two indexes of one name", R"(,"oidgen")",
     R"(,"indexes":{"x":{)" + kRankMembers + R"("ranks":{}},"x":{)" + kRankMembers + R"("ranks":{}}},"oidgen")"},
    {"ranks count above maxlength", R"(,"oidgen")",
     Index(kRankMembers + R"("ranks":{"800":[3,"5","800","4","800","3","800"]})")},
    {"ranks value without its oid", R"(,"oidgen")", Index(kRankMembers + R"("ranks":{"800":[1,"5"]})")},
    {"ranks count above the entries", R"(,"oidgen")", Index(kRankMembers + R"("ranks":{"800":[2,"5","800"]})")},
    {"ranks node twice", R"(,"oidgen")",
     Index(kRankMembers + R"("ranks":{"800":[1,"5","800"],"800":[1,"4","800"]})")},
    {"ranks oid below 1024", R"(,"oidgen")", Index(kRankMembers + R"("ranks":{"800":[1,"5","3FF"]})")},
    {"ranks value not hexadecimal", R"(,"oidgen")", Index(kRankMembers + R"("ranks":{"800":[1,"5G","800"]})")},
    {"current block not in the sequence", R"("clusters":[2,3])", R"("clusters":[2])"},
    {"current block of another type", R"("clusters":[2,3])", R"("clusters":[3,2])"},
    {"objects in another type's block", R"("objects":["800"])", R"("objects":["400"])"},
    {"objects below the first block", R"("objects":["800"])", R"("objects":["3FF"])"},
    {"a cut document", R"("clusters":[2,3]}}}})", R"("clusters":[2,3])"},
};

// The table above proves something only while the unchanged base is accepted; if this test fails,
// the refusals may have another cause than the fault each entry names.
TEST(BackupDocumentTest, SoundBaseRestores) {
  TempDir dir;
  WriteGzip(dir.File("a.gz"), kBase);
  BackupDb db;
  ASSERT_TRUE(db.Restore(dir.File("a.kuv"), dir.File("a.gz")));
  EXPECT_EQ(1u, db.g()->Nodes(db.s()));
  // e is 2 in the document, but node types are numbered first: p becomes 2 and e becomes 3.
  EXPECT_EQ(3u, db.g()->FindType(db.s(), L"e"));
}

// The lists come back as the document has them, and the restored index is
// kept up by the graph's operations.
TEST(BackupDocumentTest, RankIndexRestoresItsLists) {
  TempDir dir;
  std::string text = kBase;
  // The 9 is the length of ,"oidgen" with its comma and quotes. A list starts with its number of
  // entries, followed by a value and an oid for each, all in hexadecimal: 7 with 800, then sixteen
  // F digits with 800.
  text.replace(text.find(R"(,"oidgen")"), 9,
               Index(kRankMembers + R"("ranks":{"800":[2,"7","800","FFFFFFFFFFFFFFFF","800"]})"));
  WriteGzip(dir.File("a.gz"), text);
  BackupDb db;
  ASSERT_TRUE(db.Restore(dir.File("a.kuv"), dir.File("a.gz"))) << errno;
  const Snapshot s = Take(db);
  // After the owner's name come direction 2, reverse 0, neighbors 1 and the maximum length 2, as
  // kRankMembers gives them.
  EXPECT_EQ("//e//w 2 0 1 2 1", s.ranks.at("x"));
  // The key is node 800 in decimal. The second value prints as a large unsigned number but is -1
  // as a long, which is why it ranks below 7. No edge stands behind these entries, since e has no
  // objects in the document: the lists are taken over and not computed anew.
  EXPECT_EQ("7:2048 18446744073709551615:2048 ", s.ranks.at("x/2048"));
  kuvcore::Graph* g = db.g();
  // The edge runs from the node to itself, so the new entry belongs to the list of node 2048 and
  // also carries 2048 as its neighbor.
  const uint64_t e = g->NewEdge(db.s(), 0x800, 0x800, g->FindType(db.s(), L"e"));
  ASSERT_NE(0u, e);
  uint64_t w = 0;
  // The lookup takes the type and the bare name "w"; the form "//e//w" belongs to the document.
  ASSERT_TRUE(g->FindAttribute(db.s(), g->FindType(db.s(), L"e"), L"w", w));
  kuvcore::Value v;
  v.SetLong(9);
  ASSERT_TRUE(g->SetAttribute(db.s(), e, w, v));
  // The new 9 goes in front of 7, and as the list holds two entries at most, the -1 at its end
  // drops out.
  EXPECT_EQ("9:2048 7:2048 ", Take(db).ranks.at("x/2048"));
  const std::string backup = dir.File("b.gz");
  ASSERT_TRUE(db.Backup(backup));
  std::string written = ReadGzip(backup);
  // Removing spaces and newlines lets the expected piece be written in one string, whatever way
  // the writer breaks its lines.
  written.erase(std::remove_if(written.begin(), written.end(), [](char c) { return c == ' ' || c == '\n'; }),
                written.end());
  EXPECT_NE(std::string::npos, written.find(R"("maxlength":2,"ranks":{"800":[2,"9","800","7","800"]})"))
      << written;
}

TEST(BackupDocumentTest, RefusedDocuments) {
  TempDir dir;
  int n = 0;
  for (const Refused& r : kRefused) {
    SCOPED_TRACE(r.what);
    const std::string text = Apply(r);
    // This catches the marker Apply returns for a pattern that is not in kBase.
    ASSERT_NE('<', text[0]) << text;
    const std::string doc = dir.File("d" + std::to_string(n) + ".gz");
    // The counter goes up only here, so a document and its database share a number, and no case
    // meets files left by the one before.
    const std::string path = dir.File("d" + std::to_string(n++) + ".kuv");
    WriteGzip(doc, text);
    // The log lives for one case only, so the line looked for below cannot come from an earlier
    // refusal.
    ScopedLog log(kuvcore::LogLevel::kSevere);
    BackupDb db;
    errno = 0;
    EXPECT_FALSE(db.Restore(path, doc));
    EXPECT_EQ(Error::kInvalidDatabaseFormat, static_cast<unsigned>(errno));
    EXPECT_TRUE(HasLine(log.log, "could not be restored (line 1)", doc));
    // The new file stays and opens; its counts are those of what it holds.
    ASSERT_TRUE(db.Open(path)) << errno;
    // A document can be refused after part of it has been loaded, so the file need not be empty.
    // What must hold is that the totals equal the sums over the types; a set of objects taken in
    // without its count, or the reverse, would show here.
    const Snapshot left = Take(db);
    size_t nodes = 0, edges = 0;
    for (const auto& t : left.types) {
      (t.second.compare(0, 4, "node") == 0 ? nodes : edges) += left.objects.at(t.first).size();
    }
    EXPECT_EQ(nodes, left.nodes);
    EXPECT_EQ(edges, left.edgeCount);
  }
}

TEST(BackupDocumentTest, TheLineOfTheFault) {
  TempDir dir;
  // The fault is the version on the third line. The dbheader on the fourth has no name and would
  // be refused too, so the message also shows that reading stops at the first fault.
  WriteGzip(dir.File("a.gz"), "{\n\"kuv\": {\n\"version\": 2,\n\"dbheader\": {}}}\n");
  ScopedLog log(kuvcore::LogLevel::kSevere);
  BackupDb db;
  EXPECT_FALSE(db.Restore(dir.File("a.kuv"), dir.File("a.gz")));
  EXPECT_TRUE(HasLine(log.log, "could not be restored (line 3)", dir.File("a.gz")));
  // The reason is looked for on its own, without the path, so it may stand in a different line
  // from the one that names the file.
  EXPECT_TRUE(HasLine(log.log, "version is not supported"));
}

}  // namespace
}  // namespace kuvtest
