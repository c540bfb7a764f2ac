// RankScore: creation and reopening, the list blocks, and the "ranks"
// part of a backup.
#include "core/structures/rank_score.h"

#include <cinttypes>
#include <new>

#include "core/base/error.h"
#include "core/base/record.h"
#include "core/base/value.h"
#include "core/storage/structure_parts.h"
#include "core/structures/part_helpers.h"

namespace kuvcore {

const char* const RankScore::LOGGER_NAME = "RankScore";

// State of one restore. A list moves it from kNoArray to kCount, then through kValue and kOid in
// turn for each entry, and its end brings it back to kNoArray. A list of two entries is thus five
// elements: count, value, oid, value, oid. The entries gather here and go to the store only when
// their array has ended.
class RankScore::SerializeInData : public SerializeIn::Listener::Data {
 public:
  enum State { kNoArray, kCount, kValue, kOid };

  // A failed allocation leaves entries null instead of throwing; OnSerializeBeginArray reports it
  // when the first list starts.
  SerializeInData(SerializeIn* in, uint32_t maxLength)
      : Data(in), entries(new (std::nothrow) RANK_DATA[maxLength]) {}
  ~SerializeInData() override { delete[] entries; }

  State state = kNoArray;
  RANK_DATA* entries;  // maxLength entries; null when they could not be had
  uint32_t count = 0;  // announced by the array
  // Whole entries taken so far: it goes up with the oid, the second half of a pair.
  uint32_t read = 0;
  uint64_t oid = 0;  // the array's ranked oid
};

namespace {

bool RefuseBackup(const char* what, uint64_t value) {
  return parts::Damaged(RankScore::LOGGER_NAME, "Damaged rank backup: %s %" PRIu64, what, value);
}

bool ValidOid(uint64_t oid) { return oid >= RankScore::kMinOid && oid <= RankScore::kMaxOid; }

// A quoted hexadecimal element, as the backup writes values and oids.
bool HexElement(const Value& value, const unsigned char* text, unsigned length, uint64_t& out) {
  const char* first = reinterpret_cast<const char*>(text);
  // The value must have come as a string; a plain number, the form used for the entry count, is
  // refused here.
  return value.GetType() == kStringType && text != nullptr && length > 0 &&
         SerializeIn::ExtractHex(first, first + length, out);
}

}  // namespace

RankScore::RankScore(Pool* pool, StructureMngr* mngr, uint64_t sid, DataType type, uint32_t maxLength)
    : RemovableStructure(mngr, sid), pool_(pool), type_(type) {
  if (!Open(sid == kNoSid, maxLength)) SetFailed();
}

bool RankScore::Open(bool creating, uint32_t maxLength) {
  // Tested before anything is opened, so a type that cannot be ranked creates no header, tree or
  // heap.
  if (type_ != kIntType && type_ != kDoubleType && type_ != kLongType) {
    return Error::Fail(Error::kInvalidDataType);
  }
  if (creating && maxLength == 0) return Error::Fail(Error::kInvalidArgument);
  // A longer request is cut to kMaxLength, not refused. It matters only on creation, where the
  // Fill step below writes it to the header.
  const uint32_t stored = maxLength < kMaxLength ? maxLength : kMaxLength;
  header_ = parts::OpenStructure(
      pool_, mngr_, kHeaderBytes, sid_, lock_, LOGGER_NAME,
      parts::Fill([stored](uint8_t* h) { rec::StoreU32(h, kOffMaxLength, stored); }),
      parts::Part(tree_, kOffTree, "rank store key tree"), parts::Part(heap_, kOffHeap, "rank store heap"),
      // Every list count is held against it: one above kMaxLength would let
      // a list's byte size wrap.
      parts::Check([](const uint8_t* h) {
        const uint32_t n = rec::LoadU32(h, kOffMaxLength);
        return (n >= 1 && n <= kMaxLength) || parts::Damaged(LOGGER_NAME, "Damaged rank store: maxLength %u", n);
      }));
  if (header_ == nullptr) return false;
  // Taken from the header, not from the argument: a reopened store keeps the length it was created
  // with, whatever the caller passed.
  max_length_ = rec::LoadU32(header_, kOffMaxLength);
  return true;
}

RankScore::~RankScore() {
  // A removed heap gives back its whole segment: lists need no freeing.
  if (IsRemoved()) {
    // The marks have to be set before the deletes below. Either part may be null when opening
    // failed.
    if (heap_ != nullptr) heap_->SetRemoved();
    if (tree_ != nullptr) tree_->SetRemoved();
  }
  delete heap_;
  delete tree_;
  // Given up last, after both parts are closed.
  if (lock_ != nullptr) mngr_->Unlock(lock_);
}

// ---- lists ----------------------------------------------------------------------

bool RankScore::FindList(uint64_t oid, uint64_t& address) const {
  unsigned long long a = 0;
  if (tree_ == nullptr || tree_->IsEmpty() || !tree_->GetValue(oid, a)) return false;
  address = a;
  return true;
}

bool RankScore::HasRank(uint64_t oid) const {
  return tree_ != nullptr && !tree_->IsEmpty() && tree_->Exists(oid);
}

// On success the caller holds the pin in extent and must unpin it. On null nothing is left pinned
// and n must not be used.
uint8_t* RankScore::PinList(uint64_t oid, uint64_t address, bool write, Extent*& extent, uint32_t& n) const {
  uint32_t bytes = 0;
  uint8_t* block = static_cast<uint8_t*>(heap_->Pin(address, write, extent, &bytes));
  if (block == nullptr) return nullptr;  // the heap reported it
  // A block too short for the count itself is read as having 0 entries, not read past its end.
  n = bytes >= 4 ? rec::LoadU32(block, 0) : 0;
  // The count is held against the block's real size, so loops over n entries stay inside the
  // block.
  if (ValidCount(n) && BlockBytes(n) <= bytes) return block;
  heap_->UnpinPage(extent);
  extent = nullptr;
  parts::Damaged(LOGGER_NAME, "Damaged rank list of oid %" PRIu64 ": %u entries in %u bytes", oid, n, bytes);
  return nullptr;
}

// The count takes the first 4 bytes and the entries follow without padding: entry 0 has its value
// at byte 4 and its oid at byte 12. The caller must have the block pinned for writing, with room
// for BlockBytes(n).
void RankScore::StoreEntries(uint8_t* block, const RANK_DATA* entries, uint32_t n) const {
  rec::StoreU32(block, 0, n);
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t v = entries[i].value;
    if (type_ == kIntType) v = static_cast<uint32_t>(v);  // stored bytes never depend on the caller's
    rec::StoreU64(block, 4 + kEntryBytes * i, v);
    rec::StoreU64(block, 12 + kEntryBytes * i, entries[i].oid);
  }
}

