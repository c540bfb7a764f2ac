// Test environment of backups and restores: a database of an engine that
// may also come from a restore, a seeded graph builder, a snapshot of what
// a graph answers (keyed by names and oids, which a restore keeps, not by
// ids, which it may change) and python's json module as an outside reader
// of the documents.
#ifndef KUVCORE_TESTS_GRAPH_BACKUP_ENV_H_
#define KUVCORE_TESTS_GRAPH_BACKUP_ENV_H_

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/gzip_file.h"
#include "common/test_util.h"
#include "core/base/utf8.h"
#include "core/base/value.h"
#include "core/graph/db_graph_impl.h"
#include "core/graph/graph.h"
#include "core/graph/graph_pool.h"
#include "core/graph/index_automatic_rank_edge_attribute.h"
#include "core/graph/kuv.h"
#include "core/graph/schema_persistent.h"
#include "core/graph/session.h"
#include "core/index/bitmap.h"
#include "core/storage/db_header.h"
#include "core/structures/elink.h"
#include "core/structures/text_stream.h"
#include "core/structures/oid_generator.h"
#include "graph/graph_env.h"

namespace kuvtest {

// One database, created, opened or restored, with its sessions.
class BackupDb {
 public:
  // The engine is configured here, but no database is open until Create, Open or Restore succeeds.
  explicit BackupDb(uint32_t frames = 4) : kuv_(SmallConfig(frames)) {}
  ~BackupDb() { Close(); }

  // The engine's result goes straight to Start, so one call gives an open database with its first
  // session. Before the object is used for a second database, Close must run: Start takes the new
  // pointer without deleting the former one.
  bool Create(const std::string& path, const wchar_t* alias = L"graph") {
    return Start(kuv_.Create(Wide(path), alias));
  }
  bool Open(const std::string& path, bool readOnly = false) { return Start(kuv_.Open(Wide(path), readOnly)); }
  // KUV::Restore; false (errno kept) when it gave null.
  bool Restore(const std::string& path, const std::string& backup) {
    return Start(kuv_.Restore(Wide(path), Wide(backup)));
  }
  // Sessions are deleted before the database that made them. With the list emptied and the pointer
  // nulled, a second call does nothing, which the destructor relies on after an explicit Close.
  void Close() {
    sessions_.clear();
    delete db_;
    db_ = nullptr;
  }
  // The list owns the session, so the caller must not delete it. A null result is returned but not
  // stored, so s() cannot hand one out.
  kuvcore::Session* NewSession() {
    kuvcore::Session* s = db_->NewSession();
    if (s != nullptr) sessions_.emplace_back(s);
    return s;
  }
  // Deletes the sessions but leaves the database open. Until NewSession is called again, s() and
  // Backup must not be used, because they take the front of a list that is now empty.
  void DropSessions() { sessions_.clear(); }

  // Backup through the first session; errno kept.
  bool Backup(const std::string& path) { return db_->Backup(s(), Wide(path)); }

  kuvcore::KUV& kuv() { return kuv_; }
  // The session made by Start, as long as DropSessions has not run; later sessions are added
  // behind it.
  kuvcore::Session* s() const { return sessions_.front().get(); }
  kuvcore::GraphPool* db() const { return db_; }
  kuvcore::Graph* g() const { return db_->GetGraph(); }
  kuvcore::DbGraphImpl* impl() const { return db_->GetGraphImpl(); }
  kuvcore::SchemaPersistent* schema() const { return impl()->GetSchema(); }
  // The store that holds the bitmaps of type objects. Take passes it to BitmapMembers with the
  // bitmap id a type gives.
  kuvcore::Bitmap* ObjectStore() const { return schema()->GetOidGenerator()->GetObjectStore(); }

 private:
  // Common end of Create, Open and Restore. It returns false in two cases: with no database, where
  // errno is what the engine call left, and with a database whose session could not be made, where
  // db_ stays set and Close deletes it.
  bool Start(kuvcore::GraphPool* db) {
    // Read before anything else, so that the engine's error code is the one the test sees.
    const int code = errno;
    db_ = db;
    if (db_ == nullptr) {
      errno = code;
      return false;
    }
    return NewSession() != nullptr;
  }

  // Declared first and therefore destroyed last: the engine has to outlive the database and the
  // sessions.
  kuvcore::KUV kuv_;
  kuvcore::GraphPool* db_ = nullptr;
  std::vector<std::unique_ptr<kuvcore::Session>> sessions_;
};

// The members of a bitmap of a store.
inline std::set<uint64_t> BitmapMembers(kuvcore::Bitmap* store, uint64_t id) {
  std::set<uint64_t> out;
  // kNone stands for a set that was not stored, so it reads as empty and no iterator is opened on
  // it.
  if (id == kuvcore::Bitmap::kNone) return out;
  // NextBit_NoLock gives 0 when there is nothing more, so 0 cannot be a member. The loop takes no
  // lock, so nothing may change the set meanwhile.
  kuvcore::Bitmap::Iterator it(store, id);
  while (it.NextBit_NoLock() != 0) out.insert(it.Current());
  // The loop ends on 0 whatever the cause; this check keeps a failed read from passing as a short
  // set.
  EXPECT_FALSE(it.Failed());
  return out;
}

// A wide text in UTF-8.
inline std::string Narrow(const kuvcore::String& s) {
  // Each wide character is encoded by itself as one code point. For example U+00E9 adds the two
  // bytes C3 A9, and four bytes are enough for the longest form.
  std::string out;
  for (unsigned i = 0; i < s.Length(); ++i) {
    uint8_t buf[4];
    const unsigned n = kuvcore::utf8::EncodeOne(static_cast<uint32_t>(s.c_str()[i]), buf);
    out.append(reinterpret_cast<const char*>(buf), n);
  }
  return out;
}

// What a graph answers, by type name and oid.
struct Snapshot {
  // Type ids are replaced by names here and in the other members, because two databases with the
  // same content may number their types differently.
  std::map<std::string, std::string> types;              // name -> kind and ends
  std::map<std::string, std::set<uint64_t>> objects;     // type name -> oids
  std::map<uint64_t, std::string> edges;                 // edge -> "type tail head"
  // A key looks like "knows/out/1025": the edge type, which of its links, and the node the set
  // belongs to.
  std::map<std::string, std::set<uint64_t>> sets;        // "type/link/key" -> members (non-empty)
  std::map<std::string, std::string> attributes;         // entry name -> definition
  // An object without a value has no entry, so a value lost in a restore shows up as a key that is
  // not there.
  std::map<std::string, std::string> values;             // "entry/oid" -> value text
  std::map<std::string, std::string> ranks;              // index -> definition; "index/node" -> list
  // The engine's own counts, kept beside the collected objects so that a wrong counter is noticed
  // even when the sets agree.
  uint64_t nodes = 0;
  uint64_t edgeCount = 0;

