// The graph workload shared by every system of the graph benchmark: a
// seeded R-MAT graph of attributed nodes and edges, its CSV files, the
// query parameters of each operation and the answers they must give.
//
// The graph: nodes with a unique long id (a bijective scramble of the node
// index, below 2^52 so that every client language holds it exactly), a
// name of two or three words of a fixed vocabulary, an age in 0..99; the
// R-MAT edges of rmat.h for the same seed (the creation benchmark's edges)
// with a weight in 0..99.999 (three decimals, so that every parser reads the
// same double). Files: nodes.csv (id,name,age), edges.csv (src,dst,weight),
// and in queries/ one file per operation plus expected.txt, the total
// answer of each operation computed here from the graph itself.
//
// Every answer is a count of distinct result members: a neighbour query
// counts distinct nodes, a select the nodes it returns. Per query answers
// are summed over the query list; every system reports the same sums.
#ifndef KUVCORE_BENCH_GRAPH_WORKLOAD_H_
#define KUVCORE_BENCH_GRAPH_WORKLOAD_H_

#include <algorithm>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench/rmat.h"

namespace kuvbench {

// The operations, in report order; the names are the result files' keys.
enum class Op { Hop1Out, Hop1Any, Hop2Out, NameEq, AgeRange, AgeCount, NameSubstr };
constexpr int kOps = 7;
inline const char* OpName(Op op) {
  static const char* const names[kOps] = {"hop1_out", "hop1_any", "hop2_out", "name_eq",
                                          "age_range", "age_count", "name_substr"};
  return names[static_cast<int>(op)];
}

inline const std::vector<std::string>& Vocabulary() {
  static const std::vector<std::string> words = {
      "amber", "birch",  "cedar",  "delta",   "ember",  "fjord",   "granite", "harbor",
      "iris",  "juniper", "kestrel", "lumen", "maple",  "nectar",  "onyx",    "pebble",
      "quartz", "raven", "sable",  "thistle", "umber",  "violet",  "willow",  "xenon",
      "yarrow", "zephyr", "alder", "bramble", "coral",  "dune",    "echo",    "fern"};
  return words;
}

constexpr int32_t kAges = 100;

inline int64_t NodeId(uint64_t index) {
  // Odd multiplier modulo 2^52: distinct for every index below 2^52, never 0.
  return static_cast<int64_t>(((index + 1) * 0x9E3779B97F4A7C15ull) & ((uint64_t{1} << 52) - 1));
}

struct WorkloadGraph {
  std::vector<int64_t> ids;
  std::vector<std::string> names;
  std::vector<int32_t> ages;
  std::vector<std::pair<uint64_t, uint64_t>> ends;  // node indexes (tail, head)
  std::vector<uint32_t> weights;                     // thousandths
  uint64_t Nodes() const { return ids.size(); }
  uint64_t Edges() const { return ends.size(); }
};

// Query parameters, as node indexes, names, age bounds and patterns.
struct WorkloadQueries {
  std::vector<uint64_t> hop1;  // 1-hop, both forms
  std::vector<uint64_t> hop2;
  std::vector<std::string> names;
  std::vector<std::pair<int32_t, int32_t>> ranges;  // both bounds included
  std::vector<std::string> patterns;
};

inline WorkloadGraph GenerateGraph(uint64_t nodes, uint64_t edges, uint64_t seed) {
  WorkloadGraph g;
  g.ends = Rmat(nodes, seed).Edges(edges);
  Rmat draw(nodes, seed ^ 0xA77B1B07Eull);
  const auto& words = Vocabulary();
  g.ids.resize(nodes);
  g.names.resize(nodes);
  g.ages.resize(nodes);
  for (uint64_t i = 0; i < nodes; ++i) {
    g.ids[i] = NodeId(i);
    const uint64_t r = draw.NextRandom();
    const unsigned count = 2 + (r & 1);
    std::string name;
    for (unsigned w = 0; w < count; ++w) {
      if (w) name += ' ';
      name += words[(r >> (8 + 8 * w)) % words.size()];
    }
    g.names[i] = std::move(name);
    g.ages[i] = static_cast<int32_t>((r >> 40) % kAges);
  }
  g.weights.resize(edges);
  for (uint64_t i = 0; i < edges; ++i) g.weights[i] = static_cast<uint32_t>(draw.NextRandom() % 100000);
  return g;
}

inline WorkloadQueries GenerateQueries(const WorkloadGraph& g, uint64_t seed) {
  WorkloadQueries q;
  Rmat draw(g.Nodes(), seed ^ 0x9E7105ull);
  for (int i = 0; i < 1000; ++i) q.hop1.push_back(draw.NextRandom() % g.Nodes());
  for (int i = 0; i < 100; ++i) q.hop2.push_back(draw.NextRandom() % g.Nodes());
  for (int i = 0; i < 100; ++i) q.names.push_back(g.names[draw.NextRandom() % g.Nodes()]);
  for (int i = 0; i < 20; ++i) {
    const int32_t lo = static_cast<int32_t>(draw.NextRandom() % (kAges - 9));
    q.ranges.push_back({lo, lo + 9});
  }
  const auto& words = Vocabulary();
  for (int i = 0; i < 10; ++i) {
    const std::string& w = words[draw.NextRandom() % words.size()];
    q.patterns.push_back(w.substr(draw.NextRandom() % (w.size() - 2), 3));
  }
  return q;
}

// ---- the answers ------------------------------------------------------------

// Each query's answer, per operation, computed from the graph alone.
struct WorkloadAnswers {
  std::vector<uint64_t> per[kOps];
  uint64_t Total(Op op) const {
    uint64_t t = 0;
    for (uint64_t a : per[static_cast<int>(op)]) t += a;
    return t;
  }
};

inline WorkloadAnswers ComputeAnswers(const WorkloadGraph& g, const WorkloadQueries& q) {
  const uint64_t n = g.Nodes();
  std::vector<std::vector<uint64_t>> out(n), in(n);
  for (const auto& e : g.ends) {
    out[e.first].push_back(e.second);
    in[e.second].push_back(e.first);
  }
  auto distinct = [](std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return static_cast<uint64_t>(std::unique(v.begin(), v.end()) - v.begin());
  };
  WorkloadAnswers a;
  auto put = [&a](Op op, uint64_t v) { a.per[static_cast<int>(op)].push_back(v); };
  for (uint64_t node : q.hop1) {
    put(Op::Hop1Out, distinct(out[node]));
    std::vector<uint64_t> both = out[node];
    both.insert(both.end(), in[node].begin(), in[node].end());
    put(Op::Hop1Any, distinct(std::move(both)));
  }
  for (uint64_t node : q.hop2) {
    std::vector<uint64_t> first = out[node], second;
    std::sort(first.begin(), first.end());
    first.erase(std::unique(first.begin(), first.end()), first.end());
    for (uint64_t m : first) second.insert(second.end(), out[m].begin(), out[m].end());
    put(Op::Hop2Out, distinct(std::move(second)));
  }
  for (const std::string& name : q.names) {
    put(Op::NameEq, static_cast<uint64_t>(std::count(g.names.begin(), g.names.end(), name)));
  }
  for (const auto& r : q.ranges) {
    const auto inRange = [&r](int32_t age) { return age >= r.first && age <= r.second; };
    const uint64_t c = static_cast<uint64_t>(std::count_if(g.ages.begin(), g.ages.end(), inRange));
    put(Op::AgeRange, c);
    put(Op::AgeCount, c);
  }
  for (const std::string& p : q.patterns) {
    uint64_t c = 0;
    for (const std::string& name : g.names) c += name.find(p) != std::string::npos;
    put(Op::NameSubstr, c);
  }
  return a;
}

// ---- files ------------------------------------------------------------------

// A directory that exists afterwards, or false (message on stderr).
inline bool MakeDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return true;
  std::fprintf(stderr, "cannot make %s: %s\n", dir.c_str(), std::strerror(errno));
  return false;
}

