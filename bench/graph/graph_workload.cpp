// The graph benchmark's generator and this engine's native side (run.sh
// drives both):
//   graph_workload generate --nodes N --edges M [--seed S] --out DIR
//     writes DIR/nodes.csv, DIR/edges.csv and DIR/queries/;
//   graph_workload engine --data DIR --db FILE --json OUT [--cache-mb MB]
//                  [--neighbors] [--passes P] [--system NAME] [--ops a,b,...]
//     loads DIR's CSV files into a new database FILE, reopens it, runs one
//     untimed pass and P timed passes of every query (or of the operations
//     listed, for profiles) and writes the times and answers as JSON (the
//     layout report.py reads); it fails when an answer is not the one
//     the generator computed.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/graph/engine_workload.h"
#include "bench/graph/workload.h"

namespace {

using kuvbench::Op;

// Holds the words after the subcommand and looks flags up by scanning them from the start, so the
// first of two equal flags wins and a flag that nobody asks for is silently ignored.
struct Args {
  std::vector<std::string> words;
  const char* Get(const char* flag, const char* fallback) const {
    // Stopping one word short means a flag given last, with no value after it, yields the
    // fallback. The returned pointer points into words, so words must not change while it is in
    // use.
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == flag) return words[i + 1].c_str();
    }
    return fallback;
  }
  bool Has(const char* flag) const {
    for (const auto& w : words) {
      if (w == flag) return true;
    }
    return false;
  }
};

int Usage() {
  std::fprintf(stderr,
               "usage: graph_workload generate --nodes N --edges M [--seed S] --out DIR\n"
               "       graph_workload engine --data DIR --db FILE --json OUT [--cache-mb MB] [--neighbors]\n"
               "                      [--passes P] [--system NAME] [--ops a,b,...]\n");
  // 2 marks a bad command line, as against 1 for a run that failed.
  return 2;
}

int Generate(const Args& a) {
  const char* out = a.Get("--out", nullptr);
  // strtoull turns text that is not a number into 0, which the check on nodes below then refuses.
  const uint64_t nodes = std::strtoull(a.Get("--nodes", "200000"), nullptr, 10);
  const uint64_t edges = std::strtoull(a.Get("--edges", "2000000"), nullptr, 10);
  const uint64_t seed = std::strtoull(a.Get("--seed", "42"), nullptr, 10);
  if (out == nullptr || nodes < 2) return Usage();
  const std::string dir = out;
  // mkdir makes one level at a time, so the parent has to come first.
  if (!kuvbench::MakeDir(dir) || !kuvbench::MakeDir(dir + "/queries")) return 1;
  const kuvbench::WorkloadGraph g = kuvbench::GenerateGraph(nodes, edges, seed);
  const kuvbench::WorkloadQueries q = kuvbench::GenerateQueries(g, seed);
  const kuvbench::WorkloadAnswers answers = kuvbench::ComputeAnswers(g, q);
  return kuvbench::WriteCsv(g, dir) && kuvbench::WriteQueries(g, q, answers, dir + "/queries") ? 0 : 1;
}

void PutTimes(std::FILE* f, const std::vector<double>& seconds) {
  std::fputc('[', f);
  for (size_t i = 0; i < seconds.size(); ++i) std::fprintf(f, "%s%.9g", i ? "," : "", seconds[i]);
  std::fputc(']', f);
}

