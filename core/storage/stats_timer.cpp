// StatsTimer: the thread body, the sleep between snapshots and the stop.
#include "core/storage/stats_timer.h"

#include "core/base/platform.h"

namespace kuvcore {

namespace {
// How long a stop request may wait for the sleep under way to notice it.
constexpr uint64_t kSliceMillis = 100;
}  // namespace

StatsTimer::StatsTimer(StatsConsumer* consumer, uint32_t periodMs)
    : thread_(this), consumer_(consumer), producer_(nullptr), period_(periodMs),
      sleep_(&SleepPeriod) {}

StatsTimer::StatsTimer(uint32_t periodMs) : StatsTimer(nullptr, periodMs) {}

StatsTimer::~StatsTimer() {
  // A running thread must not outlive the timer it calls.
  thread_.RequestStop();
  thread_.Join();
}

void StatsTimer::OnThreadStart() {
  if (StatsConsumer* c = consumer_.load()) c->OnThreadStart();
}

void StatsTimer::OnThreadEnd() {
  if (StatsConsumer* c = consumer_.load()) c->OnThreadEnd();
}

void StatsTimer::OnTimerInterval() {
  StatsConsumer* c = consumer_.load();
  if (c == nullptr) return;
  c->BeginSnapshot();
  if (StatsProducer* p = producer_.load()) p->WriteStats(*c);
  c->EndSnapshot();
}

void StatsTimer::Finish() {
  thread_.RequestStop();
  thread_.Join();
  if (StatsConsumer* c = consumer_.load()) {
    c->BeginSnapshot();
    c->EndSnapshot();
  }
}

void StatsTimer::SleepPeriod(const StatsTimer& timer, uint32_t ms) {
  uint64_t left = ms;
  while (left > 0 && !timer.IsStopRequested()) {
    const uint64_t slice = left < kSliceMillis ? left : kSliceMillis;
    Platform::SleepMillis(slice);
    left -= slice;
  }
}

void StatsTimer::TimerThread::Run() {
  timer_->OnThreadStart();
  while (!IsStopRequested()) {
    timer_->sleep_(*timer_, timer_->period_);
    timer_->OnTimerInterval();
  }
  timer_->OnThreadEnd();
}

}  // namespace kuvcore
