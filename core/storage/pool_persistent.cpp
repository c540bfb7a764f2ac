// Persistent pool: frames, lock-free pins of extents in memory, the unpin
// logs and the list of extents in memory in least recently unpinned order
// (a pinned extent may stay in it until eviction passes it by), eviction,
// write back and paying frames back.
#include "core/storage/pool_persistent.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "core/base/error.h"
#include "core/base/platform.h"
#include "core/storage/basic_segment.h"
#include "core/storage/cache.h"
#include "core/storage/storage.h"

namespace kuvcore {

namespace {
using Group = Cache::Statistics::StatsGroup;
constexpr uint64_t kExtentKB = kExtentBytes / 1024;
constexpr uint64_t kMaxNumber = 0xFFFFFFFE;

// A violated invariant of the callers (a program error no input reaches).
inline void Check(bool ok) {
  if (!ok) std::abort();
}

uint64_t NowMicros() { return static_cast<uint64_t>(Platform::NowMicros()); }

// Adds one to a counter that only the holder of the pool's lock (or the
// session's thread) changes: no locked instruction needed. Readers
// elsewhere only load it.
inline void Bump(std::atomic<uint32_t>& c) {
  c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
}  // namespace

PoolPersistent::PoolPersistent(Cache* cache, Storage* storage, uint32_t frameSize,
                               uint32_t minFrames, uint32_t maxFrames, bool temporary)
    : Pool(cache, storage, temporary, frameSize, minFrames, maxFrames) {
  if (!temporary) {
    // Without them every unpin takes the mutex: slower, never wrong.
    logs_.reset(new (std::nothrow) UnpinLog[kLogs]);
    try {
      if (logs_ != nullptr) drained_.reserve(static_cast<size_t>(kLogs) * kLogEntries);
    } catch (const std::bad_alloc&) {
      logs_.reset();
    }
  }
}

PoolPersistent::~PoolPersistent() {
  // First: no walk of the cache may reach a pool being torn down.
  Unregister();
  for (uint8_t* b : spare_) delete[] b;
  spare_.clear();
  // Segments clear their handles before the pool goes; a handle still in
  // memory here belongs to a segment that outlived its pool, and its buffer
  // is left to it rather than freed under it.
  if (used_buffers_ != 0)
    LogFormat(LogLevel::kWarning, L"Pool destroyed with %u extents still in memory.",
              used_buffers_);
}

void PoolPersistent::EnterCriticalSection() { Lock(); }
void PoolPersistent::LeaveCriticalSection() { Unlock(); }

inline bool PoolPersistent::Counting() const {
  return cache_ != nullptr && cache_->StatisticsEnabled();
}

inline void PoolPersistent::Count(uint32_t kind, int counter, int delta) {
  if (cache_ != nullptr) cache_->CountEvent(temporary_, kind, counter, delta);
}

inline void PoolPersistent::LinkNewest(Extent* e) {
  e->newer_ = Extent::kNoSlot;
  e->older_ = newest_;
  if (newest_ != Extent::kNoSlot) frame_table_[newest_]->newer_ = e->slot_;
  else oldest_ = e->slot_;
  newest_ = e->slot_;
  ++listed_;
}

inline void PoolPersistent::Unlink(Extent* e) {
  if (e->older_ != Extent::kNoSlot) frame_table_[e->older_]->newer_ = e->newer_;
  else oldest_ = e->newer_;
  if (e->newer_ != Extent::kNoSlot) frame_table_[e->newer_]->older_ = e->older_;
  else newest_ = e->older_;
  e->older_ = e->newer_ = Extent::kNoSlot;
  --listed_;
}

inline void PoolPersistent::MoveNewest(Extent* e) {
  if (e->slot_ == newest_) return;
  if (Listed(e)) Unlink(e);
  LinkNewest(e);
}

void PoolPersistent::UnpinLog::Acquire() {
  while (busy.exchange(true, std::memory_order_acquire)) {
    while (busy.load(std::memory_order_relaxed)) Platform::YieldProcessor();
  }
}

uint32_t PoolPersistent::ThreadLog() {
  // Threads take the logs in turn, so up to kLogs threads never share one.
  static std::atomic<uint32_t> next{0};
  thread_local const uint32_t mine = next.fetch_add(1, std::memory_order_relaxed) % kLogs;
  return mine;
}

void PoolPersistent::LogUnpin(Extent* e) {
  UnpinLog& log = logs_[ThreadLog()];
  for (;;) {
    log.Acquire();
    const uint32_t n = log.count.load(std::memory_order_relaxed);
    if (n < kLogEntries) {
      log.entries[n] = e;
      log.count.store(n + 1, std::memory_order_relaxed);
      log.Release();
      return;
    }
    log.Release();
    Lock();
    Drain();
    Unlock();
  }
}

void PoolPersistent::Drain() {
  if (logs_ == nullptr) return;
  drained_.clear();
  for (uint32_t i = 0; i < kLogs; ++i) {
    UnpinLog& log = logs_[i];
    if (log.count.load(std::memory_order_relaxed) == 0) continue;
    log.Acquire();
    const uint32_t n = log.count.load(std::memory_order_relaxed);
    for (uint32_t k = 0; k < n; ++k) {
      Extent* x = log.entries[k];
      // Cleared first, then the time read: an unpin after this logs anew,
      // one before it has stored its time already.
      x->state_.fetch_and(~Extent::kLogged, std::memory_order_acquire);
      // Room for every log is reserved at construction.
      drained_.push_back({x, x->unpinned_at_.load(std::memory_order_relaxed)});
    }
    log.count.store(0, std::memory_order_relaxed);
    log.Release();
  }
  if (drained_.empty()) return;
  std::sort(drained_.begin(), drained_.end(),
            [](const Drained& a, const Drained& b) { return a.at < b.at; });
  for (const Drained& d : drained_) {
    // Evicted since: its next load starts it anew.
    if (d.extent->slot_ != Extent::kNoSlot) MoveNewest(d.extent);
  }
}

uint32_t PoolPersistent::CountUnpinned() {
  Lock();
  uint32_t n = 0;
  for (Extent* e : frame_table_)
    if (e != nullptr && (e->state_.load(std::memory_order_relaxed) & Extent::kPinMask) == 0) ++n;
  Unlock();
  return n;
}

void PoolPersistent::GiveBack(uint32_t slot, uint8_t* buffer) {
  // Capacity for both is reserved when frames and slots are made.
  free_slots_.push_back(slot);
  spare_.push_back(buffer);
  --used_buffers_;
}

bool PoolPersistent::NewFrame(uint32_t* slot, uint8_t** buffer) {
  const uint32_t fs = frame_size_;
  std::vector<uint8_t*> bufs;
  try {
    bufs.reserve(fs);
    for (uint32_t i = 0; i < fs; ++i) {
      uint8_t* b = new (std::nothrow) uint8_t[kExtentBytes];
      if (b == nullptr) throw std::bad_alloc();
      bufs.push_back(b);
    }
    // Every buffer needs a slot; existing free slots count first. Reserving
    // here keeps the pushes of GiveBack and Clear from ever allocating.
    size_t have = free_slots_.size();
    size_t table = frame_table_.size() + (fs > have ? fs - have : 0);
    frame_table_.reserve(table);
    free_slots_.reserve(table);
    spare_.reserve(static_cast<size_t>(total_buffers_) + fs);
  } catch (const std::bad_alloc&) {
    for (uint8_t* b : bufs) delete[] b;
    return Error::Fail(Error::kOutOfMemory);
  }
  uint32_t s;
  if (!free_slots_.empty()) {
    s = free_slots_.back();
    free_slots_.pop_back();
  } else {
    s = static_cast<uint32_t>(frame_table_.size());
    frame_table_.push_back(nullptr);
  }
  *slot = s;
  *buffer = bufs[0];
  for (uint32_t i = 1; i < fs; ++i) {
    spare_.push_back(bufs[i]);
    if (free_slots_.size() < spare_.size()) {
      free_slots_.push_back(static_cast<uint32_t>(frame_table_.size()));
      frame_table_.push_back(nullptr);
    }
  }
  ++used_buffers_;
  total_buffers_ += fs;
  frames_held_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

PoolPersistent::Take PoolPersistent::Replace(uint32_t* slot, uint8_t** buffer) {
  Drain();
  bool tried = false;
  // The first pass passes over extents unpinned again since the drain; the
  // second, after another drain, takes the least recent whatever happened.
  for (int pass = 0; pass < 2; ++pass) {
    bool passedOver = false;
    // Each candidate is tried once in a pass; a failed write goes back to
    // the newest end, still dirty.
    uint32_t tries = listed_;
    uint32_t at = oldest_;
    while (tries-- > 0 && at != Extent::kNoSlot) {
      Extent* e = frame_table_[at];
      at = e->newer_;
      uint32_t s = e->state_.load(std::memory_order_relaxed);
      if ((s & Extent::kPinMask) != 0) {
        Unlink(e);  // pinned: its unpin lists it again
        continue;
      }
      if (pass == 0 && (s & Extent::kLogged) != 0) {
        passedOver = true;
        continue;
      }
      // Marked absent: from here no pin can take it without the mutex.
      if (!e->state_.compare_exchange_strong(s, s | Extent::kAbsent, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
        Unlink(e);  // pinned just now
        continue;
      }
      tried = true;
      const bool dirty = e->IsDirty();
      if (dirty) ExtentHeader::StoreTime(e->frame_, NowMicros());
      if (!storage_->Unlock(e->frame_, static_cast<uint32_t>(e->number_), dirty)) {
        writes_failed_.store(true, std::memory_order_release);
        e->state_.fetch_and(~Extent::kAbsent, std::memory_order_release);
        MoveNewest(e);
        continue;
      }
      Unlink(e);
      e->dirty_.store(false, std::memory_order_relaxed);
      const uint32_t kind = ExtentHeader::KindOf(e->frame_);
      Count(kind, Group::NumWritten, 1);
      Count(kind, Group::NumTotalCached, -1);
      if (cache_ != nullptr) cache_->AddWrite(kExtentKB);
      *slot = e->slot_;
      *buffer = e->frame_;
      frame_table_[e->slot_] = nullptr;
      e->frame_ = nullptr;
      e->slot_ = Extent::kNoSlot;
      return Take::kOk;
    }
    if (!passedOver) break;
    Drain();
  }
  return tried ? Take::kWriteFailed : Take::kNoMemory;
}

PoolPersistent::Take PoolPersistent::TakeBuffer(uint32_t* slot, uint8_t** buffer) {
  if (used_buffers_ < total_buffers_) {
    *slot = free_slots_.back();
    free_slots_.pop_back();
    *buffer = spare_.back();
    spare_.pop_back();
    ++used_buffers_;
    return Take::kOk;
  }
  if (GetFramesHeld() < max_frames_ && cache_ != nullptr && cache_->Alloc(this)) {
    if (NewFrame(slot, buffer)) return Take::kOk;
    cache_->ReturnFrames(1);  // the grant was not used
  }
  Take t = Replace(slot, buffer);
  if (t != Take::kNoMemory) return t;
  // Nothing to evict: every extent in memory is pinned, possibly by this
  // very thread, or the pool holds no frame. Waiting could last forever, so
  // take a frame beyond the grant and pay it back at a later pin.
  if (!NewFrame(slot, buffer)) return Take::kNoMemory;
  overdraft_.fetch_add(1, std::memory_order_relaxed);
  if (cache_ != nullptr) cache_->ForceAlloc();
  return Take::kOk;
}

void PoolPersistent::ReleaseFrames() {
  while (Owed() != 0) {
    if (GetFramesHeld() == 0) {
      // Nothing left to give: the request lapses.
      frames_to_release_.store(0);
      overdraft_.store(0, std::memory_order_relaxed);
      paid_buffers_ = 0;
      return;
    }
    while (paid_buffers_ < frame_size_) {
      if (!spare_.empty()) {
        delete[] spare_.back();
        spare_.pop_back();
        --total_buffers_;
        ++paid_buffers_;
        continue;
      }
      uint32_t slot;
      uint8_t* buffer;
      // Every extent pinned, or write backs failing: pay the rest later.
      if (Replace(&slot, &buffer) != Take::kOk) return;
      delete[] buffer;
      free_slots_.push_back(slot);
      --total_buffers_;
      --used_buffers_;
      ++paid_buffers_;
    }
    paid_buffers_ = 0;
    frames_held_.fetch_sub(1, std::memory_order_relaxed);
    if (overdraft_.load(std::memory_order_relaxed) != 0) {
      overdraft_.fetch_sub(1, std::memory_order_relaxed);
      if (cache_ != nullptr) cache_->ReturnFrames(1);
    } else {
      frames_to_release_.fetch_sub(1);
    }
  }
}

bool PoolPersistent::Load(Extent* e, uint64_t type) {
  if (Owed() != 0) ReleaseFrames();
  Bump(faults_);
  uint32_t slot;
  uint8_t* buffer;
  if (TakeBuffer(&slot, &buffer) != Take::kOk) return false;
  bool fresh = !e->HasNumber();
  if (fresh) {
    uint32_t n;
    if (!storage_->Alloc(buffer, n)) {
      GiveBack(slot, buffer);
      return false;
    }
    e->number_ = n;
    ExtentHeader h;
    h.kind = ExtentTypeKind(type);
    h.marker = static_cast<uint32_t>(type >> 32);
    h.time = 0;
    h.Store(buffer);
  } else {
    const uint64_t n = e->number_;
    if (n > kMaxNumber) {
      LogFormat(LogLevel::kSevere, L"Invalid extent number %llu in the file \"%ls\".",
                static_cast<unsigned long long>(n), storage_->GetFilePath().c_str());
      GiveBack(slot, buffer);
      Error::Set(Error::kInvalidDatabaseFormat);
      return false;
    }
    if (!storage_->Lock(buffer, static_cast<uint32_t>(n), false)) {
      GiveBack(slot, buffer);
      return false;
    }
    const uint64_t found = ExtentHeader::TypeOf(buffer);
    if (type != 0 && found != type) {
      LogFormat(LogLevel::kSevere,
                L"Extent %llu of the file \"%ls\" has type 0x%016llx, expected 0x%016llx.",
                static_cast<unsigned long long>(n), storage_->GetFilePath().c_str(),
                static_cast<unsigned long long>(found), static_cast<unsigned long long>(type));
      GiveBack(slot, buffer);
      Error::Set(Error::kInvalidDatabaseFormat);
      return false;
    }
  }
  e->slot_ = slot;
  e->frame_ = buffer;
  frame_table_[slot] = e;
  // A new extent's header has to reach the file even if nobody writes it.
  if (fresh) e->SetDirty();
  // In memory and pinned once: lock-free pins may take it from here.
  e->state_.store(1, std::memory_order_release);
  if (cache_ != nullptr) cache_->AddRead(kExtentKB);
  return true;
}

void PoolPersistent::CountHit(uint64_t type) {
  const uint32_t kind = ExtentTypeKind(type);
  Count(kind, Group::NumRequests, 1);
  Count(kind, Group::NumHits, 1);
  Count(kind, Group::NumTotalPins, 1);
}

void* PoolPersistent::Pin(Extent* e, bool dirty, uint64_t type) {
  uint32_t s = e->state_.load(std::memory_order_relaxed);
  if (logs_ != nullptr) {
    // In memory and no frame owed: one compare-and-swap, no lock.
    while ((s & Extent::kAbsent) == 0 && Owed() == 0) {
      if (e->state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
        if (dirty) e->SetDirty();
        Bump(logs_[ThreadLog()].requests);
        if (Counting()) CountHit(type);
        return e->frame_;
      }
    }
  } else if (!shared_ && (s & Extent::kAbsent) == 0 && Owed() == 0) {
    // A session pool: its one thread.
    e->state_.store(s + 1, std::memory_order_relaxed);
    if (dirty) e->SetDirty();
    Bump(requests_);
    if (Counting()) CountHit(type);
    return e->frame_;
  }
  return PinLocked(e, dirty, type);
}

void* PoolPersistent::PinLocked(Extent* e, bool dirty, uint64_t type) {
  Lock();
  const bool hit = e->slot_ != Extent::kNoSlot;
  uint8_t* frame = nullptr;
  if (hit) {
    // Left in the list: the replacement passes over pinned extents. Under
    // the mutex nothing marks it absent.
    e->state_.fetch_add(1, std::memory_order_acquire);
    // Paid once the extent is pinned, so that a pin never evicts its own
    // extent.
    if (Owed() != 0) ReleaseFrames();
  }
  if (hit || Load(e, type)) {
    if (dirty) e->SetDirty();
    Bump(logs_ != nullptr ? logs_[ThreadLog()].requests : requests_);
    frame = e->frame_;
  }
  Unlock();
  // The statistics counters are atomic: counted outside the critical
  // section, which stays as short as it can be.
  if (Counting()) {
    const uint32_t kind = ExtentTypeKind(type);
    Count(kind, Group::NumRequests, 1);
    if (frame != nullptr) {
      if (hit) {
        Count(kind, Group::NumHits, 1);
      } else {
        Count(kind, Group::NumTotalCached, 1);
        Count(kind, Group::NumRead, 1);
      }
      Count(kind, Group::NumTotalPins, 1);
    }
  }
  return frame;
}

void PoolPersistent::Unpin(Extent* e) {
  // The frame may be another extent's once the pin is given back.
  const bool counting = Counting();
  const uint32_t kind = counting ? ExtentHeader::KindOf(e->frame_) : 0;
  if (logs_ != nullptr) {
    // The time goes first: whoever sees the pin given back sees the time.
    e->unpinned_at_.store(Platform::Ticks(), std::memory_order_relaxed);
    uint32_t was = e->state_.load(std::memory_order_relaxed);
    uint32_t now;
    do {
      Check((was & Extent::kAbsent) == 0 && (was & Extent::kPinMask) != 0);
      // The last pin out marks the extent logged, in the same step.
      now = was - 1;
      if ((now & Extent::kPinMask) == 0) now |= Extent::kLogged;
    } while (!e->state_.compare_exchange_weak(was, now, std::memory_order_release,
                                              std::memory_order_relaxed));
    // Logged already since the last drain: the new time is all it needs.
    if ((now & Extent::kPinMask) == 0 && (was & Extent::kLogged) == 0) LogUnpin(e);
  } else {
    Lock();
    const uint32_t was = e->state_.load(std::memory_order_relaxed);
    Check((was & Extent::kAbsent) == 0 && (was & Extent::kPinMask) != 0);
    e->state_.store(was - 1, std::memory_order_release);
    if (was == 1) MoveNewest(e);
    Unlock();
  }
  if (counting) Count(kind, Group::NumTotalPins, -1);
}

void PoolPersistent::Init(Extent* e) {
  EnterCriticalSection();
  e->sequence_ = next_sequence_++;
  if (temporary_) temp_handles_.fetch_add(1, std::memory_order_relaxed);
  if (cache_ != nullptr && cache_->StatisticsEnabled() && e->owner_ != nullptr)
    Count(ExtentTypeKind(e->owner_->GetExtentType()), Group::NumTotalExtents, 1);
  LeaveCriticalSection();
}

void PoolPersistent::Clear(Extent* e, bool release) {
  EnterCriticalSection();
  WaitForWalkers();
  // No log may keep the handle once it goes.
  Drain();
  if (e->slot_ != Extent::kNoSlot) {
    // Unpinned, and nobody pins what is being cleared.
    const uint32_t was = e->state_.exchange(Extent::kAbsent, std::memory_order_acquire);
    Check((was & (Extent::kAbsent | Extent::kPinMask)) == 0);
    const bool dirty = e->IsDirty();
    if (dirty) ExtentHeader::StoreTime(e->frame_, NowMicros());
    const uint32_t kind = ExtentHeader::KindOf(e->frame_);
    if (Listed(e)) Unlink(e);
    frame_table_[e->slot_] = nullptr;
    free_slots_.push_back(e->slot_);
    // A session pool never writes what it drops. A failed write has been
    // logged; the frame goes all the same.
    if (!storage_->Unlock(e->frame_, static_cast<uint32_t>(e->number_), temporary_ ? false : dirty))
      writes_failed_.store(true, std::memory_order_release);
    --used_buffers_;
    e->dirty_.store(false, std::memory_order_relaxed);
    spare_.push_back(e->frame_);
    e->slot_ = Extent::kNoSlot;
    e->frame_ = nullptr;
    Count(kind, Group::NumWritten, 1);
    Count(kind, Group::NumTotalCached, -1);
    if (cache_ != nullptr) cache_->AddWrite(kExtentKB);
  }
  if (release && e->number_ <= kMaxNumber) {
    storage_->Release(static_cast<uint32_t>(e->number_));
    e->number_ = Extent::kNoNumber;  // never given back twice
  }
  if (temporary_) temp_handles_.fetch_sub(1, std::memory_order_relaxed);
  if (cache_ != nullptr && cache_->StatisticsEnabled() && e->owner_ != nullptr)
    Count(ExtentTypeKind(e->owner_->GetExtentType()), Group::NumTotalExtents, -1);
  LeaveCriticalSection();
}

bool PoolPersistent::Flush(Extent* e, ExtentHeader* header) {
  // A dirty extent always has its place in the file.
  Check(e->HasNumber());
  if (e->slot_ == Extent::kNoSlot) return true;
  // A pinned extent may still be changing under its pinner: it stays dirty
  // so that what changes after this write is written too.
  if ((e->state_.load(std::memory_order_relaxed) & Extent::kPinMask) == 0)
    e->dirty_.store(false, std::memory_order_relaxed);
  const uint64_t now = NowMicros();
  if (header != nullptr) {
    header->time = now;
    header->Store(e->frame_);
  } else {
    ExtentHeader::StoreTime(e->frame_, now);
  }
  if (!storage_->Flush(e->frame_, static_cast<uint32_t>(e->number_))) {
    e->SetDirty();
    ++flush_failures_;
    writes_failed_.store(true, std::memory_order_release);
    return false;
  }
  Count(ExtentHeader::KindOf(e->frame_), Group::NumWritten, 1);
  if (cache_ != nullptr) cache_->AddWrite(kExtentKB);
  return true;
}

uint64_t PoolPersistent::Flush() {
  if (temporary_) return 0;
  EnterCriticalSection();
  flush_failures_ = 0;
  uint64_t n = 0;
  for (BasicSegment* s : segments_) n += s->Flush();
  // Every dirty extent in memory reached the file: earlier failures of
  // evictions are made good (a failed clear's frame is gone all the same).
  if (flush_failures_ == 0) writes_failed_.store(false, std::memory_order_release);
  LeaveCriticalSection();
  return n;
}

uint32_t PoolPersistent::PreLoad() {
  std::vector<BasicSegment*> segments;
  EnterCriticalSection();
  try {
    segments.assign(segments_.begin(), segments_.end());
  } catch (const std::bad_alloc&) {
    LeaveCriticalSection();
    Error::Set(Error::kOutOfMemory);
    return 0;
  }
  walkers_.fetch_add(1);
  LeaveCriticalSection();
  uint64_t n = 0;
  for (BasicSegment* s : segments) n += s->PreLoad();
  EnterCriticalSection();
  walkers_.fetch_sub(1);
  LeaveCriticalSection();
  return static_cast<uint32_t>(n);
}

void PoolPersistent::GetPFFInfo(uint32_t& frames, uint32_t& minimum, uint32_t& requests,
                                uint32_t& faults) {
  frames = GetFramesHeld();
  minimum = min_frames_;
  // The cache's refresh is the one reader, under the cache's mutex; the
  // logs' counts are summed.
  uint32_t r = requests_.load(std::memory_order_relaxed);
  if (logs_ != nullptr)
    for (uint32_t i = 0; i < kLogs; ++i) r += logs_[i].requests.load(std::memory_order_relaxed);
  const uint32_t f = faults_.load(std::memory_order_relaxed);
  requests = r - requests_read_;
  faults = f - faults_read_;
  requests_read_ = r;
  faults_read_ = f;
}

}  // namespace kuvcore
