// Cache: frame budget, pool registry, page-fault frequency bookkeeping and
// the walks over the pools.
#include "core/storage/cache.h"

#include <new>
#include <sstream>
#include <vector>

#include "core/base/error.h"
#include "core/base/platform.h"
#include "core/storage/db_header.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/pool_temporary.h"
#include "core/storage/storage.h"

namespace kuvcore {

// Hands out page frames to pools from one budget computed from physical memory and the
// configuration. While the budget lasts, Alloc only bumps an atomic counter; after that it
// compares how well each pool does with its frames and asks the best-off one to give a frame up.
// The registry, the averages, the current victim and the walk count are shared under mutex_, while
// the granted and reserved totals are atomics. Creating a pool reserves its minimum, and releasing
// it gives back both the reservation and the frames. Flushing, preloading and statistics visit the
// pools through Walk, which calls them without the mutex.
const char* const Cache::LOGGER_NAME = "Cache";

namespace {
constexpr uint64_t kFrameKB = 64;
constexpr uint64_t kRefreshMicros = 1000000;
}  // namespace

Cache::Cache(Storage* data, Storage* temp, const CacheConfig& config)
    : LogProducer(LOGGER_NAME, LogMngr::Get(LOGGER_NAME)), config_(config), data_(data), temp_(temp) {
  int64_t total = Platform::PhysicalMemory();
  // An unknown memory size counts as 0, which gives a budget of 0 frames, so a pool with a nonzero
  // minimum cannot be created.
  Build(total > 0 ? static_cast<uint64_t>(total) : 0);
}

Cache::Cache(Storage* data, Storage* temp, const CacheConfig& config, uint64_t totalMemBytes)
    : LogProducer(LOGGER_NAME, LogMngr::Get(LOGGER_NAME)), config_(config), data_(data), temp_(temp) {
  Build(totalMemBytes);
}

uint32_t Cache::ComputeMaxFrames(uint64_t physicalKB, const CacheConfig& config,
                                 uint64_t* freeKB) {
  // Small memories leave nothing to give, never a negative figure.
  uint64_t free;
  if (physicalKB > kLargeMemoryKB) free = physicalKB - kReserveLargeKB;
  else free = physicalKB > kReserveSmallKB ? physicalKB - kReserveSmallKB : 0;
  if (freeKB != nullptr) *freeKB = free;
  const uint64_t fs = config.GetPoolFrameSize() == 0 ? 1 : config.GetPoolFrameSize();
  // A frame is fs extents of 64 KB. With 1048576 KB free and fs 4 that is 16384 extents, hence
  // 4096 frames.
  uint64_t frames = (free / kFrameKB) / fs;
  uint64_t capMB = config.GetCacheMaxSize();
  // A 32-bit process shares its address space with the JVM.
  if (sizeof(void*) == 4 && (capMB == 0 || capMB > kArch32CapMB)) capMB = kArch32CapMB;
  if (capMB != 0) {
    // One megabyte holds 16 extents of 64 KB, so a cap of 512 MB with fs 4 allows 2048 frames. The
    // cap can only lower the budget.
    uint64_t cap = capMB * 16 / fs;
    if (cap < frames) frames = cap;
  }
  return frames > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(frames);
}

void Cache::Build(uint64_t totalMemBytes) {
  stats_.physical = totalMemBytes / 1024;
  max_frames_ = ComputeMaxFrames(stats_.physical, config_, &stats_.free);
  if (config_.GetStatisticsEnabled()) {
    stats_.groups = new (std::nothrow) Statistics::StatsGroup[Statistics::kNumGroups];
    if (stats_.groups == nullptr)
      LogFormat(LogLevel::kWarning, L"No memory for the cache statistics; they stay off.");
  }
  if (IsLoggable(LogLevel::kConfig)) {
    std::ostringstream text;
    text << "Configuration [";
    config_.Print(text) << "] ";
    char tail[128];
    std::snprintf(tail, sizeof tail, "Initialization [physical=%lluKB free=%lluKB max=%uframes]",
                  static_cast<unsigned long long>(stats_.physical),
                  static_cast<unsigned long long>(stats_.free), max_frames_);
    text << tail;
    Log(LogLevel::kConfig, text.str().c_str());
  }
  // Starts only when the groups were allocated, so both disabled statistics and a failed
  // allocation leave it off.
  if (stats_.groups != nullptr) StartStats();
}

Cache::~Cache() {
  // Must come while the registry is still filled, since the flush reaches the pools through it.
  Flush();
  StopStats();  // its last row still reads the groups
  delete[] stats_.groups;
  stats_.groups = nullptr;
  // Pools go before their cache; one still here must not call back into it.
  for (auto& entry : registry_) {
    entry.first->cache_ = nullptr;
    entry.first->registered_ = false;
    // Only the bookkeeping record is freed; the pool object itself is left to its owner.
    delete entry.second;
  }
  registry_.clear();
}

namespace {
// Bounds of a pool of one kind; a maximum of 0 or above the budget is the
// budget.
void Bounds(uint32_t min, uint32_t max, uint32_t budget, uint32_t* outMin, uint32_t* outMax) {
  *outMin = min;
  *outMax = (max == 0 || max > budget) ? budget : max;
}
}  // namespace

template <class P>
P* Cache::CreatePool(Storage* storage, uint32_t minSize, uint32_t maxSize) {
  uint32_t min, max;
  Bounds(minSize, maxSize, max_frames_, &min, &max);
  // The minimums of all registered pools must fit the budget together: with 100 frames and 80
  // reserved, a minimum of 30 is refused. The sum is taken in 64 bits so that it cannot wrap.
  if (static_cast<uint64_t>(max_frames_) < static_cast<uint64_t>(min) + reserved_.load()) {
    Error::Set(Error::kOutOfMemory);
    return nullptr;
  }
  P* pool = new (std::nothrow) P(this, storage, config_.GetPoolFrameSize(), min, max);
  if (pool == nullptr) {
    Error::Set(Error::kOutOfMemory);
    return nullptr;
  }
  if (!AddPool(pool)) {
    delete pool;
    return nullptr;
  }
  return pool;
}

PoolPersistent* Cache::CreatePersistentPool() {
  return CreatePool<PoolPersistent>(data_, config_.GetPoolPersistentMinSize(),
                                    config_.GetPoolPersistentMaxSize());
}

PoolTemporary* Cache::CreateSessionPool() {
  return CreatePool<PoolTemporary>(temp_, config_.GetPoolTemporalMinSize(),
                                   config_.GetPoolTemporalMaxSize());
}

bool Cache::AddPool(Pool* pool) {
  PoolInfo* info = new (std::nothrow) PoolInfo();
  if (info == nullptr) return Error::Fail(Error::kOutOfMemory);
  MutexLock lock(mutex_);
  try {
    // Inserted before anything is reserved, so a failed insertion has only the record to undo.
    registry_[pool] = info;
  } catch (const std::bad_alloc&) {
    delete info;
    return Error::Fail(Error::kOutOfMemory);
  }
  // ReleasePool subtracts the minimum chosen by this same IsTemp test; the two must stay in step
  // or reserved_ drifts.
  reserved_.fetch_add(pool->IsTemp() ? config_.GetPoolTemporalMinSize()
                                     : config_.GetPoolPersistentMinSize());
  pool->registered_ = true;
  return true;
}

void Cache::ReturnFrames(uint32_t frames) {
  uint32_t g = granted_.load();
  // A failed exchange reloads g, so the subtraction is redone on the current value. It stops at 0
  // rather than wrapping to a huge count.
  while (!granted_.compare_exchange_weak(g, g > frames ? g - frames : 0)) {
  }
}

// Must not be called from a function run by Walk: walks_ would never reach 0 and the loop would
// spin for ever.
void Cache::ReleasePool(Pool* pool, uint32_t frames) {
  mutex_.Lock();
  // A walk calls pools without the mutex: let it end before one goes.
  while (walks_ != 0) {
    mutex_.Unlock();
    Platform::YieldProcessor();
    mutex_.Lock();
  }
  ReturnFrames(frames);
  auto it = registry_.find(pool);
  if (it != registry_.end()) {
    PoolInfo* info = it->second;
    if (info->pff > 0 && positive_pools_ > 0) {
      // Takes the pool out of the running mean without a new scan: a mean of 6 over 3 pools is a
      // sum of 18, and removing a pool at 9 leaves 9 over 2, or 4.5.
      double sum = average_pff_ * positive_pools_ - info->pff;
      --positive_pools_;
      average_pff_ = positive_pools_ != 0 ? sum / positive_pools_ : 0;
    }
    registry_.erase(it);
    delete info;
    // The victim pointers refer to the pool and the record just freed, so they must not outlive
    // them.
    if (victim_ == pool) {
      victim_ = nullptr;
      victim_info_ = nullptr;
    }
    uint32_t min = pool->IsTemp() ? config_.GetPoolTemporalMinSize()
                                  : config_.GetPoolPersistentMinSize();
    uint32_t r = reserved_.load();
    reserved_.store(r > min ? r - min : 0);
  }
  pool->registered_ = false;
  mutex_.Unlock();
}

// Frames per fault: the higher the figure, the better the pool can spare a frame. 200 frames with
// 50 faults give 4, with 10 faults 20. A pool at or below its minimum gets 0 and is left out of
// the count of positive pools.
void Cache::CalculatePFF(PoolInfo* info) const {
  if (info->frames <= info->minimum) info->pff = 0;
  else if (info->requests > 0 && info->faults > 0)
    info->pff = static_cast<double>(info->frames) / info->faults;
  else
    info->pff = static_cast<double>(max_frames_) + 1;  // no fault: needs no more frames
}

// Rebuilds all figures from the pools; the caller holds mutex_. The victim picked here is merely
// the highest figure and may be the requester or have nothing to spare, which Alloc checks before
// using it.
void Cache::UpdatePoolsInfo(uint64_t now) {
  last_refresh_ = now;
  double sum = 0;
  positive_pools_ = 0;
  victim_ = nullptr;
  victim_info_ = nullptr;
  for (auto& entry : registry_) {
    PoolInfo* info = entry.second;
    entry.first->GetPFFInfo(info->frames, info->minimum, info->requests, info->faults);
    CalculatePFF(info);
    sum += info->pff;
    if (info->pff > 0) ++positive_pools_;
    if (victim_ == nullptr || info->pff > victim_info_->pff) {
      victim_ = entry.first;
      victim_info_ = info;
    }
  }
  has_average_ = positive_pools_ != 0;
  average_pff_ = has_average_ ? sum / positive_pools_ : 0;
}

namespace {
// Frames the pool holds above its minimum and has not been asked for yet.
bool HasSurplus(const Pool* pool) {
  // With a minimum of 10 and 3 frames already owed, a pool holding 13 has no surplus and one
  // holding 14 has.
  uint64_t committed = static_cast<uint64_t>(pool->GetMinFrames()) + pool->GetFramesToRelease();
  return pool->GetFramesHeld() > committed;
}
}  // namespace

// Keeps the figures current between refreshes. Say the requester has 20 frames and 10 faults (2),
// the victim 200 and 50 (4), both above their minimum, mean 3. They become 2.1 and 3.98, the sum
// 6.08 and the mean 3.04.
void Cache::MoveFrame(PoolInfo* requester, PoolInfo* victim) {
  double sum = average_pff_ * positive_pools_ - requester->pff;
  ++requester->frames;
  CalculatePFF(requester);
  sum += requester->pff;
  if (requester->pff == 0 && positive_pools_ > 0) --positive_pools_;
  const bool wasPositive = victim->pff > 0;
  sum -= victim->pff;
  if (victim->frames > 0) --victim->frames;
  CalculatePFF(victim);
  sum += victim->pff;
  if (victim->pff == 0 && wasPositive && positive_pools_ > 0) --positive_pools_;
  average_pff_ = positive_pools_ != 0 ? sum / positive_pools_ : 0;
  // A victim that has fallen below the mean is dropped, so the next Alloc chooses afresh.
  if (average_pff_ > victim->pff) {
    victim_ = nullptr;
    victim_info_ = nullptr;
  }
}

bool Cache::Alloc(Pool* pool) {
  if (!pool->registered_) return false;
  // While the budget lasts: one comparison and one atomic add.
  if (granted_.load() < max_frames_) {
    granted_.fetch_add(1);
    return true;
  }
  MutexLock lock(mutex_);
  const uint64_t now = static_cast<uint64_t>(Platform::NowMicros());
  // Asking every pool is costly, so it happens at most once a second; 0 means never refreshed.
  if (last_refresh_ == 0 || now - last_refresh_ > kRefreshMicros) UpdatePoolsInfo(now);
  auto it = registry_.find(pool);
  if (it == registry_.end()) return false;
  PoolInfo* requester = it->second;
  // Only pools worse off than the mean may take from others: at a mean of 3, a requester at 4 is
  // refused and one at 2 goes on.
  if (has_average_ && requester->pff >= average_pff_) return false;
  // A victim that already owes all it holds above its minimum is not charged
  // again: otherwise grants beyond the budget would have no bound.
  if (victim_ != nullptr && (victim_ == pool || !HasSurplus(victim_))) {
    victim_ = nullptr;
    victim_info_ = nullptr;
  }
  if (victim_ == nullptr) {
    for (auto& entry : registry_) {
      if (entry.first == pool || !HasSurplus(entry.first)) continue;
      if (victim_ == nullptr || entry.second->pff > victim_info_->pff) {
        victim_ = entry.first;
        victim_info_ = entry.second;
      }
    }
    if (victim_ == nullptr) return false;
  }
  // The request comes first because MoveFrame may clear victim_. granted_ is not raised here, as
  // the frame is to be made up for by the victim.
  victim_->RequestRelease(1);
  if (requester->pff > 0) MoveFrame(requester, victim_info_);
  return true;
}

// Copies the pool list under the mutex and raises walks_ before letting go, so ReleasePool cannot
// remove a listed pool until f is done with it. f must not throw, or walks_ would stay raised and
// block every later release.
template <typename F>
void Cache::Walk(F&& f) {
  std::vector<Pool*> pools;
  mutex_.Lock();
  try {
    pools.reserve(registry_.size());
    for (auto& entry : registry_) pools.push_back(entry.first);
  } catch (const std::bad_alloc&) {
    mutex_.Unlock();
    Error::Set(Error::kOutOfMemory);
    return;
  }
  ++walks_;
  mutex_.Unlock();
  for (Pool* p : pools) f(p);
  MutexLock lock(mutex_);
  --walks_;
}

bool Cache::Flush() { return Flush(nullptr); }

bool Cache::Flush(DbHeader* header) {
  bool ok = true;
  gate_.Shut();
  Walk([&ok](Pool* p) {
    if (p->IsTemp()) return;
    p->Flush();
    if (p->WritesFailed()) ok = false;
  });
  // The header is written last, and not at all once a pool reports failed writes, so it does not
  // get ahead of the pages.
  if (ok && header != nullptr) ok = header->Flush();
  gate_.Open();
  if (!ok) Error::Set(Error::kIOError);
  return ok;
}

void Cache::DropWrites() {
  if (data_ != nullptr) data_->DropWrites();
}

bool Cache::DropsWrites() const { return data_ != nullptr && data_->DropsWrites(); }

uint32_t Cache::PreLoad() {
  uint32_t n = 0;
  Walk([&n](Pool* p) {
    if (!p->IsTemp()) n += p->PreLoad();
  });
  return n;
}

void Cache::UpdateBasicStatistics() {
  uint64_t data = 0;
  uint64_t temp = 0;
  Walk([&](Pool* p) {
    if (!p->IsTemp()) {
      data += p->CountExtents();
    } else if (auto* tp = dynamic_cast<PoolPersistent*>(p)) {
      // A session pool's segments belong to its session's thread; only its
      // atomic count of handles is read.
      temp += tp->CountTempHandles();
    }
  });
  MutexLock lock(mutex_);
  stats_.data = data * kFrameKB;
  stats_.temp = temp * kFrameKB;
  // 100 granted frames of 4 extents count as 25600 KB.
  stats_.cache = static_cast<uint64_t>(granted_.load()) * config_.GetPoolFrameSize() * kFrameKB;
}

void Cache::GetStatistics(Statistics& out) {
  // Runs before the lock is taken because it locks mutex_ itself and calls the pools without it.
  UpdateBasicStatistics();
  MutexLock lock(mutex_);
  CacheFigures& figures = out;  // the groups stay the cache's own
  // Assigning through the base reference copies the figures alone. Read and write totals are then
  // filled in from their own atomic counters.
  figures = stats_;
  figures.read = read_kb_.load();
  figures.write = write_kb_.load();
}

uint32_t Cache::CountPools() {
  MutexLock lock(mutex_);
  return static_cast<uint32_t>(registry_.size());
}

}  // namespace kuvcore