namespace detail {

// A FILE that reports the first write failure at Close.
class Out {
 public:
  explicit Out(const std::string& path) : f_(std::fopen(path.c_str(), "w")), path_(path) {
    if (f_ == nullptr) std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
  }
  ~Out() { Close(); }
  std::FILE* f() const { return f_; }
  bool Close() {
    if (f_ == nullptr) return false;
    const bool ok = !std::ferror(f_) && std::fclose(f_) == 0;
    f_ = nullptr;
    if (!ok) std::fprintf(stderr, "write of %s failed\n", path_.c_str());
    return ok;
  }

 private:
  std::FILE* f_;
  std::string path_;
};

}  // namespace detail

inline bool WriteCsv(const WorkloadGraph& g, const std::string& dir) {
  detail::Out nodes(dir + "/nodes.csv"), edges(dir + "/edges.csv");
  if (nodes.f() == nullptr || edges.f() == nullptr) return false;
  std::fputs("id,name,age\n", nodes.f());
  for (uint64_t i = 0; i < g.Nodes(); ++i) {
    std::fprintf(nodes.f(), "%" PRId64 ",%s,%" PRId32 "\n", g.ids[i], g.names[i].c_str(), g.ages[i]);
  }
  std::fputs("src,dst,weight\n", edges.f());
  for (uint64_t i = 0; i < g.Edges(); ++i) {
    std::fprintf(edges.f(), "%" PRId64 ",%" PRId64 ",%u.%03u\n", g.ids[g.ends[i].first], g.ids[g.ends[i].second],
                 g.weights[i] / 1000, g.weights[i] % 1000);
  }
  return nodes.Close() && edges.Close();
}