RankScore::RANK_DATA RankScore::LoadEntry(const uint8_t* block, uint32_t i) const {
  RANK_DATA d;
  d.value = rec::LoadU64(block, 4 + kEntryBytes * i);
  // Cleared on reading too, so that values of int entries can be compared as whole 64-bit numbers.
  if (type_ == kIntType) d.value = static_cast<uint32_t>(d.value);
  d.oid = rec::LoadU64(block, 12 + kEntryBytes * i);
  return d;
}

// Copies at most max entries, best first as stored, so out stays usable after the unpin. With max
// above 0, a result of 0 means the list could not be read; Backup relies on that.
uint32_t RankScore::ReadList(uint64_t oid, uint64_t address, uint32_t max, RANK_DATA* out) const {
  Extent* e = nullptr;
  uint32_t n = 0;
  const uint8_t* block = PinList(oid, address, false, e, n);
  if (block == nullptr) return 0;
  if (n > max) n = max;
  for (uint32_t i = 0; i < n; ++i) out[i] = LoadEntry(block, i);
  heap_->UnpinPage(e);
  return n;
}

// Stores the first list of an oid; an oid that has one already is refused and must go through
// Update. The block is filled and unpinned before the tree names it, so no key leads to a
// half-written list.
bool RankScore::Insert(uint64_t oid, const RANK_DATA* entries, uint32_t n) {
  if (tree_ == nullptr || heap_ == nullptr) return Error::Fail(Error::kOperationFailed);
  if (!ValidCount(n) || entries == nullptr || HasRank(oid)) return Error::Fail(Error::kInvalidArgument);
  uint64_t address = BuddyMem::kNoAddress;
  Extent* e = nullptr;
  uint8_t* block = static_cast<uint8_t*>(heap_->Alloc(BlockBytes(n), address, e));
  if (block == nullptr) return false;
  StoreEntries(block, entries, n);
  heap_->UnpinPage(e);
  unsigned long long a = address;
  bool existed = false;
  if (tree_->Insert(oid, &a, &existed) && !existed) return true;
  // Kept aside because the Release below may change errno.
  int code = existed ? static_cast<int>(Error::kInvalidArgument) : errno;
  heap_->Release(address);
  errno = code;
  return false;
}

