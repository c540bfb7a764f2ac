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
#include "core/graph/db_graph_impl.h"
#include "core/graph/graph.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv.h"
#include "core/graph/schema_persistent.h"
#include "core/graph/session.h"
#include "core/index/bitmap.h"
#include "core/storage/db_header.h"
#include "core/structures/elink.h"
#include "core/structures/oid_generator.h"
#include "graph/graph_env.h"

namespace kuvtest {

// One database, created, opened or restored, with its sessions.
class BackupDb {
 public:
  explicit BackupDb(uint32_t frames = 4) : kuv_(SmallConfig(frames)) {}
  ~BackupDb() { Close(); }

  bool Create(const std::string& path, const wchar_t* alias = L"graph") {
    return Start(kuv_.Create(Wide(path), alias));
  }
  bool Open(const std::string& path, bool readOnly = false) { return Start(kuv_.Open(Wide(path), readOnly)); }
  // KUV::Restore; false (errno kept) when it gave null.
  bool Restore(const std::string& path, const std::string& backup) {
    return Start(kuv_.Restore(Wide(path), Wide(backup)));
  }
  void Close() {
    sessions_.clear();
    delete db_;
    db_ = nullptr;
  }
  kuvcore::Session* NewSession() {
    kuvcore::Session* s = db_->NewSession();
    if (s != nullptr) sessions_.emplace_back(s);
    return s;
  }
  void DropSessions() { sessions_.clear(); }

  // Backup through the first session; errno kept.
  bool Backup(const std::string& path) { return db_->Backup(s(), Wide(path)); }

  kuvcore::KUV& kuv() { return kuv_; }
  kuvcore::Session* s() const { return sessions_.front().get(); }
  kuvcore::GraphPool* db() const { return db_; }
  kuvcore::Graph* g() const { return db_->GetGraph(); }
  kuvcore::DbGraphImpl* impl() const { return db_->GetGraphImpl(); }
  kuvcore::SchemaPersistent* schema() const { return impl()->GetSchema(); }
  kuvcore::Bitmap* ObjectStore() const { return schema()->GetOidGenerator()->GetObjectStore(); }

 private:
  bool Start(kuvcore::GraphPool* db) {
    const int code = errno;
    db_ = db;
    if (db_ == nullptr) {
      errno = code;
      return false;
    }
    return NewSession() != nullptr;
  }

  kuvcore::KUV kuv_;
  kuvcore::GraphPool* db_ = nullptr;
  std::vector<std::unique_ptr<kuvcore::Session>> sessions_;
};

// The members of a bitmap of a store.
inline std::set<uint64_t> BitmapMembers(kuvcore::Bitmap* store, uint64_t id) {
  std::set<uint64_t> out;
  if (id == kuvcore::Bitmap::kNone) return out;
  kuvcore::Bitmap::Iterator it(store, id);
  while (it.NextBit_NoLock() != 0) out.insert(it.Current());
  EXPECT_FALSE(it.Failed());
  return out;
}

inline std::string Narrow(const kuvcore::String& s) {
  std::string out;
  for (unsigned i = 0; i < s.Length(); ++i) {
    const uint32_t c = static_cast<uint32_t>(s.c_str()[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%X}", c);
      out += buf;
    }
  }
  return out;
}

// What a graph answers, by type name and oid.
struct Snapshot {
  std::map<std::string, std::string> types;              // name -> kind and ends
  std::map<std::string, std::set<uint64_t>> objects;     // type name -> oids
  std::map<uint64_t, std::string> edges;                 // edge -> "type tail head"
  std::map<std::string, std::set<uint64_t>> sets;        // "type/link/key" -> members (non-empty)
  std::map<std::string, std::string> attributes;         // entry name -> definition
  std::map<std::string, std::string> values;             // "entry/oid" -> value text
  uint64_t nodes = 0;
  uint64_t edgeCount = 0;

