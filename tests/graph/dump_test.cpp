// Storage and data dumps: the golden text of a small graph (the same on
// both builds; the time line left out), the dumps' edge cases in one table,
// and a dump to a stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "graph/backup_env.h"

namespace kuvtest {
namespace {

// Binary mode keeps the bytes as written, with no newline translation, which the golden comparison
// relies on. A file that cannot be opened gives an empty string, so the comparison fails rather
// than this helper.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The storage dump without its first line (the time).
std::string StorageDump(BackupDb& db, const std::string& path) {
  EXPECT_TRUE(db.db()->DumpStorage(db.s(), Wide(path).c_str()));
  const std::string text = ReadText(path);
  const size_t eol = text.find('\n');
  return eol == std::string::npos ? text : text.substr(eol + 1);
}

std::string DataDump(BackupDb& db, const std::string& path) {
  EXPECT_TRUE(db.db()->DumpData(db.s(), Wide(path).c_str()));
  return ReadText(path);
}

// The ids in the expected texts come from the order of creation. Type ids count from 2 over node
// and edge types together: knows 2, person 3, city 4, lives 5, near 6, note 7. Each type gets a
// block of 1024 object ids in the same order, so person, the second, starts at 0x800 and note, the
// sixth, at 0x1800. A type inserted earlier shifts those after it.
TEST(DumpTest, SmallGraphOnEveryBuild) {
  TempDir dir;
  BackupDb db;
  ASSERT_TRUE(db.Create(dir.File("a.kuv"), L"alpha"));
  kuvcore::Graph* g = db.g();
  kuvcore::Session* s = db.s();
  // The last argument asks for neighbour structures: knows has OUT and IN NEIGHBORS lines in the
  // storage dump, while lives and near, made with false, have none.
  const uint64_t knows = g->NewEdgeType(s, L"knows", true, true);
  const uint64_t person = g->NewNodeType(s, L"person");
  const uint64_t city = g->NewNodeType(s, L"city");
  const uint64_t lives = g->NewRestrictedEdgeType(s, L"lives", person, city, false);
  g->NewEdgeType(s, L"near", false, false);
  const uint64_t p1 = g->NewNode(s, person), p2 = g->NewNode(s, person), c1 = g->NewNode(s, city);
  const uint64_t e1 = g->NewEdge(s, p1, p2, knows);
  g->NewEdge(s, p1, c1, lives);
  const uint64_t age = g->NewAttribute(s, L"age", kuvcore::kIntType, kuvcore::Graph::Basic, person);
  const uint64_t name = g->NewAttribute(s, L"name", kuvcore::kStringType, kuvcore::Graph::Unique, person);
  // Neighbours show a text value by its stream, whose address differs from
  // run to run: the text is on a type without edges.
  const uint64_t note = g->NewNodeType(s, L"note");
  const uint64_t n1 = g->NewNode(s, note);
  const uint64_t bio = g->NewAttribute(s, L"bio", kuvcore::kTextType, kuvcore::Graph::Basic, note);
  const uint64_t zip = g->NewAttribute(s, L"zip", kuvcore::kIntType, kuvcore::Graph::Indexed, city);
  // A global attribute has no //type// prefix in the dumps and can be set on the edge e1 as well
  // as on the node c1. Both get the same text, hence 1/2 in its storage line: one distinct value,
  // two objects. age has two values on two objects, so 2/2.
  const uint64_t tag = g->NewAttribute(s, L"tag", kuvcore::kStringType, kuvcore::Graph::Basic, kuvcore::GLOBAL_TYPE);
  kuvcore::Value v;
  v.SetInt(30);
  ASSERT_TRUE(g->SetAttribute(s, p1, age, v));
  v.SetInt(41);
  ASSERT_TRUE(g->SetAttribute(s, p2, age, v));
  v.SetString(L"Ann");
  ASSERT_TRUE(g->SetAttribute(s, p1, name, v));
  ASSERT_TRUE(SetText(db, n1, bio, L"likes caf\u00e9"));
  v.SetInt(8001);
  ASSERT_TRUE(g->SetAttribute(s, c1, zip, v));
  v.SetString(L"old");
  ASSERT_TRUE(g->SetAttribute(s, e1, tag, v));
  ASSERT_TRUE(g->SetAttribute(s, c1, tag, v));
  // Types are listed by name, node types before edge types, whatever the order of creation. near
  // has no edge, so its structures show zero sizes throughout. The KB figures follow from how the
  // storage lays out its data, so a change of layout changes this text even when the graph stays
  // the same.
  EXPECT_EQ(
      "SESSIONS = 1\n"
      "DBHEADER = 64KB\n"
      "DYNMNGR = 12KB / 64KB\n"
      "SIZE: 240KB / 2176KB\n"
      "NODES: 4\n"
      "EDGES: 2\n"
      "OIDS: BITMAPS=6 CLUSTERS=6 (1KB / 192KB)[B=6/1KB/128KB, S=0/0KB/0KB, M=0/0KB/0KB, O=12/1KB/128KB]\n"
      "TYPES: 6 (13KB / 64KB)[B=0/0KB/0KB, S=0/0KB/0KB, M=6/13KB/0KB, O=6/0KB/0KB]\n"
      " - NODES city : N=1\n"
      " - NODES note : N=1\n"
      " - NODES person : N=2\n"
      " - DIRECTED knows : N=1\n"
      "    * EDGES 1 (23KB / 128KB)[B=0/0KB/0KB, S=0/0KB/0KB, M=1/13KB/64KB, O=1024/10KB/64KB]\n"
      "    * TAILS 1/1 (13KB / 128KB)[B=1/1KB/64KB, S=0/0KB/0KB, M=1/13KB/64KB, O=0/0KB/0KB]\n"
      "    * HEADS 1/1 (13KB / 128KB)[B=1/1KB/64KB, S=0/0KB/0KB, M=1/13KB/64KB, O=0/0KB/0KB]\n"
      "    * OUT NEIGHBORS 1/1 (13KB / 128KB)[B=1/1KB/64KB, S=0/0KB/0KB, M=1/13KB/64KB, O=0/0KB/0KB]\n"
      "    * IN NEIGHBORS 1/1 (13KB / 128KB)[B=1/1KB/64KB, S=0/0KB/0KB, M=1/13KB/64KB, O=0/0KB/0KB]\n"
      " - RESTRICTED lives : N=1\n"
      "    * FROM [person] TO [city]\n"
      "    * EDGES 1 (23KB / 128KB)[B=0/0KB/0KB, S=0/0KB/0KB, M=1/13KB/64KB, O=1024/10KB/64KB]\n"
      "    * TAILS 1/1 (13KB / 128KB)[B=1/1KB/64KB, S=0/0KB/0KB, M=1/13KB/64KB, O=0/0KB/0KB]\n"
      "    * HEADS 1/1 (13KB / 128KB)[B=1/1KB/64KB, S=0/0KB/0KB, M=1/13KB/64KB, O=0/0KB/0KB]\n"
      " - UNDIRECTED near : N=0\n"
      "    * EDGES 0 (0KB / 0KB)[B=0/0KB/0KB, S=0/0KB/0KB, M=0/0KB/0KB, O=0/0KB/0KB]\n"
      "    * TAILS 0/0 (0KB / 0KB)[B=0/0KB/0KB, S=0/0KB/0KB, M=0/0KB/0KB, O=0/0KB/0KB]\n"
      "    * HEADS 0/0 (0KB / 0KB)[B=0/0KB/0KB, S=0/0KB/0KB, M=0/0KB/0KB, O=0/0KB/0KB]\n"
      "ATTR DATA: 5 (13KB / 64KB)[B=0/0KB/0KB, S=0/0KB/0KB, M=5/13KB/0KB, O=5/0KB/0KB]\n"
      " - //city//zip[INDEXED|INDEXED LINK] 1/1 (26KB / 256KB)[B=1/1KB/64KB, S=0/0KB/0KB, M=2/26KB/128KB, O=34/1KB/128KB]\n"
      "    [8001] - [8001]\n"
      " - //note//bio[BASIC|MAP] 1/1 (13KB / 128KB)[B=0/0KB/0KB, S=1/1KB/64KB, M=1/13KB/64KB, O=0/0KB/0KB]\n"
      " - //person//age[BASIC|BASIC LINK] 2/2 (26KB / 192KB)[B=0/0KB/0KB, S=0/0KB/0KB, M=3/26KB/128KB, O=33/1KB/64KB]\n"
      "    [30] - [41]\n"
      " - //person//name[UNIQUE|UNIQUE LINK] 1/1 (27KB / 256KB)[B=0/0KB/0KB, S=1/1KB/64KB, M=2/26KB/128KB, O=65/1KB/64KB]\n"
      "    [Ann] - [Ann]\n"
      " - tag[BASIC|BASIC LINK] 1/2 (27KB / 256KB)[B=0/0KB/0KB, S=1/1KB/64KB, M=3/26KB/128KB, O=130/2KB/64KB]\n"
      "    [old] - [old]\n"
      "INDEX DATA: 0 (0KB / 0KB)[B=0/0KB/0KB, S=0/0KB/0KB, M=0/0KB/0KB, O=0/0KB/0KB]\n",
      StorageDump(db, dir.File("s.txt")));
  // A type line gives a running number, then the type id; the running number starts again for the
  // node types. A node shows its own attributes first, then its neighbours by edge type, with
  // theirs on one line. The edge from p1 to c1 therefore appears twice, as TO [lives] under p1 and
  // as FROM [lives] under c1. The tag set on e1 does not appear, since the text lists attributes
  // of nodes only.
  EXPECT_EQ(
      "--   1:2 = knows\n"
      "--   2:5 = lives\n"
      "--   3:6 = near\n"
      "edge types = 3\n"
      "--   1:4 = city\n"
      "------- #00000C00 [city]\n"
      "           ATTR=2   //city//zip{8001}\n"
      "                    tag{old}\n"
      "           FROM [lives]\n"
      "                 #00000800 [person] ATTR=2 //person//age{30} //person//name{Ann}\n"
      "------- 1 nodes.\n"
      "--   2:7 = note\n"
      "------- #00001800 [note]\n"
      "           ATTR=1   //note//bio{likes caf\xC3""\xA9""}\n"
      "------- 1 nodes.\n"
      "--   3:3 = person\n"
      "------- #00000800 [person]\n"
      "           ATTR=2   //person//age{30}\n"
      "                    //person//name{Ann}\n"
      "           TO [knows]\n"
      "                 #00000801 [person] ATTR=1 //person//age{41}\n"
      "           TO [lives]\n"
      "                 #00000C00 [city] ATTR=2 //city//zip{8001} tag{old}\n"
      "------- #00000801 [person]\n"
      "           ATTR=1   //person//age{41}\n"
      "           FROM [knows]\n"
      "                 #00000800 [person] ATTR=2 //person//age{30} //person//name{Ann}\n"
      "------- 2 nodes.\n"
      "node types = 3\n",
      DataDump(db, dir.File("d.txt")));
}


size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Plain function pointers, so the lambdas in the table cannot capture anything: what build creates
// reaches check through the two dump texts only.
struct DumpCase {
  const char* what;
  void (*build)(BackupDb& db);
  void (*check)(const std::string& storage, const std::string& data);
};

const DumpCase kDumpCases[] = {
    {"a new database", [](BackupDb&) {},
     [](const std::string& storage, const std::string& data) {
       EXPECT_NE(std::string::npos, storage.find("NODES: 0\nEDGES: 0\nOIDS: BITMAPS=0 CLUSTERS=0 ("));
       EXPECT_NE(std::string::npos, storage.find("ATTR DATA: 0 (0KB / 0KB)[B=0/0KB/0KB, S=0/0KB/0KB, M=0/0KB/0KB, "
                                                 "O=0/0KB/0KB]\nINDEX DATA: 0 (0KB / 0KB)["));
       // Entries for types, attributes and indexes start with " - ", so a count of 0 means that
       // all three sections are empty.
       EXPECT_EQ(0u, Count(storage, " - "));
       EXPECT_EQ("edge types = 0\nnode types = 0\n", data);
     }},
    {"seven nodes of a type",
     [](BackupDb& db) {
       const uint64_t t = db.g()->NewNodeType(db.s(), L"t");
       for (int i = 0; i < 7; ++i) db.g()->NewNode(db.s(), t);
     },
     [](const std::string& storage, const std::string& data) {
       EXPECT_NE(std::string::npos, storage.find(" - NODES t : N=7\n"));
       // Five nodes are listed and the rest become one "... more" line, yet the closing count is
       // still 7. t is the only type and its ids start at 0x400, so the fifth node is 0x404.
       EXPECT_EQ(5u, Count(data, "------- #"));
       EXPECT_NE(std::string::npos, data.find("------- #00000404 [t]\n           ATTR=0  \n------- ... more\n"
                                              "------- 7 nodes.\nnode types = 1\n"));
     }},
    {"six outgoing edges of a node",
     [](BackupDb& db) {
       kuvcore::Graph* g = db.g();
       const uint64_t e = g->NewEdgeType(db.s(), L"e", true, false);
       const uint64_t t = g->NewNodeType(db.s(), L"t");
       const uint64_t hub = g->NewNode(db.s(), t);
       // Each head is a new node with one incoming edge, and hub alone has outgoing ones. The
       // first TO [e] in the dump is therefore the hub's, and the check cuts the text from there
       // to the next node.
       for (int i = 0; i < 6; ++i) g->NewEdge(db.s(), hub, g->NewNode(db.s(), t), e);
     },
     [](const std::string&, const std::string& data) {
       const size_t at = data.find("           TO [e]\n");
       ASSERT_NE(std::string::npos, at);
       const std::string block = data.substr(at, data.find("------- #", at) - at);
       EXPECT_EQ(4u, Count(block, "                 #")) << block;
       EXPECT_NE(std::string::npos, block.find("                 ... more\n")) << block;
       // Of the heads, the four nodes shown after the hub show their edge.
       EXPECT_EQ(4u, Count(data, "           FROM [e]\n"));
     }},
    {"a rank index",
     [](BackupDb& db) {
       kuvcore::Graph* g = db.g();
       kuvcore::Session* s = db.s();
       const uint64_t e = g->NewEdgeType(s, L"e", true, false);
       const uint64_t t = g->NewNodeType(s, L"t");
       const uint64_t w = g->NewAttribute(s, L"w", kuvcore::kLongType, kuvcore::Graph::Basic, e);
       const uint64_t a = g->NewNode(s, t), b = g->NewNode(s, t);
       kuvcore::Value v;
       // Node a gets three outgoing edges, one of them to itself, and b gets one, each with a
       // weight. The index is made for Outgoing, so two nodes have ranked edges, which is the 2
       // expected in the index line.
       for (uint64_t head : {a, b, b}) {
         v.SetLong(static_cast<int64_t>(head));
         EXPECT_TRUE(g->SetAttribute(s, g->NewEdge(s, a, head, e), w, v));
       }
       v.SetLong(1);
       EXPECT_TRUE(g->SetAttribute(s, g->NewEdge(s, b, a, e), w, v));
       EXPECT_NE(0u, g->NewIndexAutomaticRankEdgeAttribute(s, L"top", false, w, kuvcore::Graph::Outgoing, false,
                                                            false, 2, nullptr));
     },
     [](const std::string& storage, const std::string&) {
       EXPECT_NE(std::string::npos, storage.find("]\n    indexed by [top]\nINDEX DATA: 1 (")) << storage;
       // Two ranked nodes in the key tree.
       EXPECT_NE(std::string::npos, storage.find(" - top[AutomaticRankEdgeAttribute://e//w] 2 (")) << storage;
       const size_t at = storage.find(" - top[");
       ASSERT_NE(std::string::npos, at);
       EXPECT_NE(std::string::npos, storage.find("KB) [B=0/0KB/0KB, S=0/0KB/0KB, M=2/", at)) << storage.substr(at);
     }},
    {"texts of 24 and 30 characters",
     [](BackupDb& db) {
       const uint64_t t = db.g()->NewNodeType(db.s(), L"t");
       const uint64_t text = db.g()->NewAttribute(db.s(), L"x", kuvcore::kTextType, kuvcore::Graph::Basic, t);
       const std::wstring alphabet = L"abcdefghijklmnopqrstuvwxyz0123456789";
       // 24 characters fit and are shown whole. Of 30, the first 21 are kept and three dots added,
       // which makes 24 again.
       EXPECT_TRUE(SetText(db, db.g()->NewNode(db.s(), t), text, alphabet.substr(0, 24)));
       EXPECT_TRUE(SetText(db, db.g()->NewNode(db.s(), t), text, alphabet.substr(0, 30)));
       EXPECT_TRUE(SetText(db, db.g()->NewNode(db.s(), t), text, std::wstring(30, L'\u00e9')));
     },
     [](const std::string&, const std::string& data) {
       EXPECT_NE(std::string::npos, data.find("//t//x{abcdefghijklmnopqrstuvwx}\n"));
       EXPECT_NE(std::string::npos, data.find("//t//x{abcdefghijklmnopqrstu...}\n"));
       std::string thirteen;
       for (int i = 0; i < 13; ++i) thirteen += "\xC3\xA9";
       EXPECT_NE(std::string::npos, data.find("//t//x{" + thirteen + "}\n"));
     }},
    {"a neighbour with five attributes",
     [](BackupDb& db) {
       kuvcore::Graph* g = db.g();
       const uint64_t t = g->NewNodeType(db.s(), L"t");
       const uint64_t e = g->NewEdgeType(db.s(), L"e", true, false);
       const uint64_t a = g->NewNode(db.s(), t), b = g->NewNode(db.s(), t);
       g->NewEdge(db.s(), a, b, e);
       // All five are set on b, the head, so the dump of a has to print them on b's neighbour
       // line. That line gives the full number, ATTR=5, but only the first three values before
       // "... more".
       for (int i = 1; i <= 5; ++i) {
         const std::wstring name = L"a" + std::to_wstring(i);
         const uint64_t x = g->NewAttribute(db.s(), name.c_str(), kuvcore::kIntType, kuvcore::Graph::Basic, t);
         kuvcore::Value v;
         v.SetInt(i);
         EXPECT_TRUE(g->SetAttribute(db.s(), b, x, v));
       }
     },
     [](const std::string&, const std::string& data) {
       EXPECT_NE(std::string::npos,
                 data.find("           TO [e]\n                 #00000401 [t] ATTR=5 //t//a1{1} //t//a2{2} //t//a3{3}"
                           " ... more\n"))
           << data;
     }},
    {"two edge types and three node types",
     [](BackupDb& db) {
       // Node and edge types are created in turn, and e2 before e1, so name order and id order
       // differ: n1 is 2, e2 is 3, n2 is 4, e1 is 5, n3 is 6. The dump puts e1 with id 5 ahead of
       // e2 with id 3.
       kuvcore::Graph* g = db.g();
       g->NewNodeType(db.s(), L"n1");
       g->NewEdgeType(db.s(), L"e2", false, false);
       g->NewNodeType(db.s(), L"n2");
       g->NewEdgeType(db.s(), L"e1", true, true);
       g->NewNodeType(db.s(), L"n3");
     },
     [](const std::string&, const std::string& data) {
       EXPECT_EQ("--   1:5 = e1\n--   2:3 = e2\nedge types = 2\n--   1:2 = n1\n------- 0 nodes.\n--   2:4 = n2\n"
                 "------- 0 nodes.\n--   3:6 = n3\n------- 0 nodes.\nnode types = 3\n",
                 data);
     }},
};

TEST(DumpTest, EdgeCases) {
  for (const DumpCase& c : kDumpCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    BackupDb db;
    ASSERT_TRUE(db.Create(dir.File("a.kuv")));
    c.build(db);
    // The two dumps are arguments of one call and may run in either order, so they write to
    // different files. An assertion that fails in check ends that check only; the loop goes on
    // with a new database.
    c.check(StorageDump(db, dir.File("s.txt")), DataDump(db, dir.File("d.txt")));
  }
}

// A stream's writes are the caller's: the dump says true, also when they
// fail; what it writes equals the file form's text.
TEST(DumpTest, ToAStream) {
  TempDir dir;
  BackupDb db;
  ASSERT_TRUE(db.Create(dir.File("a.kuv")));
  db.g()->NewNodeType(db.s(), L"t");
  FILE* out = std::fopen(dir.File("stream.txt").c_str(), "w");
  ASSERT_NE(nullptr, out);
  EXPECT_TRUE(db.db()->DumpStorage(db.s(), out));
  // Closing flushes what stdio still buffers; reading the file earlier could miss the end of the
  // dump.
  std::fclose(out);
  std::string text = ReadText(dir.File("stream.txt"));
  // Both sides lose their first line, as the time may differ between the two dumps.
  EXPECT_EQ(StorageDump(db, dir.File("s.txt")), text.substr(text.find('\n') + 1));
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(nullptr, full);
  // Every write to /dev/full fails for want of space. Without a buffer the failure happens inside
  // DumpStorage; with one, a short output could wait until fclose and the dump would not meet the
  // error.
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_TRUE(db.db()->DumpStorage(db.s(), full));
  std::fclose(full);
  // The dump released the lock: a writer goes on.
  EXPECT_NE(0u, db.g()->NewNodeType(db.s(), L"u"));
}

}  // namespace
}  // namespace kuvtest