bool RankScore::Update(uint64_t oid, const RANK_DATA* entries, uint32_t n) {
  if (tree_ == nullptr || heap_ == nullptr) return Error::Fail(Error::kOperationFailed);
  uint64_t address = 0;
  if (!ValidCount(n) || entries == nullptr || !FindList(oid, address)) {
    return Error::Fail(Error::kInvalidArgument);
  }
  uint64_t moved = address;
  Extent* e = nullptr;
  // The address is passed in as moved and may come back changed when the new size does not fit in
  // place.
  uint8_t* block = static_cast<uint8_t*>(heap_->Realloc(BlockBytes(n), moved, e));
  if (block == nullptr) return false;  // the old list stays
  StoreEntries(block, entries, n);
  heap_->UnpinPage(e);
  // The tree needs writing only when the block has moved.
  if (moved == address || tree_->SetValue(oid, moved)) return true;
  // The old block is gone: the oid loses its list rather than keep it.
  int code = errno;
  heap_->Release(moved);
  tree_->RemoveKey(oid);
  errno = code;
  return false;
}

// Returns 0 both for an oid without a list and for a list that cannot be read.
uint32_t RankScore::Select(uint64_t oid, uint32_t max, RANK_DATA* out) const {
  uint64_t address = 0;
  if (max == 0 || out == nullptr || !FindList(oid, address)) return 0;
  return ReadList(oid, address, max, out);
}

bool RankScore::Remove(uint64_t oid, uint64_t item) { return RemoveEntry(oid, item, nullptr); }

bool RankScore::Remove(uint64_t oid, uint64_t item, uint64_t value) {
  // Brings the value to the form LoadEntry returns: an int -1 passed sign-extended, all 64 bits
  // set, becomes 0xFFFFFFFF and matches the stored entry.
  if (type_ == kIntType) value = static_cast<uint32_t>(value);
  return RemoveEntry(oid, item, &value);
}

// Removes the first entry with this item and, when value is given, this value. True means that a
// full list was hit and given up as a whole; false covers a missing or unreadable list, no
// matching entry, and a list that was merely shortened.
bool RankScore::RemoveEntry(uint64_t oid, uint64_t item, const uint64_t* value) {
  uint64_t address = 0;
  if (!FindList(oid, address)) return false;
  Extent* e = nullptr;
  uint32_t n = 0;
  uint8_t* block = PinList(oid, address, false, e, n);
  if (block == nullptr) return false;
  // A double's two zeros are one value: the link keeps whichever came
  // first for both, and an entry may hold the other.
  RANK_DATA wanted;
  wanted.value = value == nullptr ? 0 : *value;
  // The bits are compared first, so a NaN matches an entry with the same bits although it is not
  // equal to itself as a double.
  auto same = [&](const RANK_DATA& d) {
    return d.value == wanted.value || (type_ == kDoubleType && d.GetDouble() == wanted.GetDouble());
  };
  // n stands for "not found" and also keeps the loop going until a match.
  uint32_t found = n;
  for (uint32_t i = 0; i < n && found == n; ++i) {
    RANK_DATA d = LoadEntry(block, i);
    if (d.oid == item && (value == nullptr || same(d))) found = i;
  }
  if (found == n) {
    heap_->UnpinPage(e);
    return false;
  }
  // A list of one entry is dropped as well, since a stored list has at least one. With a maximum
  // length of 3, removing from 3 entries drops the list and returns true, while removing from 2
  // leaves 1 and returns false.
  if (n == max_length_ || n == 1) {
    // The pin is returned first, because Drop releases this very block.
    heap_->UnpinPage(e);
    Drop(oid, address);
    return n == max_length_;  // a full list lost an entry only the graph can replace
  }
  uint8_t* at = block + 4 + kEntryBytes * found;
  // Closes the gap and keeps the rank order: with n = 5 and found = 1, the entries 2, 3 and 4 each
  // move down one place. The block keeps its size.
  std::memmove(at, at + kEntryBytes, static_cast<size_t>(n - found - 1) * kEntryBytes);
  rec::StoreU32(block, 0, n - 1);
  // The list was pinned without write, so the change has to be reported before the unpin.
  heap_->SetDirty(e);
  heap_->UnpinPage(e);
  return false;
}

