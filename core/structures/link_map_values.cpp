// Link::MapValues: creation and reopening, group look-up and growth, member
// reads and writes, and the member walk.
#include "core/structures/link_map_values.h"

#include <cerrno>
#include <cstring>

#include "core/base/error.h"
#include "core/base/serialize/serialize_out.h"
#include "core/structures/part_helpers.h"

namespace kuvcore {

namespace {

// Keeps a fixed-width vid per oid in groups of 64 members. An access splits the oid into group key
// and member number, finds the group's first word through index_, and pins words of words_ to
// reach the presence bit and the vid bytes. Set makes a missing group through AppendGroup, while
// Remove clears just the bit. Get can hand the group it found to a following Set, which then skips
// the index. Iterator and Export walk the index in key order and read the groups it names.
const char* const kLoggerName = "Link";

}  // namespace

// For width 4 a word holds 8 / 4 = 2 vids and a group takes ((4 * 64) >> 3) | 1 = 33 words; the 1
// is the presence word. Width 0 leaves per_word_ at 0, so Get, Set and Export return before they
// would divide by it.
Link::MapValues::MapValues(Pool* pool, uint32_t width, StructureMngr* mngr, uint64_t sid)
    : RemovableStructure(mngr, sid),
      width_(width),
      per_word_(width == 0 ? 0 : 8 / width),
      words_per_group_(((width * kMembers) >> 3) | 1) {
  if (width != 0 && width != 1 && width != 4 && width != 8) {
    Error::Set(Error::kInvalidArgument);
    SetFailed();
    return;
  }
  slot_ = parts::OpenStructure(pool, mngr, Slot::kBytes, sid_, lock_, kLoggerName,
                               parts::Part(index_, Slot::kOffIndex, "value map group index"),
                               parts::Part(words_, Slot::kOffWords, "value map word sequence"));
  if (slot_ == nullptr) SetFailed();
}

// Both parts are told whether the map itself was removed, and the lock is given back after they
// are closed. lock_ is still null when the constructor refused the width.
Link::MapValues::~MapValues() {
  parts::ClosePart(index_, IsRemoved());
  parts::ClosePart(words_, IsRemoved());
  if (lock_ != nullptr) mngr_->Unlock(lock_);
}

uint64_t Link::MapValues::Count() const { return index_ == nullptr ? 0 : index_->Count(); }

uint64_t Link::MapValues::Bytes() const {
  return (index_ == nullptr ? 0 : index_->Bytes()) + (words_ == nullptr ? 0 : words_->Bytes());
}

uint64_t Link::MapValues::Allocated() const {
  return (index_ == nullptr ? 0 : index_->Allocated()) + (words_ == nullptr ? 0 : words_->Allocated());
}

void Link::MapValues::GetStructures(Structures& stats) const {
  if (index_ != nullptr) index_->GetStructures(stats);
  if (words_ != nullptr) words_->GetStructures(stats);
}

int Link::MapValues::FindGroup(uint32_t g, uint64_t& h) {
  unsigned long long position = 0;
  int r = parts::FindValue(index_, g, position);
  h = position;
  return r;
}

bool Link::MapValues::AppendGroup(uint32_t g, uint64_t& h) {
  // The words come first: an entry names only a group that exists whole. A
  // failure part-way leaves unnamed words, which nothing reads.
  const unsigned long long zero = 0;
  uint64_t first = 0;
  // Width 8 takes 65 appends. Only the first number is kept, because VidWord counts on from it, so
  // the words of a group must be numbered without a gap.
  for (uint32_t k = 0; k < words_per_group_; ++k) {
    uint64_t n = words_->Append(&zero);
    if (n == 0) return false;
    if (k == 0) first = n;
  }
  unsigned long long position = first;
  if (!index_->Insert(g, &position)) return false;
  h = first;
  return true;
}

bool Link::MapValues::ReadWord(uint64_t word, uint64_t& out) {
  Extent* e = nullptr;
  const uint8_t* p = words_->Pin(word, false, e);
  if (p == nullptr) return false;
  out = rec::LoadU64(p, 0);
  words_->Unpin(e);
  return true;
}

bool Link::MapValues::ReadVid(uint64_t h, uint32_t i, unsigned char* out) {
  Extent* e = nullptr;
  const uint8_t* p = words_->Pin(VidWord(h, i), false, e);
  if (p == nullptr) return false;
  std::memcpy(out, p + VidOffset(i), width_);
  words_->Unpin(e);
  return true;
}

bool Link::MapValues::ReadGroup(uint64_t h, uint64_t* words) {
  uint32_t k = 0;
  // k lives outside the visitor, so filling goes on at the right index when the group arrives in
  // more than one run of elements.
  return parts::VisitElements(words_, h, words_per_group_, false, [&](uint8_t* p, uint64_t n, uint32_t size) {
    for (uint64_t i = 0; i < n; ++i) words[k++] = rec::LoadU64(p, static_cast<uint32_t>(i * size));
    return true;
  });
}

void Link::MapValues::Export(SerializeOut* out) {
  if (!out->IsOk() || width_ == 0 || index_->IsEmpty()) return;
  uint64_t words[kMembers + 1];
  // Width 8 has its own case because shifting a 64-bit value by 64 is undefined. Width 4 gives
  // 0xFFFFFFFF.
  const uint64_t mask = width_ == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width_)) - 1;
  GroupIndex::Iterator it(index_);
  while (out->IsOk() && it.HasCurrent()) {
    const uint64_t g = it.Current();
    const uint8_t* value = it.CurrentValue();
    const uint64_t h = value == nullptr ? 0 : GroupIndex::LoadValue(value);
    // The step comes before the writing so that EndArray below can be told whether another group
    // follows. h is already loaded, and value is not used after this.
    it.Scan();
    if (h == 0 || !ReadGroup(h, words)) {
      out->SetOk(false);
      return;
    }
    out->BeginArray(out->ToHex(g << 6));
    const uint64_t presence = words[0];
    uint64_t run = 0;  // absent members since the last vid written
    for (uint32_t i = 0; i < kMembers; ++i) {
      if (((presence >> i) & 1) == 0) {
        ++run;
        continue;
      }
      // A run is held back until the next vid or the end of the group. With members 0 and 3
      // present the array is a vid, a run of 2, a vid and a run of 60.
      if (run > 0) out->AddElem(0, run, true);
      run = 0;
      const uint64_t word = words[1 + i / per_word_];
      out->AddElemHex((word >> (8 * VidOffset(i))) & mask, i + 1 < kMembers);
    }
    if (run > 0) out->AddElem(0, run, false);
    out->EndArray(it.HasCurrent());
  }
  if (it.Failed()) out->SetOk(false);
}