// queries/: hop1.txt and hop2.txt (node ids), names.txt, ranges.txt ("lo hi"),
// patterns.txt, one entry a line; expected.txt ("op total" lines).
inline bool WriteQueries(const WorkloadGraph& g, const WorkloadQueries& q, const WorkloadAnswers& a,
                         const std::string& dir) {
  detail::Out hop1(dir + "/hop1.txt"), hop2(dir + "/hop2.txt"), names(dir + "/names.txt"),
      ranges(dir + "/ranges.txt"), patterns(dir + "/patterns.txt"), expected(dir + "/expected.txt");
  for (const detail::Out* o : {&hop1, &hop2, &names, &ranges, &patterns, &expected}) {
    if (o->f() == nullptr) return false;
  }
  for (uint64_t n : q.hop1) std::fprintf(hop1.f(), "%" PRId64 "\n", g.ids[n]);
  for (uint64_t n : q.hop2) std::fprintf(hop2.f(), "%" PRId64 "\n", g.ids[n]);
  for (const std::string& s : q.names) std::fprintf(names.f(), "%s\n", s.c_str());
  for (const auto& r : q.ranges) std::fprintf(ranges.f(), "%" PRId32 " %" PRId32 "\n", r.first, r.second);
  for (const std::string& s : q.patterns) std::fprintf(patterns.f(), "%s\n", s.c_str());
  for (int op = 0; op < kOps; ++op) {
    std::fprintf(expected.f(), "%s %" PRIu64 "\n", OpName(static_cast<Op>(op)), a.Total(static_cast<Op>(op)));
  }
  return hop1.Close() && hop2.Close() && names.Close() && ranges.Close() && patterns.Close() && expected.Close();
}

// The loaders' map from a node's id in the files to its object: open
// addressing over one flat array, so that the load's figure is the database's
// work and not a node allocation and a pointer chase per edge end.
class IdMap {
 public:
  IdMap() { Rehash(1u << 16); }
  // Ids are any long; 0 marks a free slot in the values, so no value is 0.
  void Put(int64_t id, uint64_t value) {
    if ((size_ + 1) * 2 > slots_.size()) Rehash(slots_.size() * 2);
    size_t i = Index(id);
    while (slots_[i].value != 0 && slots_[i].id != id) i = (i + 1) & mask_;
    if (slots_[i].value == 0) ++size_;
    slots_[i] = {id, value};
  }
  // The value of id, 0 when it has none.
  uint64_t Get(int64_t id) const {
    for (size_t i = Index(id);; i = (i + 1) & mask_) {
      if (slots_[i].value == 0 || slots_[i].id == id) return slots_[i].value;
    }
  }