bool RankScore::Drop(uint64_t oid, uint64_t address) {
  bool released = heap_->Release(address);
  // RemoveKey stands first so that it runs even when the release failed; otherwise the key would
  // go on naming the block.
  return tree_->RemoveKey(oid) && released;
}

// ---- statistics -----------------------------------------------------------------

uint64_t RankScore::Count() const { return tree_ == nullptr ? 0 : tree_->Count(); }

uint64_t RankScore::Bytes() const {
  return (tree_ == nullptr ? 0 : tree_->Bytes()) + (heap_ == nullptr ? 0 : heap_->Bytes());
}

uint64_t RankScore::Allocated() const {
  return (tree_ == nullptr ? 0 : tree_->Allocated()) + (heap_ == nullptr ? 0 : heap_->Allocated());
}

void RankScore::GetStructures(Structures& stats) const {
  if (tree_ != nullptr) tree_->GetStructures(stats);
  if (heap_ != nullptr) {
    // The heap's figures are added here to the stats.o group, while the tree adds its own.
    stats.o.count += static_cast<int64_t>(heap_->Count());
    stats.o.bytes += heap_->Bytes();
    stats.o.allocated += heap_->Allocated();
  }
}

// ---- backup ---------------------------------------------------------------------

void RankScore::Backup(SerializeOut* out) {
  out->BeginObject(Serialize::RANKSCORE_DATA);
  if (tree_ != nullptr && !tree_->IsEmpty() && out->IsOk()) {
    RANK_DATA* list = new (std::nothrow) RANK_DATA[max_length_];
    if (list == nullptr) {
      Error::Set(Error::kOutOfMemory);
      out->SetOk(false);
    }
    KeyTree::Iterator it(tree_);
    while (list != nullptr && it.HasCurrent() && out->IsOk()) {
      const uint64_t oid = it.Current();
      const uint32_t n = ReadList(oid, KeyTree::LoadValue(it.CurrentValue()), max_length_, list);
      // The buffer has max_length_ entries, the longest list the store is meant to hold, so
      // nothing is cut off.
      if (n == 0) {
        out->SetOk(false);  // a damaged list is not left out silently
        break;
      }
      // Advances before the list is written, because EndArray below must know whether another list
      // follows. The oid and entries were already copied.
      it.Scan();
      out->BeginArray(out->ToHex(oid));
      // The count comes first and in decimal, so that a restore can tell a list that was cut
      // short.
      out->AddElem(static_cast<uint64_t>(n), true);
      for (uint32_t i = 0; i < n; ++i) {
        uint64_t v = list[i].value;
        // Ints go out sign-extended: -1 is written as a 64-bit number with all bits set, and a
        // restore keeps its low 32 bits.
        if (type_ == kIntType) v = static_cast<uint64_t>(static_cast<int64_t>(list[i].GetInt()));
        out->AddElemHex(v, true);
        out->AddElemHex(list[i].oid, i + 1 < n);
      }
      out->EndArray(it.HasCurrent());
    }
    // A failed page read also ends the loop and would otherwise pass for the end of the tree.
    if (it.Failed()) out->SetOk(false);
    delete[] list;
  }
  out->EndObject(false);
}