bool Link::MapValues::SamePage(uint64_t a, uint64_t b) const {
  const uint64_t perPage = words_->GetElementsPerPage();
  // Word numbers start at 1, hence the - 1. With 512 words to a page, words 512 and 513 give pages
  // 0 and 1; without it both would give 1.
  return (a - 1) / perPage == (b - 1) / perPage;
}

bool Link::MapValues::Get(uint64_t oid, unsigned char* out, bool* failed, Place* place) {
  if (failed != nullptr) *failed = false;
  if (width_ == 0 || oid > kMaxOid) return false;
  // Oid 200 is member 8 of group 3, as 200 = 3 * 64 + 8.
  const uint32_t g = static_cast<uint32_t>(oid >> 6);
  const uint32_t i = static_cast<uint32_t>(oid & 63);
  uint64_t h = 0, presence = 0;
  int found = FindGroup(g, h);
  if (found > 0 && place != nullptr) place->h = h;
  bool ok = found >= 0;
  bool present = false;
  bool read = false;
  if (found > 0) {
    // The presence word and the vid mostly share a page: one pin reads both.
    const uint64_t w = VidWord(h, i);
    Extent* e = nullptr;
    const uint8_t* p = words_->Pin(h, false, e);
    ok = p != nullptr;
    if (ok) {
      presence = rec::LoadU64(p, 0);
      present = ((presence >> i) & 1) != 0;
      if (present && SamePage(h, w)) {
        // p points at word h, so the vid is reached by whole words and then bytes. At width 4,
        // member 5 lies in word h + 3 at byte 4, which is p + 28.
        std::memcpy(out, p + (w - h) * 8 + VidOffset(i), width_);
        read = true;
      }
      words_->Unpin(e);
    }
    if (ok && present && !read) ok = ReadVid(h, i, out);
  }
  if (!ok) {
    if (failed != nullptr) *failed = true;
    return false;
  }
  return present;
}