  // Every member takes part. A member added to the struct must be added here too, or a difference
  // in it goes unnoticed.
  bool operator==(const Snapshot& o) const {
    return types == o.types && objects == o.objects && edges == o.edges && sets == o.sets &&
           attributes == o.attributes && values == o.values && ranks == o.ranks && nodes == o.nodes &&
           edgeCount == o.edgeCount;
  }
};

// Adds one entry for each key whose set has members.
inline void PutSets(Snapshot& s, const std::string& type, const char* what, kuvcore::ELink* link,
                    const std::set<uint64_t>& keys) {
  // A type may have no such link, for instance one made without neighbours; it then adds no
  // entries.
  if (link == nullptr) return;
  for (uint64_t key : keys) {
    std::set<uint64_t> m = BitmapMembers(link->GetBitmapStore(), link->GetBitmap(key, nullptr));
    // Empty sets are left out, so a node with an empty stored set and a node with no stored set
    // compare equal.
    if (!m.empty()) s.sets[type + "/" + what + "/" + std::to_string(key)] = m;
  }
}

// The graph's answers through its operations and stored sets.
inline Snapshot Take(BackupDb& db) {
  using kuvcore::Schema;
  // The steps build on each other: the first pass over the types collects names and nodes, the
  // second describes types and edges, then come attributes with their values, and last the rank
  // indexes. Failures are reported with EXPECT, so the rest of the snapshot is still filled.
  Snapshot s;
  kuvcore::Graph* g = db.g();
  kuvcore::Session* tx = db.s();
  // Type id to name, for this database alone. It turns the ids the graph returns into names before
  // they reach the snapshot.
  std::map<uint64_t, std::string> names;
  kuvcore::CachedCollection<Schema::TypeData>::Iterator it(db.schema()->GetTypes());
  uint64_t id;
  const unsigned char* stored;
  // The objects of all node types together: the keys for the edge type links and for the rank
  // lists.
  std::set<uint64_t> allNodes;
  while (Schema::TypeData* t = it.Next(id, &stored)) {
    kuvcore::String name;
    kuvcore::catalogue::DecodeName(stored, name);
    names[id] = Narrow(name);
    // Read from the type's stored bitmap and not through a graph query, so the snapshot checks the
    // stored set itself.
    s.objects[names[id]] = BitmapMembers(db.ObjectStore(), t->GetObjects());
    if (!t->IsEdge()) allNodes.insert(s.objects[names[id]].begin(), s.objects[names[id]].end());
  }
  // A second pass is needed because an edge type can come before the node types it refers to. The
  // names of restricted ends and the full set of nodes are known only once the first pass is over.
  kuvcore::CachedCollection<Schema::TypeData>::Iterator again(db.schema()->GetTypes());
  while (Schema::TypeData* t = again.Next(id)) {
    const std::string& n = names[id];
    kuvcore::Graph::Type data;
    EXPECT_TRUE(g->GetType(tx, id, &data, nullptr));
    // Builds a text such as "edge directed neighbors person->city"; a flag that is off adds
    // nothing.
    std::string kind = data.node ? "node" : "edge";
    if (data.directed) kind += " directed";
    if (data.neighbors) kind += " neighbors";
    if (data.restricted) kind += " " + names[data.tail] + "->" + names[data.head];
    s.types[n] = kind;
    // Node types have no ends and no links, so they stop after their kind.
    if (!t->IsEdge()) continue;
    for (uint64_t e : s.objects[n]) {
      kuvcore::Graph::Edge ends;
      EXPECT_TRUE(g->GetEdge(tx, e, ends)) << e;
      // For an edge 2050 of type knows from 1025 to 1030 the entry is "knows 1025 1030". Oids can
      // be used directly, since a restore keeps them.
      s.edges[e] = n + " " + std::to_string(ends.tail) + " " + std::to_string(ends.head);
    }
    // All nodes are asked, not just the ends of this type's edges, so a set left behind for a node
    // without such an edge is caught as well.
    PutSets(s, n, "tails", t->GetTails(), allNodes);
    PutSets(s, n, "heads", t->GetHeads(), allNodes);
    PutSets(s, n, "out", t->GetOutNeighbors(), allNodes);
    PutSets(s, n, "in", t->GetInNeighbors(), allNodes);
  }
  // Attributes: their definitions and every value, by entry name and oid.
  kuvcore::CachedCollection<Schema::AttrData>::Iterator attrs(db.schema()->GetAttributes());
  while (attrs.Next(id, &stored) != nullptr) {
    kuvcore::String decoded;
    kuvcore::catalogue::DecodeName(stored, decoded);
    const std::string name = Narrow(decoded);
    kuvcore::Graph::Attribute a;
    EXPECT_TRUE(g->GetAttribute(tx, id, &a, nullptr)) << name;
    // The definition names the owner instead of giving its id, and writes "global" for the global
    // type, which is not looked up in the names. Count and size are part of it, so the attribute's
    // statistics must also survive a restore.
    s.attributes[name] = std::to_string(a.dataType) + " " + std::to_string(a.kind) + " " +
                         (a.owner == kuvcore::GLOBAL_TYPE ? std::string("global") : names[a.owner]) + " " +
                         std::to_string(a.count) + " " + std::to_string(a.size);
    // The objects that can hold a value: for a global attribute the nodes and edges of every type,
    // otherwise the objects of the owner type.
    std::set<uint64_t> holders;
    if (a.owner == kuvcore::GLOBAL_TYPE) {
      for (const auto& o : s.objects) holders.insert(o.second.begin(), o.second.end());
    } else {
      holders = s.objects[names[a.owner]];
    }
    for (uint64_t oid : holders) {
      kuvcore::Value v;
      EXPECT_TRUE(g->GetAttribute(tx, oid, id, v)) << name << " " << oid;
      // A null value is a valid answer, so the read must succeed; it just gets no entry.
      if (v.IsNull()) continue;
      std::string text;
      if (kuvcore::TextStream* stream = v.GetTextStream()) {
        wchar_t buf[256];
        kuvcore::String all;
        while (unsigned n = stream->Read(buf, 256)) {
          buf[n] = 0;
          all.Append(buf);
        }
        delete stream;
        text = Narrow(all);
      } else {
        kuvcore::String t;
        v.ToString(t);
        // The data type number comes first, so an int and a long that print alike still differ in
        // the snapshot.
        text = std::to_string(v.GetType()) + ":" + Narrow(t);
      }
      s.values[name + "/" + std::to_string(oid)] = text;
    }
  }
  // Rank indexes: their definitions and every node's list, through
  // Extract. A session's own indexes are not the graph's.
  std::map<uint64_t, std::string> attrNames;
  // An index gives its attribute as an id, which a restore may change, so the names are collected
  // before the indexes are described.
  kuvcore::CachedCollection<Schema::AttrData>::Iterator named(db.schema()->GetAttributes());
  while (named.Next(id, &stored) != nullptr) {
    kuvcore::String decoded;
    kuvcore::catalogue::DecodeName(stored, decoded);
    attrNames[id] = Narrow(decoded);
  }
  std::vector<uint64_t> indexes;
  g->GetIndexes(tx, indexes);
  // One buffer serves all indexes. It has room for the longest list an index may keep, so no list
  // is cut off by the buffer.
  std::vector<kuvcore::RankScore::RANK_DATA> buf(kuvcore::RankScore::kMaxLength);
  for (uint64_t index : indexes) {
    // The session bit in the id marks an index that belongs to the session and is not expected in
    // a backup; comparing it would make a correct restore look different.
    if ((index & kuvcore::SESSION_ID_BIT) != 0) continue;
    kuvcore::Graph::Index data;
    kuvcore::String decoded;
    EXPECT_TRUE(g->GetIndex(tx, index, &data, &decoded)) << index;
    kuvcore::IndexAutomaticRankEdgeAttribute* r = db.impl()->GetRankIndex(db.impl()->GetIndexData(tx, index));
    EXPECT_NE(r, nullptr) << index;
    // The failure is already recorded above; skipping the index avoids using a null pointer.
    if (r == nullptr) continue;
    const std::string name = Narrow(decoded);
    // The attribute by name, then direction, reverse, neighbours, longest list and count, in that
    // order.
    s.ranks[name] = attrNames[data.attribute] + " " + std::to_string(r->GetDirection()) + " " +
                    std::to_string(r->IsReverse()) + " " + std::to_string(r->HasNeighbors()) + " " +
                    std::to_string(r->GetMaxLength()) + " " + std::to_string(r->Count());
    for (uint64_t node : allNodes) {
      // Extract returns 0 for an empty list, so the count alone cannot tell an empty list from an
      // error. Clearing errno first lets the check after the call tell them apart.
      errno = 0;
      const uint32_t n = r->Extract(tx, node, static_cast<uint32_t>(buf.size()), buf.data());
      EXPECT_EQ(0, errno) << name << " " << node;
      if (n == 0) continue;
      std::string list;
      for (uint32_t i = 0; i < n; ++i) {
        // For an int attribute just the low 32 bits count, so whatever the upper half holds cannot
        // make equal values differ. A stored -4 is therefore printed as 4294967292 on every build.
        const uint64_t v = r->GetDataType() == kuvcore::kIntType ? static_cast<uint32_t>(buf[i].value) : buf[i].value;
        // Entries are joined as "value:oid " in the order Extract gives them, so the order of the
        // ranking is compared too, including that of equal values.
        list += std::to_string(v) + ":" + std::to_string(buf[i].oid) + " ";
      }
      s.ranks[name + "/" + std::to_string(node)] = list;
    }
  }
  s.nodes = g->Nodes(tx);
  s.edgeCount = g->Edges(tx);
  return s;
}

// A short summary for messages: object counts by type, then the sizes of the other parts. Every
// type needs an entry in objects, which Take makes even for a type without objects, because at()
// throws on an unknown key.
inline std::string Describe(const Snapshot& s) {
  std::ostringstream o;
  for (const auto& t : s.types) o << t.first << ": " << t.second << " n=" << s.objects.at(t.first).size() << "\n";
  o << "edges " << s.edges.size() << " sets " << s.sets.size() << " attributes " << s.attributes.size()
    << " values " << s.values.size() << " ranks " << s.ranks.size() << " counts " << s.nodes << "/" << s.edgeCount << "\n";
  return o.str();
}

// ---- python as an outside reader -------------------------------------------------

inline bool HavePython() {
  // The command runs on the first call; later calls in the same process return the stored answer.
  static const bool have = std::system("python3 -c 1 >/dev/null 2>&1") == 0;
  return have;
}

// Runs the script with the arguments; its output, or "failed: " and its
// output when it did not succeed.
inline std::string RunPython(const TempDir& dir, const char* script, const std::string& args) {
  // The name is fixed, so a second run in the same directory replaces the script of the first.
  const std::string file = dir.File("script.py");
  {
    // The inner block closes the file, and so flushes it, before python is started on it.
    std::ofstream f(file);
    f << script;
  }
  // The arguments reach the shell as they are, so the caller must quote whatever the shell would
  // split or expand. Error output is joined to normal output, so a failed assertion in a script
  // shows up in the returned text.
  const std::string cmd = "python3 " + file + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "<no python>";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // The status is zero when the script ended normally with exit code 0; an assertion that fails in
  // python gives another value.
  const int status = pclose(p);
  // Drops the one newline that print adds, so tests can compare with a plain string.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return status == 0 ? out : "failed: " + out;
}


// ---- a seeded graph ------------------------------------------------------------

// splitmix64: the same sequence on every build.
struct BackupRng {
  uint64_t s;
  uint64_t Next() {
    // The state advances by a fixed step and wraps at 2^64. Unsigned 64-bit arithmetic makes that
    // wrap well defined and the same for 32-bit and 64-bit builds.
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1 and uses up one number of the sequence; n must not be 0. Adding, removing or
  // reordering calls changes everything a seed produces afterwards.
  uint64_t Below(uint64_t n) { return Next() % n; }
};

// Makes a value of a 64-bit type. A timestamp needs its own setter, as the value carries its data
// type; any other type given here becomes a long.
inline kuvcore::Value Long(kuvcore::DataType type, int64_t v) {
  kuvcore::Value x;
  if (type == kuvcore::kTimestampType) {
    x.SetTimestampMillis(v);
  } else {
    x.SetLong(v);
  }
  return x;
}

// Writes a text value: a stream bound by the set, then written.
inline bool SetText(BackupDb& db, uint64_t oid, uint64_t attribute, const std::wstring& text) {
  // The stream must be attached to the attribute by SetAttribute before Write has a place to put
  // the text. If the set fails, the && skips the write and the result is false.
  kuvcore::TextStream w(kuvcore::Stream::kRewrite);
  kuvcore::Value v;
  v.SetTextStream(&w);
  return db.g()->SetAttribute(db.s(), oid, attribute, v) &&
         w.Write(text.c_str(), static_cast<unsigned>(text.size()));
}

// Attributes of every data type and kind on the node types, the edge types
// and the global type, with shared and unique strings, texts of one block
// and of several, the extremes of long and timestamp (2^63 - 1 among them),
// values taken away again, and a session attribute (never in a backup).
inline void SetValues(BackupDb& db, BackupRng& rng, const std::vector<uint64_t>& people,
                      const std::vector<uint64_t>& cities, const std::vector<uint64_t>& all,
                      const std::vector<uint64_t>& edges) {
  using kuvcore::Graph;
  using kuvcore::Value;
  Graph* g = db.g();
  kuvcore::Session* s = db.s();
  // The types are looked up by name, so BuildGraph has to make them before it calls this function.
  const uint64_t person = g->FindType(s, L"person");
  const uint64_t city = g->FindType(s, L"city");
  const uint64_t knows = g->FindType(s, L"knows");
  const uint64_t lives = g->FindType(s, L"lives");
  // EXPECT is used because ASSERT returns without a value and cannot stand in a lambda that
  // returns an id. The check after the last attribute stops the function instead.
  auto attr = [&](const wchar_t* name, kuvcore::DataType t, Graph::AttributeKind k, uint64_t owner) {
    const uint64_t id = g->NewAttribute(s, name, t, k, owner);
    EXPECT_NE(0u, id) << Narrow(kuvcore::String(name));
    return id;
  };
  const uint64_t age = attr(L"age", kuvcore::kIntType, Graph::Basic, person);
  const uint64_t name = attr(L"name", kuvcore::kStringType, Graph::Unique, person);
  const uint64_t nick = attr(L"nick", kuvcore::kStringType, Graph::Indexed, person);
  const uint64_t score = attr(L"score", kuvcore::kDoubleType, Graph::Basic, person);
  const uint64_t vip = attr(L"vip", kuvcore::kBoolType, Graph::Indexed, person);
  const uint64_t born = attr(L"born", kuvcore::kTimestampType, Graph::Indexed, person);
  const uint64_t seen = attr(L"seen", kuvcore::kTimestampType, Graph::Basic, person);
  const uint64_t wealth = attr(L"wealth", kuvcore::kLongType, Graph::Unique, person);
  const uint64_t rank = attr(L"rank", kuvcore::kLongType, Graph::Indexed, person);
  const uint64_t pal = attr(L"pal", kuvcore::kOidType, Graph::Basic, person);
  const uint64_t bio = attr(L"bio", kuvcore::kTextType, Graph::Basic, person);
  const uint64_t zip = attr(L"zip", kuvcore::kIntType, Graph::Unique, city);
  // The same name as the person attribute above but with another owner and kind, so a restore has
  // to tell attributes apart by owner as well as by name.
  const uint64_t cname = attr(L"name", kuvcore::kStringType, Graph::Basic, city);
  const uint64_t since = attr(L"since", kuvcore::kLongType, Graph::Indexed, knows);
  const uint64_t weight = attr(L"weight", kuvcore::kDoubleType, Graph::Basic, knows);
  const uint64_t stars = attr(L"stars", kuvcore::kIntType, Graph::Basic, lives);
  const uint64_t tag = attr(L"tag", kuvcore::kStringType, Graph::Indexed, kuvcore::GLOBAL_TYPE);
  const uint64_t flag = attr(L"flag", kuvcore::kIntType, Graph::Basic, kuvcore::GLOBAL_TYPE);
  const uint64_t memo = attr(L"memo", kuvcore::kTextType, Graph::Basic, kuvcore::GLOBAL_TYPE);
  // This overload takes no name and makes the attribute of the session.
  const uint64_t session = g->NewAttribute(s, kuvcore::kIntType, Graph::Indexed, person);
  // Stops here if an attribute could not be made, or if the test had failed before, so that values
  // are not set through an id of 0. The failure is fatal, which is what BuildGraph checks for.
  ASSERT_FALSE(::testing::Test::HasFailure());
  const int64_t kMax = INT64_MAX, kMin = INT64_MIN;
  // Eight entries, matching the draws below 8 and the first eight persons' wealth; change them
  // together.
  const int64_t extremes[] = {kMax, kMin, -1, 0, 1, kMax - 1, kMin + 1, 1234567890123};
  // Six entries, matching the draws below 6. Besides plain text there are non-ASCII letters, an
  // empty string, and quotes, a backslash and a newline, which a JSON document has to escape.
  const wchar_t* shared[] = {L"ann", L"bob", L"\u00e9t\u00e9", L"", L"a \"quoted\" \\ text\n", L"\u4e2d\u6587"};
  auto set = [&](uint64_t oid, uint64_t a, Value v) {
    EXPECT_TRUE(g->SetAttribute(s, oid, a, v)) << oid << " " << a << " " << errno;
  };
  // Position of the person, counted from 1. Persons 1 to 8 take extremes[0] to extremes[7] as
  // their wealth; the ninth, with oid 1033 for example, gets 3099.
  size_t i = 0;
  for (uint64_t p : people) {
    ++i;
    Value v;
    // Three persons in four get an age from -50 to 149. The comma expression fills v and then
    // passes a copy of it, so the same v can be used again for the next type.
    if (rng.Below(4) != 0) set(p, age, (v.SetInt(static_cast<int32_t>(rng.Below(200)) - 50), v));
    // The attribute is unique, so the oid goes into the text to keep two persons from having the
    // same name.
    if (rng.Below(3) != 0) set(p, name, (v.SetString((L"person " + std::to_wstring(p)).c_str()), v));
    if (rng.Below(3) != 0) set(p, nick, (v.SetString(shared[rng.Below(6)]), v));
    // Dividing by 7 gives fractions that mostly have no short decimal form, so a double written
    // with too few digits would not come back equal. The range is -50 to about 92.7.
    if (rng.Below(2) != 0) set(p, score, (v.SetDouble(static_cast<double>(rng.Below(1000)) / 7.0 - 50), v));
    if (rng.Below(2) != 0) set(p, vip, (v.SetBool(rng.Below(2) == 0), v));
    if (rng.Below(2) != 0) set(p, born, Long(kuvcore::kTimestampType, extremes[rng.Below(8)]));
    if (rng.Below(2) != 0) set(p, seen, Long(kuvcore::kTimestampType, extremes[rng.Below(8)]));
    // Unique: the extremes once each, then values of the oid.
    set(p, wealth, Long(kuvcore::kLongType, i <= 8 ? extremes[i - 1] : static_cast<int64_t>(p) * 3));
    if (rng.Below(2) != 0) set(p, rank, Long(kuvcore::kLongType, extremes[rng.Below(8)]));
    if (rng.Below(3) == 0) set(p, pal, (v.SetOid(all[rng.Below(all.size())]), v));
    if (rng.Below(4) == 0) {
      // Texts from empty to several blocks of 248 bytes.
      std::wstring text;
      // One text in five has 700 to 1599 characters, the others 0 to 39, so an empty text occurs
      // as well.
      const size_t n = rng.Below(5) == 0 ? 700 + rng.Below(900) : rng.Below(40);
      // Every 37th character, starting at index 5, takes two bytes in UTF-8, so characters and
      // bytes do not match: 700 characters contain 19 of them and make 719 bytes.
      for (size_t c = 0; c < n; ++c) text += c % 37 == 5 ? L'\u00fc' : static_cast<wchar_t>(L'a' + c % 26);
      EXPECT_TRUE(SetText(db, p, bio, text));
    }
    if (rng.Below(5) == 0) set(p, session, (v.SetInt(7), v));
  }
  // Zip is unique, so it is derived from the oid: city 1025 gets -3975. Small oids thus also give
  // negative ints.
  for (uint64_t c : cities) {
    Value v;
    set(c, zip, (v.SetInt(static_cast<int32_t>(c) - 5000), v));
    if (rng.Below(2) != 0) set(c, cname, (v.SetString(shared[rng.Below(6)]), v));
  }
  for (uint64_t e : edges) {
    Value v;
    // The list mixes all edge types, and since, weight and stars belong to one type each. Edges of
    // the remaining types can get just the global tag.
    const uint64_t type = g->GetObjectType(s, e);
    if (type == knows && rng.Below(3) != 0) set(e, since, Long(kuvcore::kLongType, extremes[rng.Below(8)]));
    if (type == knows && rng.Below(2) != 0) set(e, weight, (v.SetDouble(static_cast<double>(rng.Below(100))), v));
    // Negative ints and ties among the ranked values.
    if (type == lives && rng.Below(4) != 0) set(e, stars, (v.SetInt(static_cast<int32_t>(rng.Below(9)) - 4), v));
    if (rng.Below(10) == 0) set(e, tag, (v.SetString(shared[rng.Below(6)]), v));
  }
  for (uint64_t o : all) {
    Value v;
    // The global attributes are set on nodes of several types, and tag also on edges above, so one
    // attribute has holders of many types.
    if (rng.Below(6) == 0) set(o, tag, (v.SetString(shared[rng.Below(6)]), v));
    if (rng.Below(6) == 0) set(o, flag, (v.SetInt(static_cast<int32_t>(rng.Below(3))), v));
    if (rng.Below(40) == 0) {
      EXPECT_TRUE(SetText(db, o, memo, L"memo of " + std::to_wstring(o)));
    }
  }
  // Some values taken away again.
  for (size_t k = 0; k < people.size() / 10; ++k) {
    // The same person may be drawn twice; setting null where there is no value must then succeed
    // too.
    const uint64_t p = people[rng.Below(people.size())];
    // Setting a null value takes the value away. The list covers basic, indexed and unique
    // attributes, so removal is tried for each kind.
    for (uint64_t a : {age, name, nick, born, rank, pal}) set(p, a, Value());
  }
}

// Rank indexes of each data type, both directions, reversed or not, with
// and without neighbours, lists of 1 to 50 entries; values changed and
// taken away after the first ranking, and the drops that follow, go
// through their upkeep. A temporary index over a session attribute stays
// out of every backup.
inline void AddRankIndexes(BackupDb& db, BackupRng& rng, const std::vector<uint64_t>& edges) {
  using kuvcore::Graph;
  using kuvcore::Value;
  kuvcore::Graph* g = db.g();
  kuvcore::Session* s = db.s();
  const uint64_t knows = g->FindType(s, L"knows");
  uint64_t since = 0, weight = 0, stars = 0;
  // The attributes come from SetValues, which must run first. Their values are then already there
  // when the indexes are made, so the first ranking has something to rank.
  ASSERT_TRUE(g->FindAttribute(s, knows, L"since", since));
  ASSERT_TRUE(g->FindAttribute(s, knows, L"weight", weight));
  ASSERT_TRUE(g->FindAttribute(s, g->FindType(s, L"lives"), L"stars", stars));
  const struct {
    const wchar_t* name;
    uint64_t attribute;
    int direction;
    bool reverse, neighbors;
    uint32_t maxLength;
  } kIndexes[] = {
      {L"since out", since, Graph::Outgoing, false, false, 3},
      {L"weight in", weight, Graph::Ingoing, true, true, 2},
      {L"weight best", weight, Graph::Outgoing, false, true, 1},
      {L"stars \u00e9", stars, Graph::Outgoing, true, false, 50},
      {L"stars in", stars, Graph::Ingoing, false, true, 5},
  };
  // Two indexes share weight and two share stars, so a change of one value has to reach more than
  // one index.
  for (const auto& x : kIndexes) {
    ASSERT_NE(0u, g->NewIndexAutomaticRankEdgeAttribute(s, x.name, false, x.attribute, x.direction, x.reverse,
                                                         x.neighbors, x.maxLength, nullptr))
        << Narrow(kuvcore::String(x.name)) << " " << errno;
  }
  // Another attribute of the session, made without a name, this time on an edge type so that it
  // can be ranked.
  const uint64_t mine = g->NewAttribute(s, kuvcore::kLongType, Graph::Basic, knows);
  ASSERT_NE(0u, mine);
  ASSERT_NE(0u, g->NewIndexAutomaticRankEdgeAttribute(s, L"session rank", true, mine, Graph::Outgoing, false, false,
                                                       4, nullptr));
  for (uint64_t e : edges) {
    const uint64_t type = g->GetObjectType(s, e);
    Value v;
    if (type == knows && rng.Below(3) == 0) {
      v.SetLong(static_cast<int64_t>(rng.Below(50)));
      EXPECT_TRUE(g->SetAttribute(s, e, mine, v));
      // Back to null, so that the long set for the session attribute is not carried into the
      // weight step below.
      v.SetNull();
    }
    if (type == knows && rng.Below(8) == 0) {
      // Half of these edges get a new weight from -0.5 to 98.5, the others keep v null and lose
      // theirs. SetValues gave whole numbers, so a new weight always differs from the old one.
      if (rng.Below(2) != 0) v.SetDouble(static_cast<double>(rng.Below(100)) - 0.5);
      EXPECT_TRUE(g->SetAttribute(s, e, weight, v)) << e;
    }
  }
}

// A graph of every kind of type: an edge type made before the node types
// (so a restore renumbers), directed and undirected types with and
// without neighbours, a restricted one, a name beyond ASCII, a removed
// node type and a removed edge type, dropped nodes and edges, objects of
// several types interleaved over many blocks.
inline void BuildGraph(BackupDb& db, uint64_t seed, int nodes, int edges) {
  kuvcore::Graph* g = db.g();
  kuvcore::Session* s = db.s();
  // Everything random below comes from this one generator, which is passed on by reference, so a
  // seed with the same counts gives the same graph.
  BackupRng rng{seed};
  struct EdgeKind {
    uint64_t id;
    bool restricted;
  };
  std::vector<EdgeKind> edgeTypes;
  edgeTypes.push_back({g->NewEdgeType(s, L"knows", true, true), false});
  const uint64_t person = g->NewNodeType(s, L"person");
  const uint64_t city = g->NewNodeType(s, L"city");
  const uint64_t gone = g->NewNodeType(s, L"gone");
  const uint64_t cafe = g->NewNodeType(s, L"caf\u00e9 \"\u4e2d\"");
  edgeTypes.push_back({g->NewEdgeType(s, L"near", false, true), false});
  edgeTypes.push_back({g->NewEdgeType(s, L"likes", true, false), false});
  edgeTypes.push_back({g->NewEdgeType(s, L"links", false, false), false});
  edgeTypes.push_back({g->NewRestrictedEdgeType(s, L"lives", person, city, true), true});
  const uint64_t old = g->NewEdgeType(s, L"old", true, false);
  // The type takes part in the draws like the others, so it normally has edges, with tags on some,
  // when it is removed at the end.
  edgeTypes.push_back({old, false});
  // Four entries, matching the draw below 4.
  const uint64_t nodeTypes[] = {person, city, cafe, gone};
  std::vector<uint64_t> all, people, cities;
  for (int i = 0; i < nodes; ++i) {
    const uint64_t type = nodeTypes[rng.Below(4)];
    const uint64_t oid = g->NewNode(s, type);
    ASSERT_NE(0u, oid);
    // Nodes of the type to be removed stay out of the list, so they get no edges, no values and no
    // references from pal.
    if (type != gone) all.push_back(oid);
    if (type == person) people.push_back(oid);
    if (type == city) cities.push_back(oid);
  }
  // The restricted type needs a person and a city, and Below(0) would divide by zero. A very small
  // node count can end here.
  ASSERT_FALSE(people.empty() || cities.empty());
  std::vector<uint64_t> made;
  for (int i = 0; i < edges; ++i) {
    const EdgeKind& k = edgeTypes[rng.Below(edgeTypes.size())];
    // Tail and head are drawn in separate statements, as the order in which arguments of one call
    // are evaluated is not fixed and would let builds produce different graphs. Restricted edges
    // run from a person to a city.
    const uint64_t tail = k.restricted ? people[rng.Below(people.size())] : all[rng.Below(all.size())];
    // Loops and parallel edges now and then.
    const uint64_t head = k.restricted ? cities[rng.Below(cities.size())]
                          : rng.Below(20) == 0 ? tail
                                               : all[rng.Below(all.size())];
    const uint64_t e = g->NewEdge(s, tail, head, k.id);
    ASSERT_NE(0u, e);
    made.push_back(e);
  }
  SetValues(db, rng, people, cities, all, made);
  // A fatal failure returns just from the function it happens in, so it has to be asked for here
  // before going on.
  if (::testing::Test::HasFatalFailure()) return;
  AddRankIndexes(db, rng, made);
  if (::testing::Test::HasFatalFailure()) return;
  // The same edge may be drawn again after it was dropped, so the result is not checked: with 200
  // edges there are 20 draws and at most 20 edges dropped this way. The drops come after the
  // indexes exist, so the rank lists have to follow.
  for (int i = 0; i < edges / 10; ++i) g->Drop(s, made[rng.Below(made.size())]);
  for (int i = 0; i < nodes / 20; ++i) g->Drop(s, all[rng.Below(all.size())]);
  // Both types are removed last, while they may still have objects, so the removal has to deal
  // with those as well.
  ASSERT_TRUE(g->RemoveType(s, gone));
  ASSERT_TRUE(g->RemoveType(s, old));
}

// Reads backup documents with python's json module, every member kept in
// order (repeats too). "check doc alias" tests the document's form and
// prints each type's object count; "compare a b" maps the type, attribute
// and string ids of a to those of b by name and text, and tells whether
// the documents are then equal.
const char* const kDocumentReader = R"PY(
import gzip, json, sys
def load(p):
    return json.loads(gzip.open(p).read().decode('utf-8'), object_pairs_hook=lambda p: p)
def names(m): return [n for n, _ in m]
def get(m, k, d=None):
    for n, v in m:
        if n == k: return v
    return d
def hexnum(s):
    assert isinstance(s, str) and s == s.upper() and all(c in '0123456789ABCDEF' for c in s), s
    return int(s, 16) if s else 0
def pairs(e):
    a, b = e.split(':')
    return (a, b)
def members(arr):
    if len(arr) == 1 and ':' not in arr[0]:
        hexnum(arr[0]); return 1
    n, prev = 0, -1
    for e in arr:
        a, b = pairs(e)
        base = prev + 1 if a == '+' else hexnum(a)
        assert base > prev, arr
        bits = 0xFFFFFFFF if b == '*' else hexnum(b)
        assert bits != 0, arr
        n += bin(bits).count('1'); prev = base
    return n
def check(path, alias):
    doc = load(path)
    assert names(doc) == ['kuv'], names(doc)
    kuv = doc[0][1]
    assert names(kuv) == ['version', 'dbheader', 'schema'], names(kuv)
    v = get(kuv, 'version')
    assert v == 1 and type(v) is int, v
    assert get(kuv, 'dbheader') == [('name', alias)], get(kuv, 'dbheader')
    schema = get(kuv, 'schema')
    order = ['nodes', 'edges', 'attributes', 'indexes', 'oidgen']
    got = names(schema)
    assert got[-1] == 'oidgen' and got == [n for n in order if n in got], got
    out = []
    for sect in ('nodes', 'edges'):
        for name, t in get(schema, sect, []):
            want = ['id', 'objects', 'cluster']
            if sect == 'edges':
                want += ['directed'] + (['restricted'] if 'restricted' in names(t) else [])
                want += ['edges', 'tails', 'heads'] + (['neighbors'] if 'neighbors' in names(t) else [])
                nb = get(t, 'neighbors')
                if nb is not None:
                    assert names(nb) == (['out', 'in'] if get(t, 'directed') else ['out']), names(nb)
            assert names(t) == want, (name, names(t))
            assert len(get(t, 'cluster')) == 1
            out.append('%s=%d' % (name, members(get(t, 'objects'))))
    for name, a in get(schema, 'attributes', []):
        assert names(a)[:3] == ['id', 'type', 'datatype'] and names(a)[3:] in (['link'], ['map']), names(a)
        assert (names(a)[3] == 'map') == (get(a, 'datatype') == 'text')
    ranks = 0
    for name, x in get(schema, 'indexes', []):
        assert names(x) == ['type', 'owner', 'direction', 'reverse', 'neighbors', 'maxlength', 'ranks'], names(x)
        assert get(x, 'type') == 'AutomaticRankEdgeAttribute'
        for node, arr in get(x, 'ranks'):
            hexnum(node)
            assert type(arr[0]) is int and len(arr) == 2 * arr[0] + 1 and arr[0] <= get(x, 'maxlength'), arr
            for e in arr[1:]: hexnum(e)
            ranks += 1
    assert all(type(c) is int for c in get(get(schema, 'oidgen'), 'clusters'))
    print(' '.join(out) + ' ranks=%d' % ranks)
def fmtpair(a, b):
    A = '' if a == 0 else '%X' % a
    B = '' if b == 0 else '%X' % b
    return A + ':' + B
def ids(schema):
    t = {}
    for sect in ('nodes', 'edges'):
        for name, v in get(schema, sect, []): t[name] = get(v, 'id')
    a = {name: get(v, 'id') for name, v in get(schema, 'attributes', [])}
    return t, a
def strings_of(schema):
    out = {}
    for name, v in get(schema, 'attributes', []):
        link = get(v, 'link')
        if link is not None and get(link, 'strings') is not None:
            out[name] = {hexnum(k): t for k, t in get(link, 'strings')}
    return out
def sub(m, k, f):
    return [(n, f(v) if n == k else v) for n, v in m]
def normal(schema, tmap, amap, smaps):
    out = []
    for sect, body in schema:
        if sect in ('nodes', 'edges'):
            ts = []
            for name, t in body:
                t = sub(t, 'id', lambda v: tmap[v])
                t = sub(t, 'restricted', lambda r: [fmtpair(*[tmap[hexnum(x)] for x in pairs(r[0])])])
                for link in ('tails', 'heads'):
                    t = sub(t, link, lambda l: [(k, v) for k, v in l if v])
                t = sub(t, 'neighbors', lambda nb: [(k, [(n, v) for n, v in l if v]) for k, l in nb])
                ts.append((name, t))
            body = ts
        elif sect == 'attributes':
            ats = []
            for name, a in body:
                a = sub(a, 'id', lambda v: amap[v])
                a = sub(a, 'type', lambda v: v if v == 1 else tmap[v])
                sm = smaps.get(name)
                def relink(link):
                    res = []
                    for n, v in link:
                        if n == 'strings' and sm is not None:
                            v = [('%X' % sm[hexnum(k)], t) for k, t in v]
                        elif n == 'values' and sm is not None:
                            v = [('%X' % sm[hexnum(k)], x) for k, x in v]
                        elif n == 'oids':
                            v = [(g, [e if e.startswith(':') or sm is None else '%X' % sm[hexnum(e)] for e in es])
                                 for g, es in v if es != [':40']]
                        res.append((n, v))
                    return res
                a = sub(a, 'link', relink)
                ats.append((name, a))
            body = ats
        elif sect == 'indexes':
            body = [(name, sub(x, 'owner', lambda v: amap[v])) for name, x in body]
        elif sect == 'oidgen':
            body = [('clusters', [tmap.get(c, 0) if c else 0 for c in get(body, 'clusters')])]
        out.append((sect, body))
    return out
def compare(p1, p2):
    s1 = get(get(load(p1), 'kuv'), 'schema')
    s2 = get(get(load(p2), 'kuv'), 'schema')
    t1, a1 = ids(s1)
    t2, a2 = ids(s2)
    assert sorted(t1) == sorted(t2) and sorted(a1) == sorted(a2)
    tmap = {t1[n]: t2[n] for n in t1}
    amap = {a1[n]: a2[n] for n in a1}
    st1, st2 = strings_of(s1), strings_of(s2)
    smaps = {}
    for name, m in st1.items():
        back = {t: k for k, t in st2[name].items()}
        smaps[name] = {k: back[t] for k, t in m.items()}
    n1 = normal(s1, tmap, amap, smaps)
    n2 = normal(s2, {v: v for v in tmap.values()}, {v: v for v in amap.values()},
                {n: {k: k for k in m} for n, m in st2.items()})
    if n1 != n2:
        for (k1, b1), (k2, b2) in zip(n1, n2):
            if b1 != b2:
                for x, y in zip(b1, b2):
                    if x != y:
                        print('differ in', k1, json.dumps(x)[:300], json.dumps(y)[:300])
                        sys.exit(1)
        print('differ', names(n1), names(n2)); sys.exit(1)
    print('equal types=%d attributes=%d' % (len(tmap), len(amap)))
if sys.argv[1] == 'check':
    check(sys.argv[2], sys.argv[3])
else:
    compare(sys.argv[2], sys.argv[3])
)PY";

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_GRAPH_BACKUP_ENV_H_