bool RankScore::Restore(SerializeIn* in) {
  // The ok flag is cleared here by hand, as PushListener, which clears it on its own failures, is
  // not reached.
  if (tree_ == nullptr) {
    in->SetOk(false);
    return Error::Fail(Error::kOperationFailed);
  }
  // max_length_ sizes the entry buffer, and the count check in OnSerializeElement keeps every list
  // within it.
  return parts::PushListener<SerializeInData>(in, this, max_length_);
}

// Lists are arrays directly inside the one object, so a nested object is refused, as attributes
// are below.
bool RankScore::OnSerializeBeginObject(Data*, const wchar_t*) { return RefuseBackup("object in", 0); }

bool RankScore::OnSerializeAttribute(Data*, const wchar_t*, Value*) {
  return RefuseBackup("attribute in", 0);
}

bool RankScore::OnSerializeBeginArray(Data* data, const wchar_t* name) {
  SerializeInData* d = static_cast<SerializeInData*>(data);
  uint64_t oid = 0;
  if (d->state != SerializeInData::kNoArray) return RefuseBackup("array inside a list of", d->oid);
  // The array's name is the ranked oid in hexadecimal. If the name cannot be parsed, the log shows
  // whatever oid holds, 0 when nothing was extracted.
  if (name == nullptr || name[0] == 0 || !SerializeIn::ExtractHex(name, oid) || !ValidOid(oid)) {
    return RefuseBackup("ranked oid", oid);
  }
  // Catches an oid listed twice in the backup as well as one that had a list before the restore.
  if (HasRank(oid)) return RefuseBackup("second list of", oid);
  if (d->entries == nullptr) return Error::Fail(Error::kOutOfMemory);
  d->oid = oid;
  d->count = 0;
  d->read = 0;
  d->state = SerializeInData::kCount;
  return true;
}

bool RankScore::OnSerializeElement(Data* data, Value& value, const unsigned char* text, unsigned length) {
  SerializeInData* d = static_cast<SerializeInData*>(data);
  uint64_t v = 0;
  switch (d->state) {
    case SerializeInData::kNoArray:
      return RefuseBackup("element outside a list", 0);
    case SerializeInData::kCount:
      // Refuses 0 and any count above this store's own maximum, so a backup from a store with
      // longer lists fails rather than being shortened.
      if (!SerializeIn::ToUnsigned(value, max_length_, v) || v == 0) return RefuseBackup("entry count of", d->oid);
      d->count = static_cast<uint32_t>(v);
      d->state = SerializeInData::kValue;
      return true;
    case SerializeInData::kValue:
      // Tested before the value is stored: with a count of 2, a sixth element is refused here and
      // never reaches entries[2].
      if (d->read == d->count) return RefuseBackup("more entries than announced for", d->oid);
      if (!HexElement(value, text, length, v)) return RefuseBackup("entry value of", d->oid);
      d->entries[d->read].value = type_ == kIntType ? static_cast<uint32_t>(v) : v;
      d->state = SerializeInData::kOid;
      return true;
    case SerializeInData::kOid:
      if (!HexElement(value, text, length, v) || !ValidOid(v)) return RefuseBackup("entry oid", v);
      // Only the oid completes an entry, so read moves on here and not at the value.
      d->entries[d->read++].oid = v;
      d->state = SerializeInData::kValue;
      return true;
  }
  return false;
}

bool RankScore::OnSerializeEndArray(Data* data) {
  // An empty array is refused too: its state is still kCount.
  SerializeInData* d = static_cast<SerializeInData*>(data);
  // Ends after an entry's oid, with as many entries as announced.
  if (d->state != SerializeInData::kValue || d->read != d->count) {
    return RefuseBackup("incomplete list of", d->oid);
  }
  d->state = SerializeInData::kNoArray;
  // The first write of this list to the store; one refused earlier leaves nothing behind. A failed
  // Insert is passed on as false.
  return Insert(d->oid, d->entries, d->count);
}

bool RankScore::OnSerializeEndObject(Data* data) {
  // Popping deletes data along with its entry buffer, so nothing may use it afterwards.
  data->GetIn()->Pop();
  return true;
}

}  // namespace kuvcore
