// Seeded runs of many cases (damaged files, mutated documents): how many
// cases a run takes, a watchdog that turns a hang into a failure naming
// the case, and a log consumer that only counts.
#ifndef KUVCORE_TESTS_COMMON_CASE_RUNS_H_
#define KUVCORE_TESTS_COMMON_CASE_RUNS_H_

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/log.h"

namespace kuvtest {

// The cases a seeded test runs: its own count and seeds from 0, unless
// KUV_DAMAGE_CASES and KUV_DAMAGE_FIRST ask for a longer or another run.
inline uint32_t CaseCount(uint32_t fallback) {
  const char* v = std::getenv("KUV_DAMAGE_CASES");
  return v != nullptr ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}
inline uint32_t FirstCase() {
  const char* v = std::getenv("KUV_DAMAGE_FIRST");
  return v != nullptr ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 0;
}
// A run stops at its first failing case unless KUV_DAMAGE_ALL is set.
inline bool KeepGoing() { return std::getenv("KUV_DAMAGE_ALL") != nullptr; }

// Turns a case that runs longer than its limit into a process exit with
// the case's description on standard error.
class Watchdog {
 public:
  explicit Watchdog(unsigned seconds) : seconds_(seconds) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = &Watchdog::OnAlarm;
    sigaction(SIGALRM, &sa, &old_);
  }
  ~Watchdog() {
    alarm(0);
    sigaction(SIGALRM, &old_, nullptr);
  }
  void Arm(const std::string& what) {
    alarm(0);
    size_t n = what.size() < sizeof text_ - 1 ? what.size() : sizeof text_ - 1;
    std::memcpy(text_, what.data(), n);
    text_[n] = '\n';
    length_ = n + 1;
    alarm(seconds_);
  }
  void Disarm() { alarm(0); }

 private:
  static void OnAlarm(int) {
    static const char kHead[] = "\nhang in case: ";
    ssize_t r = write(2, kHead, sizeof kHead - 1);
    r = write(2, text_, length_);
    (void)r;
    _exit(97);
  }
  static inline char text_[512];
  static inline size_t length_ = 0;
  unsigned seconds_;
  struct sigaction old_;
};

// Counts SEVERE lines and drops everything: thousands of damaged cases log
// far too much to keep.
class CountingLog : public kuvcore::LogConsumer {
 public:
  CountingLog() { kuvcore::LogMngr::SetDefault(this); }
  ~CountingLog() override { kuvcore::LogMngr::SetDefault(nullptr); }
  void NotifyLog(const char* p, unsigned short level, const char* m) override {
    if (level >= kuvcore::LogLevel::kSevere) severe.fetch_add(1, std::memory_order_relaxed);
    if (getenv("KUV_SHOW_LOG")) fprintf(stderr, "%s: %s\n", p, m);
  }
  std::atomic<uint64_t> severe{0};
};

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_COMMON_CASE_RUNS_H_
