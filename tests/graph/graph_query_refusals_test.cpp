// Bad input to the selection and traversal queries, one table: each is
// refused with its code and its SEVERE line, gives a null or false result
// and leaves the transaction lock free.
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/graph/graph.h"
#include "core/graph/objects.h"
#include "core/structures/values.h"
#include "graph/query_env.h"

namespace kuvcore {
namespace {

using kuvtest::Int;
using kuvtest::Long;
using kuvtest::Str;
using kuvtest::TempDir;

// One row of the table. The query is kept as a function so that nothing runs while the table is
// built; the loop can clear the log and errno first and then run it.
struct Refusal {
  std::string name;
  std::function<bool()> run;  // true when the query gave a result
  // The value errno must hold after the call.
  int code;
  std::string message;  // the query's own SEVERE line; empty: none asked
};

// Ids are handed out at run time, so expected messages are put together from the real id instead
// of a fixed number.
std::string N(uint64_t v) { return std::to_string(v); }

TEST(QueryRefusalsTest, EachIsRefusedWithItsCodeAndLineAndTheLockFree) {
  TempDir dir;
  kuvtest::QueryDb q;
  ASSERT_TRUE(q.db.Create(dir.File("r.kuv")));
  // A second database whose one purpose is to supply a set of nodes that doesn't belong to the
  // first. It is declared at test scope so that its session is still alive when that set is
  // deleted.
  kuvtest::GraphDb far;
  ASSERT_TRUE(far.Create(dir.File("far.kuv")));
  Session* s = q.db.s();
  Graph* g = q.db.g();
  const uint64_t person = g->NewNodeType(s, L"person");
  // The two edge types differ in their last argument. The set rows need both, because the refusal
  // of a bad node has a different message for near than for knows.
  const uint64_t knows = g->NewEdgeType(s, L"knows", true, false);
  const uint64_t near = g->NewEdgeType(s, L"near", true, true);
  // Four attributes cover the ways an attribute can be unsuitable. The text one is refused as not
  // being a link, nick as BASIC, while age and name can be searched and so let the checks on the
  // value itself be reached.
  const uint64_t age = g->NewAttribute(s, L"age", kIntType, Graph::Indexed, person);
  const uint64_t note = g->NewAttribute(s, L"note", kTextType, Graph::Basic, person);
  const uint64_t nick = g->NewAttribute(s, L"nick", kStringType, Graph::Basic, person);
  const uint64_t name = g->NewAttribute(s, L"name", kStringType, Graph::Unique, person);
  // A zero id means that the attribute wasn't created. The rows using note would then be refused
  // for a missing attribute, which is a different case.
  ASSERT_NE(note, 0u);
  const uint64_t a = g->NewNode(s, person), b = g->NewNode(s, person);
  // The edge's id is a real object but not a node. Passing it where a node is wanted tests the
  // kind of the object, and missing tests whether it exists at all.
  const uint64_t e = g->NewEdge(s, a, b, knows);
  ASSERT_NE(e, 0u);
  // This database holds a handful of objects, types and attributes, so 999 is none of them. The
  // messages spell the number out.
  const uint64_t missing = 999;
  // longFive holds the same number as five in another data type, so a refusal can rest on the type
  // alone, though both print as 5 in the message. none stays null, and st is an expression with a
  // closing bracket that was never opened.
  Value five = Int(5), fiveAgain = Int(5), yes, longFive = Long(5), text = Str(L"x"), none, st = Str(L"a)");
  yes.SetBool(true);
  Objects* withEdge = new Objects(s);
  // The ids go straight into the set's bitmap. One is a good node and the other an edge, so a
  // query over the set has a valid member as well as the one it must refuse.
  ASSERT_TRUE(withEdge->GetStore()->Set_NoLock(withEdge->GetBitmap(), a) &&
              withEdge->GetStore()->Set_NoLock(withEdge->GetBitmap(), e));
  Session* fs = far.s();
  Objects* foreign = new Objects(fs);
  // The foreign set holds a real node of its own database, so it is neither empty nor damaged, and
  // the refusal can only be about where it comes from.
  const uint64_t fn = far.g()->NewNode(fs, far.g()->NewNodeType(fs, L"x"));
  ASSERT_TRUE(foreign->GetStore()->Set_NoLock(foreign->GetBitmap(), fn));
  Graph::AttributeStatistics stats;
  // These start at zero and are checked after the loop: a refused search must not hand back an
  // object or an edge.
  uint64_t count = 0, oid = 0, edge = 0;

  // The caller owns a returned set. Deleting it here keeps an unexpected success from leaking or
  // leaving a set open on the session, and deleting null does nothing.
  auto set = [](Objects* r) {
    delete r;
    return r != nullptr;
  };
  // The same for value iterators, which must also not be left open if a query that should be
  // refused succeeds.
  auto values = [](Values* r) {
    delete r;
    return r != nullptr;
  };
  // Some rows are wrong in two ways and so fix the order of the checks. A set holding an edge with
  // the missing type 999 must give 16, not 13, so the type is looked at before the members. A bool
  // with Greater on an int attribute must be refused for the operation, not for the attribute's
  // type. The text attribute gives 18 in most queries but 26 in the statistics. The functions
  // capture by reference, so the values above must outlive the loop.
  const std::vector<Refusal> table = {
      {"two values without Between", [&] { return set(g->Select(s, age, Equal, five, fiveAgain)); }, 1,
       "Only the Between operation needs 2 values for a select."},
      {"missing attribute", [&] { return set(g->Select(s, missing, Equal, five)); }, 18,
       "Select failed because the attribute (999) does not exist."},
      {"text attribute", [&] { return set(g->Select(s, note, Equal, five)); }, 18,
       "Select failed because the attribute (" + N(note) + ") is not a link."},
      {"basic attribute", [&] { return set(g->Select(s, nick, Equal, text)); }, 26,
       "Select failed because the attribute (" + N(nick) + ") is BASIC."},
      {"bool for an ordering", [&] { return set(g->Select(s, age, Greater, yes)); }, 1,
       "Incorrect value (true) datatype for this select operation."},
      {"number for a pattern", [&] { return set(g->Select(s, age, Like, five)); }, 1,
       "Incorrect value (5) datatype for this select operation."},
      {"value of another type", [&] { return set(g->Select(s, age, Equal, longFive)); }, 1,
       "Incorrect value (5) datatype for this attribute (" + N(age) + ") in a select."},
      {"second value of another type", [&] { return set(g->Select(s, age, Between, five, text)); }, 1,
       "Incorrect value (x) datatype for this attribute (" + N(age) + ") in a select."},
      {"null outside Equal and NotEqual", [&] { return set(g->Select(s, age, Less, none)); }, 1,
       "A null value is not valid for this select operation."},
      {"unbalanced expression", [&] { return set(g->Select(s, name, RegExpMatch, st)); }, 1,
       "The regular expression (a)) can not be used in a select."},
      {"missing type", [&] { return set(g->Select(s, missing)); }, 16,
       "Select failed because the type (999) does not exist."},
      {"find: missing attribute", [&] { return g->FindObject(s, missing, five, oid); }, 18,
       "Can not find the object because the attribute (999) does not exist."},
      {"find: text attribute", [&] { return g->FindObject(s, note, five, oid); }, 18,
       "Can not find the object because the attribute (" + N(note) + ") is not a link."},
      {"find: basic attribute", [&] { return g->FindObject(s, nick, text, oid); }, 26,
       "Can not find the object because the attribute (" + N(nick) + ") is BASIC."},
      {"values: missing attribute", [&] { return values(g->GetValues(s, missing, Ascending)); }, 18,
       "Can not get values from the invalid attribute 999."},
      {"values: text attribute", [&] { return values(g->GetValues(s, note, Descending)); }, 18,
       "The attribute " + N(note) + " is not a link."},
      {"statistics: missing attribute", [&] { return g->GetAttributeStatistics(s, missing, &stats, false); }, 18,
       "Can not get attribute statistics for an attribute (999) that does not exist."},
      {"statistics: basic attribute", [&] { return g->GetAttributeStatistics(s, nick, &stats, true); }, 26,
       "Can not get attribute statistics for the attribute (" + N(nick) + ") because it's BASIC."},
      {"statistics: text attribute", [&] { return g->GetAttributeStatistics(s, note, &stats, false); }, 26,
       "Can not get attribute statistics for the attribute (" + N(note) + ") because it's BASIC."},
      {"statistics: no record", [&] { return g->GetAttributeStatistics(s, age, nullptr, false); }, 24, ""},
      {"interval: missing attribute",
       [&] { return g->GetAttributeIntervalCount(s, missing, five, true, five, true, count); }, 18,
       "Can not get the attribute interval count for an attribute (999) that does not exist."},
      {"interval: text attribute", [&] { return g->GetAttributeIntervalCount(s, note, five, true, five, true, count); },
       18, "Can not get the attribute interval count for an attribute (" + N(note) + ") that is not a link."},
      {"interval: basic attribute", [&] { return g->GetAttributeIntervalCount(s, nick, text, true, text, true, count); },
       26, "Can not get the attribute interval count for an attribute (" + N(nick) + ") that is BASIC."},
      {"interval: low of another type",
       [&] { return g->GetAttributeIntervalCount(s, age, longFive, true, five, true, count); }, 1,
       "Can not get the attribute interval for attribute (" + N(age) +
           ") because the low data (5) type is not the correct type."},
      {"interval: high of another type",
       [&] { return g->GetAttributeIntervalCount(s, age, five, false, text, true, count); }, 1,
       "Can not get the attribute interval for attribute (" + N(age) +
           ") because the high data (x) type is not the correct type."},

      {"neighbors: edge for node", [&] { return set(g->Neighbors(s, e, knows, 2, false)); }, 13,
       "Neighbors failed because the node (" + N(e) + ") is not valid."},
      {"neighbors: missing type", [&] { return set(g->Neighbors(s, a, missing, 2, false)); }, 16,
       "Neighbors failed because the edgetype (999) does not exist."},
      {"neighbors: node type", [&] { return set(g->Neighbors(s, a, person, 2, false)); }, 16,
       "Neighbors failed because the edgetype (" + N(person) + ") is not an edge type."},
      {"explode: edge for node", [&] { return set(g->Explode(s, e, knows, 1)); }, 13,
       "Explode failed because the node (" + N(e) + ") is not valid"},
      {"explode: missing type", [&] { return set(g->Explode(s, a, missing, 1)); }, 16,
       "Explode failed because the edgetype (999) does not exist."},
      {"explode: node type", [&] { return set(g->Explode(s, a, person, 1)); }, 16,
       "Explode failed because the edgetype (" + N(person) + ") is not an edge type."},
      {"neighbors of a set: missing type", [&] { return set(g->Neighbors(s, withEdge, missing, 2, false)); }, 16,
       "The neighbors failed because the edgetype (999) does not exist."},
      {"neighbors of a set: node type", [&] { return set(g->Neighbors(s, withEdge, person, 2, false)); }, 16,
       "The neighbors failed because the edgetype (" + N(person) + ") is not an edge type."},
      {"neighbors of a set holding an edge", [&] { return set(g->Neighbors(s, withEdge, knows, 2, false)); }, 13,
       "The neighbors failed because the node (" + N(e) + ") is not valid."},
      {"materialised neighbors of a set holding an edge",
       [&] { return set(g->Neighbors(s, withEdge, near, 1, false)); }, 13,
       "The neighbors with directed edgetype (" + N(near) + ") failed because the node (" + N(e) + ") is not valid."},
      {"neighbors of another database's set", [&] { return set(g->Neighbors(s, foreign, knows, 2, false)); }, 20,
       "The neighbors failed because the set of nodes belongs to another database."},
      {"neighbors of no set", [&] { return set(g->Neighbors(s, nullptr, knows, 2, false)); }, 24, ""},
      {"explode of a set: missing type", [&] { return set(g->Explode(s, withEdge, missing, 2)); }, 16,
       "The explode failed because the edgetype (999) does not exist."},
      {"explode of a set: node type", [&] { return set(g->Explode(s, withEdge, person, 2)); }, 16,
       "The explode failed because the edgetype (" + N(person) + ") is not an edge type."},
      {"explode of a set holding an edge", [&] { return set(g->Explode(s, withEdge, knows, 2)); }, 13,
       "The explode failed because the node (" + N(e) + ") is not valid."},
      {"explode of another database's set", [&] { return set(g->Explode(s, foreign, knows, 2)); }, 20,
       "The explode failed because the set of nodes belongs to another database."},
      {"find edge: source", [&] { return g->FindEdge(s, e, b, knows, false, edge); }, 9,
       "Can not find the edge because the source node (" + N(e) + ") is not valid."},
      {"find edge: destination", [&] { return g->FindEdge(s, a, missing, knows, true, edge); }, 10,
       "Can not find the edge because the destination node (999) is not valid."},
      {"find edge: missing type", [&] { return g->FindEdge(s, a, b, missing, false, edge); }, 16,
       "Can not find the edge because the edge type (999) does not exist."},
      {"find edge: node type", [&] { return g->FindEdge(s, a, b, person, false, edge); }, 16,
       "Can not find the edge because the given edge type (" + N(person) + ") is not an edge type."},
      {"find edges: source", [&] { return set(g->FindEdges(s, 0, b, knows, 5)); }, 9,
       "Can not find edges because the source node (0) is not valid."},
      {"find edges: destination", [&] { return set(g->FindEdges(s, a, e, knows, 5)); }, 10,
       "Can not find edges because the destination node (" + N(e) + ") is not valid."},
      {"find edges: missing type", [&] { return set(g->FindEdges(s, a, b, missing, 5)); }, 16,
       "Can not find edges because the edgetype (999) does not exist."},
      {"find edges: node type", [&] { return set(g->FindEdges(s, a, b, person, 5)); }, 16,
       "Can not find edges because the edgetype (" + N(person) + ") is not an edge type."},
  };
  // The rows share one session, so each also runs after all the refusals before it. Anything left
  // behind by one of them can disturb the next.
  for (const Refusal& r : table) {
    SCOPED_TRACE(r.name);
    // Clearing the log per row keeps a line from an earlier refusal from satisfying this one.
    q.scoped.log.Clear();
    errno = 0;
    EXPECT_FALSE(r.run());
    EXPECT_EQ(errno, r.code);
    const std::vector<std::string> severe = q.Severe();
    // Two rows pass a null pointer, one for the statistics record and one for the set. They fix
    // the code 24 and leave the log unchecked.
    if (!r.message.empty()) {
      ASSERT_FALSE(severe.empty());
      EXPECT_EQ(severe.back(), r.message);
    }
    // Checked inside the loop so that the row which forgot to unlock is the one named in the
    // failure.
    EXPECT_EQ(s->GetState(), TxLock::Unlocked);
  }
  EXPECT_EQ(oid, 0u);
  EXPECT_EQ(edge, 0u);
  // The refusals of a set form closed their walk over it.
  EXPECT_EQ(withEdge->CountIterators(), 0u);
  // A set can be closed when no walk over it is left open, so this must hold before the delete
  // that follows.
  EXPECT_TRUE(withEdge->CanClose(false));
  delete withEdge;
  // Both sets go while their sessions still exist, since the two databases are destroyed at the
  // end of the test.
  delete foreign;
  // Another session writes: nothing kept the lock.
  Session* other = q.db.NewSession();
  // The state checked in the loop is what the session says about itself. A write from a second
  // session tests the lock from outside, as it needs the exclusive lock that a forgotten one would
  // deny.
  EXPECT_NE(g->NewNode(other, person), 0u);
}

}  // namespace
}  // namespace kuvcore