int Engine(const Args& a) {
  const char* data = a.Get("--data", nullptr);
  const char* db = a.Get("--db", nullptr);
  const char* json = a.Get("--json", nullptr);
  if (data == nullptr || db == nullptr || json == nullptr) return Usage();
  const uint32_t cacheMB = static_cast<uint32_t>(std::strtoul(a.Get("--cache-mb", "0"), nullptr, 10));
  const bool neighbors = a.Has("--neighbors");
  const int passes = std::atoi(a.Get("--passes", "3"));
  // Commas at both ends let the search below match whole names only: "--ops hop1_out,name_eq"
  // becomes ",hop1_out,name_eq,". Without the option the string is ",,", which selects every
  // operation.
  const std::string only = std::string(",") + a.Get("--ops", "") + ",";
  kuvbench::QueryFiles q;
  uint64_t expected[kuvbench::kOps];
  // Read before the old database is removed, so a missing query file ends the run with that
  // database still in place.
  if (!kuvbench::ReadQueries(std::string(data) + "/queries", q) ||
      !kuvbench::ReadExpected(std::string(data) + "/queries/expected.txt", expected)) {
    return 1;
  }

  // The result is ignored because on a first run there is no file to remove.
  std::remove(db);
  kuvbench::EngineWorkload w(kuvbench::BudgetConfig(cacheMB), neighbors);
  kuvbench::EngineLoadTimes load;
  if (!w.Load(data, db, load) || !w.Open(db)) return 1;
  std::vector<double> seconds[kuvbench::kOps];
  uint64_t answers[kuvbench::kOps] = {};
  bool ran[kuvbench::kOps] = {};
  for (int op = 0; op < kuvbench::kOps; ++op) {
    if (only != ",," && only.find(std::string(",") + kuvbench::OpName(static_cast<Op>(op)) + ",") == std::string::npos) {
      continue;
    }
    kuvbench::EngineOpResult r;
    // The bound is inclusive because pass 0 is the untimed one: with the default of 3 each
    // operation runs four times and the times of three are kept.
    for (int pass = 0; pass <= passes; ++pass) {
      if (!w.Run(static_cast<Op>(op), q, r)) {
        std::fprintf(stderr, "%s failed\n", kuvbench::OpName(static_cast<Op>(op)));
        return 1;
      }
      // Reset on each pass, so the answer compared is the last pass's sum over the queries and not
      // a total over all passes.
      answers[op] = 0;
      for (uint64_t n : r.answers) answers[op] += n;
      if (pass > 0) seconds[op].insert(seconds[op].end(), r.seconds.begin(), r.seconds.end());  // 0: warm-up
    }
    ran[op] = true;
  }
  w.Close();
  bool right = true;
  for (int op = 0; op < kuvbench::kOps; ++op) {
    // Operations left out by --ops have no answer to compare. One missing from expected.txt holds
    // all ones there and so is reported as a mismatch.
    if (!ran[op] || answers[op] == expected[op]) continue;
    std::fprintf(stderr, "%s: answer %" PRIu64 ", expected %" PRIu64 "\n", kuvbench::OpName(static_cast<Op>(op)),
                 answers[op], expected[op]);
    // A wrong answer does not stop the run: the other operations are still compared and the JSON
    // is still written, and only the exit code tells.
    right = false;
  }

  std::FILE* f = std::fopen(json, "w");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot write %s: %s\n", json, std::strerror(errno));
    return 1;
  }
  std::fprintf(f, "{\"system\":\"%s\",\"cache_mb\":%u,\"neighbors\":%s,\n", a.Get("--system", "kuv"),
               cacheMB, neighbors ? "true" : "false");
  std::fprintf(f, "\"load\":{\"total\":%.6f,\"nodes\":%.6f,\"edges\":%.6f,\"close\":%.6f},\n", load.Total(),
               load.nodes, load.edges, load.close);
  std::fprintf(f, "\"file_bytes\":%" PRIu64 ",\n\"ops\":{", load.fileBytes);
  // Skipped operations are written too, with answer 0 and an empty list of seconds, so the keys
  // are the same in every result.
  for (int op = 0; op < kuvbench::kOps; ++op) {
    std::fprintf(f, "%s\n\"%s\":{\"answer\":%" PRIu64 ",\"seconds\":", op ? "," : "",
                 kuvbench::OpName(static_cast<Op>(op)), answers[op]);
    PutTimes(f, seconds[op]);
    std::fputc('}', f);
  }
  std::fputs("}}\n", f);
  // fclose flushes what is still buffered, so a full disk may show only in its result.
  const bool ok = !std::ferror(f) && std::fclose(f) == 0;
  std::remove(db);
  return ok && right ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  // argv[1] is the subcommand, so the flags start at index 2.
  for (int i = 2; i < argc; ++i) a.words.push_back(argv[i]);
  if (argc >= 2 && std::strcmp(argv[1], "generate") == 0) return Generate(a);
  if (argc >= 2 && std::strcmp(argv[1], "engine") == 0) return Engine(a);
  return Usage();
}