 private:
  struct Slot {  // id and value side by side: one cache line per probe
    int64_t id;
    uint64_t value;
  };
  size_t Index(int64_t id) const {
    return static_cast<size_t>((static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
  }
  void Rehash(size_t slots) {
    std::vector<Slot> old(slots, Slot{0, 0});
    old.swap(slots_);
    mask_ = slots - 1;
    size_ = 0;
    for (const Slot& s : old) {
      if (s.value != 0) Put(s.id, s.value);
    }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0, size_ = 0;
};

// The whole of a file, or false (message on stderr).
inline bool ReadFile(const std::string& path, std::string& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  out.clear();
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) std::fprintf(stderr, "read of %s failed\n", path.c_str());
  return ok;
}

// The lines of a text file, without their ends (a last empty line dropped).
inline bool ReadLines(const std::string& path, std::vector<std::string>& lines) {
  std::string text;
  if (!ReadFile(path, text)) return false;
  lines.clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return true;
}

// The query parameters as the files hold them (ids, not indexes).
struct QueryFiles {
  std::vector<int64_t> hop1, hop2;
  std::vector<std::string> names;
  std::vector<std::pair<int32_t, int32_t>> ranges;
  std::vector<std::string> patterns;
};

inline bool ReadQueries(const std::string& dir, QueryFiles& q) {
  std::vector<std::string> lines;
  if (!ReadLines(dir + "/hop1.txt", lines)) return false;
  for (const auto& l : lines) q.hop1.push_back(std::strtoll(l.c_str(), nullptr, 10));
  if (!ReadLines(dir + "/hop2.txt", lines)) return false;
  for (const auto& l : lines) q.hop2.push_back(std::strtoll(l.c_str(), nullptr, 10));
  if (!ReadLines(dir + "/names.txt", q.names) || !ReadLines(dir + "/patterns.txt", q.patterns)) return false;
  if (!ReadLines(dir + "/ranges.txt", lines)) return false;
  for (const auto& l : lines) {
    int32_t lo = 0, hi = 0;
    if (std::sscanf(l.c_str(), "%" SCNd32 " %" SCNd32, &lo, &hi) != 2) {
      std::fprintf(stderr, "bad range line '%s'\n", l.c_str());
      return false;
    }
    q.ranges.push_back({lo, hi});
  }
  return true;
}

// Walks the data lines of a CSV file (the header skipped), handing each
// line's fields split at commas to row(fields, count); a row handler that
// returns false stops the walk. Fields hold no commas or quotes here.
template <typename Row>
bool ForEachCsvRow(const std::string& path, size_t fields, Row row) {
  std::string text;
  if (!ReadFile(path, text)) return false;
  size_t at = text.find('\n');
  at = at == std::string::npos ? text.size() : at + 1;
  std::vector<const char*> f(fields);
  std::vector<size_t> len(fields);
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    size_t start = at, k = 0;
    for (; k < fields; ++k) {
      size_t comma = k + 1 < fields ? text.find(',', start) : end;
      if (comma == std::string::npos || comma > end) break;
      text[comma] = '\0';
      f[k] = text.c_str() + start;
      len[k] = comma - start;
      start = comma + 1;
    }
    if (k != fields) {
      std::fprintf(stderr, "%s: a line without %zu fields\n", path.c_str(), fields);
      return false;
    }
    if (!row(f.data(), len.data())) return false;
    at = end + 1;
  }
  return true;
}

// The totals of expected.txt by operation (all ones for one it lacks).
inline bool ReadExpected(const std::string& path, uint64_t (&totals)[kOps]) {
  std::vector<std::string> lines;
  if (!ReadLines(path, lines)) return false;
  for (uint64_t& t : totals) t = ~uint64_t{0};
  for (const auto& l : lines) {
    char name[32];
    uint64_t v = 0;
    if (std::sscanf(l.c_str(), "%31s %" SCNu64, name, &v) != 2) continue;
    for (int op = 0; op < kOps; ++op) {
      if (std::strcmp(name, OpName(static_cast<Op>(op))) == 0) totals[op] = v;
    }
  }
  return true;
}

}  // namespace kuvbench

#endif  // KUVCORE_BENCH_GRAPH_WORKLOAD_H_