bool Link::MapValues::Set(uint64_t oid, const unsigned char* in, Place* place) {
  if (oid > kMaxOid) return Error::Fail(Error::kInvalidObject);
  if (width_ == 0) return Error::Fail(Error::kInvalidArgument);
  const uint32_t g = static_cast<uint32_t>(oid >> 6);
  const uint32_t i = static_cast<uint32_t>(oid & 63);
  uint64_t h = place != nullptr ? place->h : 0;
  // A place still at 0 means that no group is known, so the index is asked and the place is filled
  // for the next call.
  if (h == 0) {
    int found = FindGroup(g, h);
    if (found < 0) return false;
    if (found == 0 && !AppendGroup(g, h)) return false;
    if (place != nullptr) place->h = h;
  }
  // Both words pinned before either changes, so that a refused pin leaves
  // the member as it was; one pin when they share a page.
  const uint64_t w = VidWord(h, i);
  Extent* pe = nullptr;
  uint8_t* presence = words_->Pin(h, true, pe);
  if (presence == nullptr) return false;
  Extent* ve = nullptr;
  // ve stays null when the page is shared, which later tells that there is no second pin to give
  // back.
  uint8_t* vid = SamePage(h, w) ? presence + (w - h) * 8 : words_->Pin(w, true, ve);
  if (vid == nullptr) {
    words_->Unpin(pe);
    return false;
  }
  std::memcpy(vid + VidOffset(i), in, width_);
  rec::StoreU64(presence, 0, rec::LoadU64(presence, 0) | (uint64_t{1} << i));
  if (ve != nullptr) words_->Unpin(ve);
  words_->Unpin(pe);
  return true;
}

bool Link::MapValues::Remove(uint64_t oid) {
  if (oid > kMaxOid) return Error::Fail(Error::kInvalidObject);
  if (width_ == 0) return true;
  const uint32_t g = static_cast<uint32_t>(oid >> 6);
  const uint32_t i = static_cast<uint32_t>(oid & 63);
  uint64_t h = 0;
  int found = FindGroup(g, h);
  // A missing group means the oid is absent already and counts as success; only -1 is a failure.
  if (found <= 0) return found == 0;
  Extent* e = nullptr;
  uint8_t* presence = words_->Pin(h, true, e);
  if (presence == nullptr) return false;
  rec::StoreU64(presence, 0, rec::LoadU64(presence, 0) & ~(uint64_t{1} << i));
  words_->Unpin(e);
  return true;
}

Link::MapValues::Iterator::Iterator(MapValues* map) : map_(map), groups_(map->index_) {
  if (map_->width_ == 0) return;  // a map without values holds no member
  started_ = true;
  Advance();
}

Link::MapValues::Iterator::~Iterator() = default;

// member_ starts at kMembers, so the first call goes straight to loading a group; later calls step
// past the member just returned. If bits 3 and 10 are set and member_ is 4, the shifted word has
// its lowest bit at 6, and 4 + 6 gives member 10.
void Link::MapValues::Iterator::Advance() {
  ++member_;
  for (;;) {
    if (member_ >= kMembers) {
      if (!started_ || !groups_.HasCurrent()) {
        if (groups_.Failed()) failed_ = true;
        member_ = kMembers;
        return;
      }
      group_ = groups_.Current();
      const uint8_t* data = groups_.CurrentValue();
      h_ = data == nullptr ? 0 : GroupIndex::LoadValue(data);
      groups_.Scan();
      if (h_ == 0 || !map_->ReadWord(h_, presence_)) {
        failed_ = true;
        member_ = kMembers;
        return;
      }
      member_ = 0;
    }
    // Skip the absent members of the group in one step.
    uint64_t rest = member_ < kMembers ? presence_ >> member_ : 0;
    // This also passes over a group whose members were all removed, since its index entry stays.
    if (rest == 0) {
      member_ = kMembers;
      continue;
    }
    member_ += static_cast<uint32_t>(__builtin_ctzll(rest));
    return;
  }
}

uint64_t Link::MapValues::Iterator::Next(unsigned char* out) {
  if (!HasNext()) return ~uint64_t{0};
  if (!map_->ReadVid(h_, member_, out)) {
    failed_ = true;
    member_ = kMembers;
    return ~uint64_t{0};
  }
  // The oid is put together before Advance, which may overwrite both group_ and member_.
  uint64_t oid = (uint64_t{group_} << 6) + member_;
  Advance();
  return oid;
}

}  // namespace kuvcore
