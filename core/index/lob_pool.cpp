// LOBPool: creation and reopening, block chains, the free-block list,
// cursors and the key iterator.
#include "core/index/lob_pool.h"

#include <cinttypes>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/storage/structure_parts.h"

namespace kuvcore {

namespace {

const char* const kLoggerName = "LOBPool";

// Logs a damaged pool at SEVERE and sets errno 4; returns false.
bool Corrupt(const char* what, uint64_t value) {
  return parts::Damaged(kLoggerName, "Damaged large-object pool: %s %" PRIu64, what, value);
}

}  // namespace

using Pool64 = LOBPool<unsigned long long, unsigned char>;

void Pool64::Slot::Init(uint8_t* slot) {
  rec::StoreU64(slot, kOffSequence, kNoSid);
  rec::StoreU64(slot, kOffTree, kNoSid);
  rec::StoreU64(slot, kOffFirstFree, 0);
  rec::StoreU64(slot, kOffLastFree, 0);
}

Pool64::LOBPool(Pool* pool, StructureMngr* mngr, uint64_t sid)
    : RemovableStructure(mngr, sid), pool_(pool) {
  slot_ = parts::OpenStructure(
      pool, mngr, kSlotBytes, sid_, lock_, kLoggerName, parts::Fill(&Slot::Init),
      parts::Part(tree_, Slot::kOffTree, "Damaged large-object pool: key tree"),
      parts::Part(blocks_, Slot::kOffSequence, "Damaged large-object pool: block sequence"),
      parts::Check([this](const uint8_t* h) { return CheckFreeList(h); }));
  if (slot_ == nullptr) SetFailed();
}

bool Pool64::CheckFreeList(const uint8_t* header) const {
  // Both ends of the free list name blocks, or the list is empty.
  uint64_t first = rec::LoadU64(header, Slot::kOffFirstFree), last = rec::LoadU64(header, Slot::kOffLastFree);
  uint64_t n = blocks_->Count();
  if ((first == 0) != (last == 0) || first > n || last > n) return Corrupt("free-block list end", first);
  return true;
}

Pool64::~LOBPool() {
  if (IsRemoved()) {
    if (blocks_ != nullptr) blocks_->SetRemoved();
    if (tree_ != nullptr) tree_->SetRemoved();
  }
  delete blocks_;
  delete tree_;
  if (lock_ != nullptr) mngr_->Unlock(lock_);
}

uint64_t Pool64::Count() const { return tree_ == nullptr ? 0 : tree_->Count(); }

uint64_t Pool64::Bytes() const { return tree_ == nullptr ? 0 : tree_->Bytes() + GetBytesString(); }

uint64_t Pool64::Allocated() const {
  uint64_t a = 0;
  if (tree_ != nullptr) a += tree_->Allocated();
  if (blocks_ != nullptr) a += blocks_->Allocated();
  return a;
}

void Pool64::GetStructures(Structures& stats) const {
  if (tree_ != nullptr) tree_->GetStructures(stats);
  stats.s.count += static_cast<int64_t>(CountBlocks());
  stats.s.bytes += GetBytesString();
  stats.s.allocated += blocks_ == nullptr ? 0 : blocks_->Allocated();
}

uint64_t Pool64::FirstFreeBlock() const {
  return slot_ == nullptr ? 0 : rec::LoadU64(slot_, Slot::kOffFirstFree);
}

uint64_t Pool64::LastFreeBlock() const {
  return slot_ == nullptr ? 0 : rec::LoadU64(slot_, Slot::kOffLastFree);
}

uint64_t Pool64::CountBlocks() const { return blocks_ == nullptr ? 0 : blocks_->Count(); }

void Pool64::MarkSlotDirty() { mngr_->MarkDirty(lock_); }

void Pool64::SetFree(uint64_t first, uint64_t last) {
  rec::StoreU64(slot_, Slot::kOffFirstFree, first);
  rec::StoreU64(slot_, Slot::kOffLastFree, last);
  MarkSlotDirty();
}

uint8_t* Pool64::PinBlock(uint64_t id, bool write, Extent*& extent) const {
  extent = nullptr;
  if (blocks_ == nullptr) {
    Error::Set(Error::kOperationFailed);
    return nullptr;
  }
  if (id == 0 || id > blocks_->Count()) {
    Corrupt("block id", id);
    return nullptr;
  }
  return blocks_->Pin(id, write, extent);
}

void Pool64::UnpinBlock(Extent* extent) const { blocks_->Unpin(extent); }

bool Pool64::LoadEntry(const Key& key, BlockData& entry) const {
  return tree_ != nullptr && !tree_->IsEmpty() && tree_->GetValue(key, entry);
}

bool Pool64::StoreEntry(const Key& key, const BlockData& entry) {
  return tree_->SetValue(key, entry);
}

uint64_t Pool64::GetFirstFreeBlock() {
  uint64_t head = FirstFreeBlock();
  if (head == 0) return 0;
  Extent* e;
  uint8_t* b = PinBlock(head, false, e);
  if (b == nullptr) return 0;
  uint64_t next = BlockNext(b);
  UnpinBlock(e);
  // The list ends at its last block whatever that block's link says, and a
  // link back to the head would hand the block out twice. A link that
  // cannot be followed drops the rest of the list rather than trusting it.
  if (next != 0 && (head == LastFreeBlock() || next == head || next > CountBlocks())) {
    Corrupt("free-block link", next);
    next = 0;
  }
  SetFree(next, next == 0 ? 0 : LastFreeBlock());
  return head;
}

bool Pool64::PushFreeBlock(uint64_t id) {
  Extent* e;
  uint8_t* b = PinBlock(id, true, e);
  if (b == nullptr) return false;
  uint64_t head = FirstFreeBlock();
  SetBlockNext(b, head);
  UnpinBlock(e);
  SetFree(id, head == 0 ? id : LastFreeBlock());
  return true;
}

uint64_t Pool64::TakeBlock() {
  if (blocks_ == nullptr) return 0;
  if (FirstFreeBlock() != 0) return GetFirstFreeBlock();
  // The next block is the count plus one: a count lowered by damage would
  // hand out a block a text still holds.
  if (!CheckBlockCount()) return 0;
  return blocks_->Append(nullptr);
}

bool Pool64::CheckEntry(const Key& key, const BlockData& d) const {
  const uint64_t n = CountBlocks();
  if (d.first == 0 && d.last == 0 && d.size == 0) return true;  // no chain
  if (d.first == 0 || d.first > n || d.last == 0 || d.last > n || d.size / kBlockData >= n) {
    return parts::Damaged(kLoggerName,
                          "Damaged large-object pool: text %llx of %" PRIu64 " bytes from block %" PRIu64
                          " to %" PRIu64 " in %" PRIu64 " blocks",
                          static_cast<unsigned long long>(key), d.size, d.first, d.last, n);
  }
  return true;
}

bool Pool64::CheckBlockCount() {
  if (count_check_ == CountCheck::kSound) return true;
  if (count_check_ == CountCheck::kDamaged) return Error::Fail(Error::kInvalidDatabaseFormat);
  if (tree_ == nullptr) return Error::Fail(Error::kOperationFailed);
  const uint64_t n = CountBlocks();
  uint64_t needed = 0;
  bool sound = true;
  if (!tree_->IsEmpty()) {
    KeyTree::Iterator it(tree_);
    for (; sound && it.HasCurrent(); it.Scan()) {
      BlockData d = KeyTree::LoadValue(it.CurrentValue());
      sound = CheckEntry(it.Current(), d);
      if (d.first != 0) needed += d.size / kBlockData + 1;
    }
    // A walk that could not be finished proves nothing: asked again later.
    if (it.Failed()) return false;
  }
  if (sound && needed > n) {
    sound = parts::Damaged(kLoggerName, "Damaged large-object pool: texts hold %" PRIu64 " blocks of %" PRIu64,
                           needed, n);
  }
  count_check_ = sound ? CountCheck::kSound : CountCheck::kDamaged;
  return sound;
}

void Pool64::LinkToFreeBlocks(Key key) {
  BlockData d;
  if (!LoadEntry(key, d) || d.first == 0) return;
  // The key lets go of its chain first: should linking fail, the chain is
  // lost to the list, never on it twice.
  BlockData none;
  if (!StoreEntry(key, none)) return;
  uint64_t first = FirstFreeBlock(), last = LastFreeBlock();
  Extent* e;
  uint8_t* b;
  if (first == 0) {
    if ((b = PinBlock(d.last, true, e)) == nullptr) return;
    SetBlockNext(b, 0);
    UnpinBlock(e);
    SetFree(d.first, d.last);
  } else if (last < d.first) {
    // Appended behind the list; its end is marked before it is reachable.
    if ((b = PinBlock(d.last, true, e)) == nullptr) return;
    SetBlockNext(b, 0);
    UnpinBlock(e);
    if ((b = PinBlock(last, true, e)) == nullptr) return;
    SetBlockNext(b, d.first);
    UnpinBlock(e);
    SetFree(first, d.last);
  } else {
    if ((b = PinBlock(d.last, true, e)) == nullptr) return;
    SetBlockNext(b, first);
    UnpinBlock(e);
    SetFree(d.first, last);
  }
}

bool Pool64::Remove(const Key& key) {
  if (!Exists(key)) return false;
  LinkToFreeBlocks(key);
  bool removed = false;
  return tree_->RemoveKey(key, &removed) && removed;
}

bool Pool64::Exists(const Key& key) const {
  return tree_ != nullptr && !tree_->IsEmpty() && tree_->Exists(key);
}

uint64_t Pool64::Size(const Key& key) const {
  BlockData d;
  return LoadEntry(key, d) ? d.size : kNotFound;
}

uint64_t Pool64::GetBytesString() const {
  if (tree_ == nullptr || tree_->IsEmpty()) return 0;
  uint64_t sum = 0;
  for (KeyTree::Iterator it(tree_); it.HasCurrent(); it.Scan()) {
    sum += KeyTree::LoadValue(it.CurrentValue()).size;
  }
  return sum;
}

bool Pool64::InitializeCursor(const Key& key, Cursor& cursor, Cursor::Mode mode) {
  if (tree_ == nullptr || blocks_ == nullptr) return Error::Fail(Error::kOperationFailed);
  BlockData d;
  const bool had = LoadEntry(key, d);
  if (mode != Cursor::kRewrite) {
    if (!had) return false;
    if (mode != Cursor::kRead && d.first == 0) {
      // A key whose chain was freed gets a block before it is appended to.
      uint64_t b = TakeBlock();
      if (b == 0) return false;
      d.size = 0;
      d.first = d.last = b;
      if (!StoreEntry(key, d)) {
        PushFreeBlock(b);
        return false;
      }
    }
    if (!CheckEntry(key, d)) return false;
    cursor.pool_ = this;
    cursor.key_ = key;
    cursor.first_ = d.first;
    cursor.mode_ = mode;
    if (mode == Cursor::kRead) {
      cursor.block_ = d.first;
      cursor.offset_ = 0;
      cursor.position_ = 0;
      cursor.mark_ = d.first;
      cursor.hops_ = 0;
      cursor.span_ = 1;
    } else {
      cursor.block_ = d.last;
      cursor.offset_ = d.size % kBlockData;
      cursor.position_ = d.size;
    }
    return true;
  }
  if (!had && !tree_->Insert(key)) return false;
  const uint64_t old_first = had ? d.first : 0;
  if (had) LinkToFreeBlocks(key);
  uint64_t b = TakeBlock();
  if (b != 0 && b == old_first) {
    // A rewritten text never gets its old first block back: cursors still
    // open on the old text tell it by that block.
    uint64_t c = TakeBlock();
    PushFreeBlock(b);
    b = c;
  }
  BlockData fresh;
  fresh.first = fresh.last = b;
  if (b == 0 || !StoreEntry(key, fresh)) {
    int code = errno;
    if (b != 0) PushFreeBlock(b);
    if (!had) tree_->RemoveKey(key);
    errno = code;
    return false;
  }
  cursor.pool_ = this;
  cursor.key_ = key;
  cursor.block_ = b;
  cursor.offset_ = 0;
  cursor.first_ = b;
  cursor.position_ = 0;
  cursor.mode_ = Cursor::kRewrite;
  return true;
}

bool Pool64::CursorEntry(const Cursor& cursor, BlockData& entry) const {
  if (cursor.pool_ != this) return Error::Fail(Error::kInvalidArgument);
  if (!LoadEntry(cursor.key_, entry)) return Error::Fail(Error::kOperationFailed);
  // Rewritten (or freed) under the cursor: the blocks it knows are no
  // longer this text's.
  if (entry.first != cursor.first_ || cursor.offset_ >= kBlockData) {
    return Error::Fail(Error::kOperationFailed);
  }
  return true;
}

bool Pool64::Write(const unsigned char* bytes, size_t n, Cursor& cursor) {
  BlockData d;
  if (!CursorEntry(cursor, d)) return false;
  // A writer stands at the end of its text; anything else means another
  // writer changed the text meanwhile.
  if (d.first == 0 || cursor.position_ != d.size) return Error::Fail(Error::kOperationFailed);
  if (n == 0) return true;
  if (bytes == nullptr) return Error::Fail(Error::kNullPointer);
  uint64_t block = cursor.block_;
  uint64_t offset = cursor.offset_;
  size_t written = 0;
  bool ok = true;
  while (written < n) {
    Extent* e;
    uint8_t* b = PinBlock(block, true, e);
    if (b == nullptr) {
      ok = false;
      break;
    }
    size_t len = kBlockData - offset;
    if (len > n - written) len = n - written;
    std::memcpy(BlockBytes(b) + offset, bytes + written, len);
    offset += len;
    written += len;
    if (offset == kBlockData) {
      uint64_t c = TakeBlock();
      if (c == 0) {
        // A full block must have a follower: its last byte does not count
        // until one can be had.
        SetBlockNext(b, 0);
        UnpinBlock(e);
        written -= 1;
        offset = kBlockData - 1;
        ok = false;
        break;
      }
      SetBlockNext(b, c);
      UnpinBlock(e);
      block = c;
      offset = 0;
    } else {
      SetBlockNext(b, 0);
      UnpinBlock(e);
    }
  }
  int code = errno;
  d.size += written;
  d.last = block;
  if (!StoreEntry(cursor.key_, d)) return false;
  cursor.block_ = block;
  cursor.offset_ = offset;
  cursor.position_ += written;
  errno = code;
  return ok;
}

size_t Pool64::Read(unsigned char* buffer, size_t n, Cursor& cursor) const {
  BlockData d;
  if (!CursorEntry(cursor, d)) return 0;
  if (n == 0 || cursor.position_ >= d.size || buffer == nullptr) return 0;
  size_t got = 0;
  while (got < n && cursor.position_ < d.size) {
    Extent* e;
    const uint8_t* b = PinBlock(cursor.block_, false, e);
    if (b == nullptr) break;
    uint64_t len = kBlockData - cursor.offset_;
    if (len > n - got) len = n - got;
    if (len > d.size - cursor.position_) len = d.size - cursor.position_;
    std::memcpy(buffer + got, b + 8 + cursor.offset_, static_cast<size_t>(len));
    cursor.offset_ += len;
    if (cursor.offset_ == kBlockData) {
      const uint64_t next = BlockNext(b);
      UnpinBlock(e);
      // The last block holds the text's tail: a chain that goes on past it
      // is shorter than its size says, and one that comes back to a block
      // it passed would never end.
      if (cursor.block_ == d.last || next == cursor.mark_) {
        parts::Damaged(kLoggerName,
                       "Damaged large-object pool: the chain of text %llx leaves block %" PRIu64
                       " for block %" PRIu64 " after %" PRIu64 " of %" PRIu64 " bytes",
                       static_cast<unsigned long long>(cursor.key_), cursor.block_, next,
                       cursor.position_ + len, d.size);
        cursor.offset_ = kBlockData;  // a stale cursor: later reads give 0
        return 0;
      }
      if (++cursor.hops_ == cursor.span_) {
        cursor.mark_ = next;
        cursor.hops_ = 0;
        cursor.span_ *= 2;
      }
      cursor.block_ = next;
      cursor.offset_ = 0;
    } else {
      UnpinBlock(e);
    }
    cursor.position_ += len;
    got += static_cast<size_t>(len);
  }
  return got;
}

bool Pool64::Check(std::string* problem) const {
  // The walk keeps a mark per block: memory for it is a refusal, not a throw.
  try {
    auto fail = [problem](const char* what, uint64_t v) {
      if (problem != nullptr) *problem = std::string(what) + " " + std::to_string(v);
      return false;
    };
    if (tree_ == nullptr || blocks_ == nullptr) return fail("pool not built", 0);
    const uint64_t n = CountBlocks();
    if (n >= std::vector<bool>().max_size()) return Error::Fail(Error::kOutOfMemory);
    std::vector<bool> seen(static_cast<size_t>(n) + 1, false);
    uint64_t reached = 0;
    // Follows count links from first, marking blocks; the block reached.
    auto walk = [&](uint64_t first, uint64_t count, uint64_t& end) {
      uint64_t id = first;
      for (uint64_t i = 0;; ++i) {
        if (id == 0 || id > n) return fail("link to no block", id);
        if (seen[id]) return fail("block reached twice", id);
        seen[id] = true;
        ++reached;
        if (i + 1 == count) break;
        Extent* e;
        const uint8_t* b = PinBlock(id, false, e);
        if (b == nullptr) return fail("unreadable block", id);
        uint64_t next = BlockNext(b);
        UnpinBlock(e);
        if (count == 0 && next == 0) break;  // the free list ends at link 0
        id = next;
      }
      end = id;
      return true;
    };
    if (!tree_->IsEmpty()) {
      for (KeyTree::Iterator it(tree_); it.HasCurrent(); it.Scan()) {
        BlockData d = KeyTree::LoadValue(it.CurrentValue());
        if (d.first == 0) {
          if (d.size != 0 || d.last != 0) return fail("chainless text with a size", it.Current());
          continue;
        }
        uint64_t end = 0;
        if (!walk(d.first, d.size / kBlockData + 1, end)) return false;
        if (end != d.last) return fail("chain does not end at its last block, key", it.Current());
      }
    }
    uint64_t first = FirstFreeBlock(), last = LastFreeBlock();
    if ((first == 0) != (last == 0)) return fail("one end of the free list", first);
    if (first != 0) {
      uint64_t end = 0;
      if (!walk(first, 0, end)) return false;
      if (end != last) return fail("free list does not end at its last block", end);
    }
    if (reached != n) return fail("blocks neither in a text nor free", n - reached);
    return true;
  } catch (const std::exception&) {
    if (problem != nullptr) problem->clear();
    return Error::Fail(Error::kOutOfMemory);
  }
}

// ---- cursor and iterator ------------------------------------------------------

void Pool64::Cursor::Clear() {
  pool_ = nullptr;
  key_ = 0;
  block_ = 0;
  offset_ = 0;
  first_ = 0;
  position_ = 0;
  mode_ = kRead;
  mark_ = 0;
  hops_ = 0;
  span_ = 1;
}

size_t Pool64::Cursor::Read(unsigned char* buffer, size_t n) {
  return pool_ == nullptr ? 0 : pool_->Read(buffer, n, *this);
}

bool Pool64::Cursor::Write(const unsigned char* bytes, size_t n) {
  return pool_ != nullptr && pool_->Write(bytes, n, *this);
}

Pool64::Iterator::Iterator(LOBPool* pool)
    : it_(pool->tree_ == nullptr ? nullptr : new (std::nothrow) KeyTree::Iterator(pool->tree_)) {}

Pool64::Iterator::~Iterator() { delete it_; }

bool Pool64::Iterator::HasNext() const { return it_ != nullptr && it_->HasCurrent(); }

const Pool64::Key& Pool64::Iterator::Next() {
  if (HasNext()) {
    current_ = it_->Current();
    it_->Scan();
  }
  return current_;
}

bool Pool64::Iterator::Failed() const { return it_ == nullptr || it_->Failed(); }

}  // namespace kuvcore
