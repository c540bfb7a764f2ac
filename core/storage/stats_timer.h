// StatsTimer: a thread of its own that, once every period, has its producer
// write one snapshot to its consumer. Stopping it (Finish) ends the sleep
// under way, writes the row of that last interval and joins the thread.
#ifndef KUVCORE_STORAGE_STATS_TIMER_H_
#define KUVCORE_STORAGE_STATS_TIMER_H_

#include <atomic>
#include <cstdint>

#include "core/base/thread.h"
#include "core/storage/stats.h"

namespace kuvcore {

class StatsTimer {
 public:
  // Sleeps ms milliseconds, or less once the timer has been asked to stop.
  typedef void (*SleepFn)(const StatsTimer& timer, uint32_t ms);

  class TimerThread : public Thread {
   public:
    explicit TimerThread(StatsTimer* timer) : timer_(timer) {}

   protected:
    // OnThreadStart; then sleep and OnTimerInterval until asked to stop;
    // then OnThreadEnd. The stop flag is tested before each sleep.
    void Run() override;

   private:
    StatsTimer* timer_;
  };

  // Neither the consumer nor the producer is owned. The producer is set
  // with SetProducer before Start.
  StatsTimer(StatsConsumer* consumer, uint32_t periodMs);
  explicit StatsTimer(uint32_t periodMs);

  virtual void OnThreadStart();
  // BeginSnapshot, the producer's WriteStats, EndSnapshot.
  virtual void OnTimerInterval();
  virtual void OnThreadEnd();
  // Stops and joins a thread still running (a class that overrides the
  // operations above calls Finish in its own destructor).
  virtual ~StatsTimer();

  StatsTimer(const StatsTimer&) = delete;
  StatsTimer& operator=(const StatsTimer&) = delete;

  void SetConsumer(StatsConsumer* consumer) { consumer_.store(consumer); }
  void SetProducer(StatsProducer* producer) { producer_.store(producer); }
  uint32_t GetPeriod() const { return period_; }

  void Start() { thread_.Start(); }
  // Asks the thread to stop and joins it (the interval under way still
  // writes its row), then brackets one empty snapshot.
  void Finish();
  bool IsStopRequested() const { return thread_.IsStopRequested(); }

  // Replaces the sleep between snapshots (tests); null restores SleepPeriod.
  void SetSleep(SleepFn sleep) { sleep_ = sleep != nullptr ? sleep : &SleepPeriod; }
  // The default sleep: in slices, so that a stop request ends a long
  // period early.
  static void SleepPeriod(const StatsTimer& timer, uint32_t ms);

 private:
  TimerThread thread_;
  std::atomic<StatsConsumer*> consumer_;
  std::atomic<StatsProducer*> producer_;
  uint32_t period_;
  SleepFn sleep_;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_STATS_TIMER_H_
