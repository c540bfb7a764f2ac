// Test environment for the graph engine: a log consumer that keeps every
// line it accepts, raw file helpers and a configuration whose pools hold
// few frames and whose cache is capped, so budgets are the same on every
// machine.
#ifndef KUVCORE_TESTS_GRAPH_GRAPH_ENV_H_
#define KUVCORE_TESTS_GRAPH_GRAPH_ENV_H_

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/base/log.h"
#include "core/base/string.h"
#include "core/graph/kuv_config.h"

namespace kuvtest {

// Lines as "producer|level|message", only those its level accepts.
class LogLines : public kuvcore::LogConsumer {
 public:
  explicit LogLines(unsigned short level = kuvcore::LogLevel::kDebug) { Init(level); }
  void NotifyLog(const char* producer, unsigned short level, const char* message) override {
    if (!Accepts(level)) return;
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::string(producer) + "|" + std::to_string(level) + "|" + message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines at the level, messages only.
  std::vector<std::string> At(unsigned short level) {
    std::vector<std::string> out;
    std::string mark = "|" + std::to_string(level) + "|";
    for (const std::string& l : Lines()) {
      size_t p = l.find(mark);
      if (p != std::string::npos) out.push_back(l.substr(p + mark.size()));
    }
    return out;
  }
  bool Has(const std::string& text) {
    for (const std::string& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Makes a LogLines the default consumer for the object's life; producers
// built meanwhile log to it.
class ScopedLog {
 public:
  explicit ScopedLog(unsigned short level = kuvcore::LogLevel::kDebug) : log(level) {
    kuvcore::LogMngr::SetDefault(&log);
  }
  ~ScopedLog() { kuvcore::LogMngr::SetDefault(nullptr); }
  LogLines log;
};

inline kuvcore::String Wide(const std::string& s) {
  kuvcore::String w;
  w.Set(s.c_str());
  return w;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Pools of at most frames frames and a 64 MB cache (1024 frames).
inline kuvcore::KUVConfig SmallConfig(uint32_t frames = 4) {
  kuvcore::KUVConfig c;
  c.GetCacheConfig().SetPoolPersistentMinSize(1);
  c.GetCacheConfig().SetPoolPersistentMaxSize(frames);
  c.GetCacheConfig().SetPoolTemporalMinSize(1);
  c.GetCacheConfig().SetPoolTemporalMaxSize(frames);
  c.GetCacheConfig().SetCacheMaxSize(64);
  return c;
}

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_GRAPH_GRAPH_ENV_H_