  bool operator==(const Snapshot& o) const {
    return types == o.types && objects == o.objects && edges == o.edges && sets == o.sets &&
           attributes == o.attributes && values == o.values && nodes == o.nodes && edgeCount == o.edgeCount;
  }
};

inline void PutSets(Snapshot& s, const std::string& type, const char* what, kuvcore::ELink* link,
                    const std::set<uint64_t>& keys) {
  if (link == nullptr) return;
  for (uint64_t key : keys) {
    std::set<uint64_t> m = BitmapMembers(link->GetBitmapStore(), link->GetBitmap(key, nullptr));
    if (!m.empty()) s.sets[type + "/" + what + "/" + std::to_string(key)] = m;
  }
}

// The graph's answers through its operations and stored sets.
inline Snapshot Take(BackupDb& db) {
  using kuvcore::Schema;
  Snapshot s;
  kuvcore::Graph* g = db.g();
  kuvcore::Session* tx = db.s();
  std::map<uint64_t, std::string> names;
  kuvcore::CachedCollection<Schema::TypeData>::Iterator it(db.schema()->GetTypes());
  uint64_t id;
  const unsigned char* stored;
  std::set<uint64_t> allNodes;
  while (Schema::TypeData* t = it.Next(id, &stored)) {
    kuvcore::String name;
    kuvcore::catalogue::DecodeName(stored, name);
    names[id] = Narrow(name);
    s.objects[names[id]] = BitmapMembers(db.ObjectStore(), t->GetObjects());
    if (!t->IsEdge()) allNodes.insert(s.objects[names[id]].begin(), s.objects[names[id]].end());
  }
  kuvcore::CachedCollection<Schema::TypeData>::Iterator again(db.schema()->GetTypes());
  while (Schema::TypeData* t = again.Next(id)) {
    const std::string& n = names[id];
    kuvcore::Graph::Type data;
    EXPECT_TRUE(g->GetType(tx, id, &data, nullptr));
    std::string kind = data.node ? "node" : "edge";
    if (data.directed) kind += " directed";
    if (data.neighbors) kind += " neighbors";
    if (data.restricted) kind += " " + names[data.tail] + "->" + names[data.head];
    s.types[n] = kind;
    if (!t->IsEdge()) continue;
    for (uint64_t e : s.objects[n]) {
      kuvcore::Graph::Edge ends;
      EXPECT_TRUE(g->GetEdge(tx, e, ends)) << e;
      s.edges[e] = n + " " + std::to_string(ends.tail) + " " + std::to_string(ends.head);
    }
    PutSets(s, n, "tails", t->GetTails(), allNodes);
    PutSets(s, n, "heads", t->GetHeads(), allNodes);
    PutSets(s, n, "out", t->GetOutNeighbors(), allNodes);
    PutSets(s, n, "in", t->GetInNeighbors(), allNodes);
  }
  s.nodes = g->Nodes(tx);
  s.edgeCount = g->Edges(tx);
  return s;
}

inline std::string Describe(const Snapshot& s) {
  std::ostringstream o;
  for (const auto& t : s.types) o << t.first << ": " << t.second << " n=" << s.objects.at(t.first).size() << "\n";
  o << "edges " << s.edges.size() << " sets " << s.sets.size() << " attributes " << s.attributes.size()
    << " values " << s.values.size() << " counts " << s.nodes << "/" << s.edgeCount << "\n";
  return o.str();
}

// ---- python as an outside reader -------------------------------------------------

inline bool HavePython() {
  static const bool have = std::system("python3 -c 1 >/dev/null 2>&1") == 0;
  return have;
}

// Runs the script with the arguments; its output, or "failed: " and its
// output when it did not succeed.
inline std::string RunPython(const TempDir& dir, const char* script, const std::string& args) {
  const std::string file = dir.File("script.py");
  {
    std::ofstream f(file);
    f << script;
  }
  const std::string cmd = "python3 " + file + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "<no python>";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = pclose(p);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return status == 0 ? out : "failed: " + out;
}

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_GRAPH_BACKUP_ENV_H_
