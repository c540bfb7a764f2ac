// Edge links: the header and its parts, the set operations, the key
// iterator, and the relation's part of a backup document.
#include "core/structures/elink.h"

#include <cerrno>
#include <new>

#include "core/base/error.h"
#include "core/base/record.h"
#include "core/base/serialize/serialize_out.h"
#include "core/structures/oid_block.h"
#include "core/structures/part_helpers.h"

namespace kuvcore {

namespace {

// Stores sets of oids by key in two parts: the tree maps a key to a bitmap id and the store holds
// the bitmaps. Operations first turn the key into an id through Find, then work on that bitmap,
// and AddPairs keeps the header's pair count in step. Several bitmap calls return the same thing
// for an empty answer and for a failure, so errno is cleared beforehand and tested afterwards.
const char* const kLoggerName = "ELink";

}  // namespace

ELink::ELink(Pool* pool, StructureMngr* mngr, uint64_t sid) : RemovableStructure(mngr, sid), pool_(pool) {
  slot_ = parts::OpenStructure(pool, mngr, kSlotBytes, sid_, lock_, kLoggerName,
                               parts::Fill([](uint8_t* h) { rec::StoreU64(h, Slot::kOffPairs, 0); }),
                               parts::Part(store_, Slot::kOffStore, "edge link bitmap store"),
                               parts::Part(tree_, Slot::kOffTree, "edge link key tree"));
  if (slot_ == nullptr) {
    SetFailed();
    return;
  }
  uint32_t format = 0;
  // Only a reopened record can carry a stale upper half; a stored 0x0000000700000005, for example,
  // becomes 5.
  if (sid != kNoSid && mngr->IsUpgrading(format) && format == 9) {
    // Format 9 kept a 32-bit count in this 64-bit field: its upper half is
    // whatever the record held.
    rec::StoreU64(slot_, Slot::kOffPairs, rec::LoadU64(slot_, Slot::kOffPairs) & 0xFFFFFFFFu);
    mngr->MarkDirty(lock_);
  }
}

// Both parts are closed before the header's lock is released, and a removed relation passes its
// removal on to them.
ELink::~ELink() {
  parts::ClosePart(tree_, IsRemoved());
  parts::ClosePart(store_, IsRemoved());
  if (lock_ != nullptr) mngr_->Unlock(lock_);
}

uint64_t ELink::Count() const { return slot_ == nullptr ? 0 : rec::LoadU64(slot_, Slot::kOffPairs); }

uint64_t ELink::Bytes() const {
  return (store_ == nullptr ? 0 : store_->Bytes()) + (tree_ == nullptr ? 0 : tree_->Bytes());
}

uint64_t ELink::Allocated() const {
  return (store_ == nullptr ? 0 : store_->Allocated()) + (tree_ == nullptr ? 0 : tree_->Allocated());
}

void ELink::GetStructures(Structures& stats) const {
  if (store_ == nullptr || tree_ == nullptr) return;
  const int64_t sets = static_cast<int64_t>(store_->Count());
  stats.b.count += sets;
  stats.b.bytes += store_->Bytes();
  stats.b.allocated += store_->Allocated();
  stats.m.count += sets;
  stats.m.bytes += tree_->Bytes();
  stats.m.allocated += tree_->Allocated();
}

// A negative change relies on unsigned wraparound: with a count of 5 and a change of -1, adding
// 2^64 - 1 gives 4.
void ELink::AddPairs(int64_t change) {
  rec::StoreU64(slot_, Slot::kOffPairs, Count() + static_cast<uint64_t>(change));
  mngr_->MarkDirty(lock_);
}

// The tree's keys are signed, so a key above INT64_MAX would turn negative; it is reported absent
// instead, with id untouched. Callers may use id only when the result is 1.
int ELink::Find(uint64_t key, uint64_t& id) {
  if (key == 0 || key > static_cast<uint64_t>(INT64_MAX)) return 0;  // never stored
  unsigned long long value = 0;
  int r = parts::FindValue(tree_, static_cast<long long>(key), value);
  id = value;
  return r;
}

bool ELink::AddKey(uint64_t key, uint64_t& id) {
  // The bitmap comes first because its id is the value stored under the key. If the insertion
  // fails the bitmap is destroyed again, and errno is carried over that call so the caller sees
  // the insertion's code.
  id = store_->Create();
  if (id == Bitmap::kNone) return false;
  unsigned long long value = id;
  if (tree_->Insert(static_cast<long long>(key), &value)) return true;
  int code = errno;
  store_->Destroy_NoLock(id);
  errno = code;
  return false;
}

bool ELink::Set(uint64_t key, uint64_t member) {
  if (key == 0) return true;
  if (!oid_block::IsObjectOid(key)) return Error::Fail(Error::kInvalidObject);
  // Tested before the lookup, so that a refused member leaves no new key behind.
  if (!Bitmap::IsValidOid(member)) return Error::Fail(Error::kInvalidObject);
  uint64_t id = Bitmap::kNone;
  int found = Find(key, id);
  if (found < 0) return false;
  if (found == 0 && !AddKey(key, id)) return false;
  // Set_NoLock returns false both for a member already present and for a failure; errno alone
  // tells them apart, so a leftover code must go first.
  errno = 0;
  if (store_->Set_NoLock(id, member)) {
    AddPairs(1);
    return true;
  }
  return errno == 0;  // already a member
}

bool ELink::Reset(uint64_t member, uint64_t key) {
  uint64_t id = Bitmap::kNone;
  errno = 0;
  int found = Find(key, id);
  if (found <= 0) return false;
  errno = 0;
  if (store_->Reset_NoLock(id, member)) {
    AddPairs(-1);
    return true;
  }
  return errno == 0;  // not a member
}

uint64_t ELink::GetBitmap(uint64_t key, uint64_t* count) {
  if (count != nullptr) *count = 0;
  uint64_t id = Bitmap::kNone;
  errno = 0;
  if (Find(key, id) <= 0) return Bitmap::kNone;
  if (count != nullptr) {
    // A count of 0 with errno still 0 is an emptied set, whose id is returned all the same.
    uint64_t n = store_->Count(id);
    if (n == 0 && errno != 0) return Bitmap::kNone;
    *count = n;
  }
  return id;
}

bool ELink::Exists(uint64_t key, uint64_t* first) {
  uint64_t id = Bitmap::kNone;
  errno = 0;
  if (Find(key, id) <= 0) return false;
  uint64_t min = store_->Min_NoLock(id);
  if (min == Bitmap::kNone && errno != 0) return false;
  if (first != nullptr) *first = min;
  return true;
}

// ---- iterator ---------------------------------------------------------------

ELink::Iterator::Iterator(ELink* link, uint64_t key) {
  uint64_t id = Bitmap::kNone;
  errno = 0;
  int found = link->Find(key, id);
  if (found < 0) {
    failed_ = true;
    return;
  }
  // it_ stays null and failed_ false, so an absent key walks like an empty set.
  if (found == 0) return;
  it_ = new (std::nothrow) Bitmap::Iterator(link->store_, id);
  if (it_ == nullptr) {
    Error::Set(Error::kOutOfMemory);
    failed_ = true;
    return;
  }
  // The bitmap iterator reaches the smallest member on its first step.
  it_->NextBit_NoLock();
}

ELink::Iterator::~Iterator() { delete it_; }

uint64_t ELink::Iterator::Next() {
  if (it_ == nullptr) return Bitmap::kNone;
  it_->NextBit_NoLock();
  return it_->Current();
}

// ---- backup -----------------------------------------------------------------

void ELink::Backup(SerializeOut* out) {
  if (!out->IsOk() || tree_->IsEmpty()) return;
  KeyTree::Iterator it(tree_);
  while (out->IsOk() && it.HasCurrent()) {
    const uint64_t key = static_cast<uint64_t>(it.Current());
    const uint64_t id = KeyTree::LoadValue(it.CurrentValue());
    // Moves on before writing, so that EndArray can be told whether another key follows; key and
    // id are copied out first because they belong to the entry being left.
    it.Scan();
    out->BeginArray(out->ToHex(key));
    store_->Backup(id, out);
    out->EndArray(it.HasCurrent());
  }
  if (it.Failed()) out->SetOk(false);
}

bool ELink::Restore(SerializeIn* in) { return parts::PushListener<SerializeInData>(in, this); }

bool ELink::OnSerializeBeginArray(Data* base, const wchar_t* name) {
  SerializeInData* data = static_cast<SerializeInData*>(base);
  uint64_t key = 0;
  if (name == nullptr || !SerializeIn::ExtractHex(name, key) || !oid_block::IsObjectOid(key)) return false;
  uint64_t id = Bitmap::kNone;
  if (Find(key, id) != 0 || !AddKey(key, id)) return false;  // given twice, or a failure
  // The members and the array's end go to the bitmap's listener, which adds
  // the set's size to the counter.
  return store_->Restore(id, data->GetIn(), &data->pairs);
}

bool ELink::OnSerializeEndObject(Data* base) {
  SerializeInData* data = static_cast<SerializeInData*>(base);
  // The total must be read before Pop frees it.
  AddPairs(static_cast<int64_t>(data->pairs));
  data->GetIn()->Pop();  // deletes data
  return true;
}

// A relation's object holds only arrays named by key, so a nested object, an attribute or an
// element outside an array stops the reader.
bool ELink::OnSerializeBeginObject(Data*, const wchar_t*) { return false; }

bool ELink::OnSerializeAttribute(Data*, const wchar_t*, Value*) { return false; }

bool ELink::OnSerializeEndArray(Data*) { return false; }

bool ELink::OnSerializeElement(Data*, Value&, const unsigned char*, unsigned) { return false; }

}  // namespace kuvcore
