// DbHeader and DbHeaderSegment: the header record in extent 0.
#include "core/storage/db_header.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/base/file.h"
#include "core/base/log.h"
#include "core/base/record.h"
#include "core/storage/extent.h"
#include "core/storage/pool.h"

namespace kuvcore {

namespace {

// Keeps extent 0 pinned through a one-extent segment and works on its record at fixed offsets
// inside the pinned frame. Setters change the frame and mark the extent dirty; the bytes reach the
// file later, through Flush, which keeps the pin, or through Close, which gives it up. After the
// constructor, IsOk must hold before a field is touched; a new record is then filled by InitNew,
// an existing one checked by Validate.
const char* const kLoggerName = "DbHeader";

void LogSevere(const char* message) {
  LogProducer log(kLoggerName, LogMngr::Get(kLoggerName));
  if (log.IsLoggable(LogLevel::kSevere)) log.LogSevere(message);
}

// Internal invariants of the header segment: no input reaches them.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "DbHeaderSegment: %s\n", what);
  std::abort();
}

}  // namespace

// --- DbHeaderSegment ---

DbHeaderSegment::DbHeaderSegment(Pool* pool, uint64_t extentType)
    : pool_(pool), type_(extentType) {}

DbHeaderSegment::~DbHeaderSegment() {
  // DbHeader::Close has normally unpinned by now; Unpin nulls extent_, so the handle is not
  // released twice.
  if (extent_ != nullptr) Unpin(extent_);
}

uint32_t DbHeaderSegment::GetPageSize() const { return kExtentPayloadBytes; }

uint64_t DbHeaderSegment::Allocated() const {
  return static_cast<uint64_t>(CountExtents()) * kExtentBytes;
}

void DbHeaderSegment::Clear() { Die("Clear is not supported"); }

void DbHeaderSegment::Free(uint64_t) { Die("Free is not supported"); }

void* DbHeaderSegment::Alloc(Extent*& extent, bool, uint64_t& page) {
  if (extent_ != nullptr) Die("extent 0 is held already");
  extent = nullptr;
  page = ~static_cast<uint64_t>(0);
  Extent* e = new (std::nothrow) Extent(this);
  if (e == nullptr) {
    Error::Set(Error::kOutOfMemory);
    return nullptr;
  }
  pool_->Init(e);
  // The handle has no number yet, so this pin gives it one, and the caller has to check that it is
  // 0. It is pinned dirty because the new record must be written.
  uint8_t* frame = static_cast<uint8_t*>(pool_->Pin(e, true, type_));
  if (frame == nullptr) {
    // The cleanup calls may change errno, so the pin's own error is kept across them.
    int err = errno;
    pool_->Clear(e, e->HasNumber());
    delete e;
    errno = err;
    return nullptr;
  }
  extent_ = e;
  extent = e;
  page = 0;
  return frame + kExtentHeaderBytes;
}

void* DbHeaderSegment::Pin(uint64_t page, bool dirty, Extent*& extent) {
  if (page != 0 || extent_ != nullptr) Die("only page 0 is pinned, once");
  extent = nullptr;
  Extent* e = new (std::nothrow) Extent(this);
  if (e == nullptr) {
    Error::Set(Error::kOutOfMemory);
    return nullptr;
  }
  pool_->Init(e);
  // The number has to be set before the pool sees the pin: a handle without one would be taken for
  // a new extent instead of the existing extent 0.
  e->SetNumber(0);
  uint8_t* frame = static_cast<uint8_t*>(pool_->Pin(e, dirty, type_));
  if (frame == nullptr) {
    int err = errno;
    pool_->Clear(e, false);
    delete e;
    errno = err;
    return nullptr;
  }
  extent_ = e;
  extent = e;
  return frame + kExtentHeaderBytes;
}

void DbHeaderSegment::Unpin(Extent* extent) {
  if (extent == nullptr || extent != extent_) Die("unpin of a handle not held");
  // The file keeps the last header that matched what reached it.
  if (pool_->WritesFailed()) extent->SetClean();
  // Any decision to drop the changes must come before this point, since both the unpin and the
  // clear can write a dirty extent. The handle is deleted here, so the caller's copy of the
  // pointer is dead afterwards.
  pool_->Unpin(extent);
  pool_->Clear(extent, false);
  delete extent;
  extent_ = nullptr;
}

void DbHeaderSegment::SetDirty(Extent* extent) {
  if (extent == nullptr || extent != extent_) Die("dirty mark of a handle not held");
  extent->SetDirty();
}

uint64_t DbHeaderSegment::Flush() {
  if (extent_ == nullptr || !extent_->IsDirty()) return 0;
  // The result counts extents written, so 0 stands for a clean extent as well as for a failed
  // write; DbHeader::Flush rules out the clean case first.
  return pool_->Flush(extent_, nullptr) ? 1 : 0;
}

// --- DbHeader ---

DbHeader::DbHeader(bool create, Pool* pool) : segment_(pool, MakeExtentType(kKindDbHeader)) {
  uint8_t* p;
  if (create) {
    uint64_t page;
    p = static_cast<uint8_t*>(segment_.Alloc(extent_, true, page));
    if (p != nullptr && extent_->GetNumber() != 0) {
      // Another extent was handed out: the storage already had extents.
      segment_.Unpin(extent_);
      // Unpin has deleted the handle, so the pointer is dropped to keep Close from using it.
      // Returning here leaves record_ null, which makes IsOk false, and the error is set last so
      // that the unpin cannot overwrite it.
      extent_ = nullptr;
      Error::Set(Error::kInvalidArgument);
      return;
    }
    // The two sizes, 568 and 64952, add up to the 65520 bytes of payload, so the fill ends exactly
    // where the extent does. Fields whose empty value is not zero are stored after it.
    if (p != nullptr) {
      // The whole extent: the header area's unused room is written too.
      std::memset(p, 0, kRecordBytes + kAreaBytes);
      rec::StoreU64(p, kOffGraphRoot, ~static_cast<uint64_t>(0));
      rec::StoreU64(p, kOffEraserRoot, ~static_cast<uint64_t>(0));
      rec::StoreU32(p, kOffTopFree, kNoFreeExtent);
    }
  } else {
    // Pinned clean, so opening and closing without a change does not write the header back.
    p = static_cast<uint8_t*>(segment_.Pin(0, false, extent_));
  }
  record_ = p;
}

DbHeader::~DbHeader() { Close(); }

// May be called again, as the destructor does after an explicit close. The field accessors use
// record_ without testing it and must not be called afterwards.
void DbHeader::Close() {
  if (extent_ != nullptr) {
    segment_.Unpin(extent_);
    extent_ = nullptr;
  }
  record_ = nullptr;
  segment_.StartDelete();
}

void DbHeader::MarkDirty() {
  if (extent_ != nullptr) extent_->SetDirty();
}

bool DbHeader::IsDirty() const { return extent_ != nullptr && extent_->IsDirty(); }

bool DbHeader::Flush() {
  // With the clean case answered here, a count other than 1 from the segment below can only mean a
  // failed write.
  if (extent_ == nullptr || !extent_->IsDirty()) return true;
  Pool* pool = segment_.GetPool();
  pool->EnterCriticalSection();
  // Over extents that did not all reach the file, the old header is the
  // one that matches it.
  const bool ok = !pool->WritesFailed() && segment_.Flush() == 1;
  pool->LeaveCriticalSection();
  return ok || Error::Fail(Error::kIOError);
}

void DbHeader::UpdateNumExtents(uint32_t n) {
  rec::StoreU32(record_, kOffNumExtents, n);
  MarkDirty();
}

uint32_t DbHeader::GetTopFreeExtent() const { return rec::LoadU32(record_, kOffTopFree); }

void DbHeader::SetTopFreeExtent(uint32_t n) {
  rec::StoreU32(record_, kOffTopFree, n);
  MarkDirty();
}

void DbHeader::SetAlias(const wchar_t* alias) {
  uint32_t i = 0;
  if (alias != nullptr) {
    // Each character takes four bytes: "ab" goes to offsets 56 and 60, and the loop below zeroes
    // 64 to 564, the last slot of the 568-byte record. Stopping at 127 characters always leaves
    // room for that zero.
    for (; i < kAliasChars - 1 && alias[i] != 0; ++i) {
      rec::StoreU32(record_, kOffAlias + 4 * i, static_cast<uint32_t>(alias[i]));
    }
  }
  for (; i < kAliasChars; ++i) rec::StoreU32(record_, kOffAlias + 4 * i, 0);
  MarkDirty();
}

String DbHeader::GetAlias() const {
  wchar_t buf[kAliasChars];
  uint32_t n = 0;
  // Stops at 127 characters even when the file holds no zero there.
  while (n < kAliasChars - 1) {
    uint32_t c = rec::LoadU32(record_, kOffAlias + 4 * n);
    if (c == 0) break;
    buf[n++] = static_cast<wchar_t>(c);
  }
  buf[n] = 0;
  return String(buf);
}

void DbHeader::SetBuildPlatform(uint8_t endian, uint8_t word, uint8_t os) {
  // Starting from the stored byte keeps the bits not addressed: with flags 3, endian 0 and word 2
  // the result is 2.
  uint8_t flags = record_[kOffBuildFlags];
  if (endian == 0) flags &= static_cast<uint8_t>(~kFlagLittleEndian);
  if (endian == 1) flags |= kFlagLittleEndian;
  if (word == 0) flags &= static_cast<uint8_t>(~kFlagWord64);
  if (word == 1) flags |= kFlagWord64;
  record_[kOffBuildFlags] = flags;
  if (os <= kOsMacOSX) record_[kOffBuildOs] = os;
  MarkDirty();
}

void DbHeader::GetBuildPlatform(uint8_t& endian, uint8_t& word, uint8_t& os) const {
  uint8_t flags = record_[kOffBuildFlags];
  endian = (flags & kFlagLittleEndian) ? 1 : 0;
  word = (flags & kFlagWord64) ? 1 : 0;
  os = record_[kOffBuildOs];
}

void DbHeader::GetThisPlatform(uint8_t& endian, uint8_t& word, uint8_t& os) {
  const uint16_t probe = 1;
  uint8_t low;
  // The byte at the lowest address of the value 1 is 1 on a little-endian machine and 0 on a
  // big-endian one.
  std::memcpy(&low, &probe, 1);
  endian = low == 1 ? 1 : 0;
  word = sizeof(void*) == 8 ? 1 : 0;
#if defined(__APPLE__)
  os = kOsMacOSX;
#else
  os = kOsLinux;
#endif
}

uint32_t DbHeader::GetMagic() const { return rec::LoadU32(record_, kOffMagic); }

void DbHeader::SetMagic(uint32_t magic) {
  rec::StoreU32(record_, kOffMagic, magic);
  MarkDirty();
}

uint32_t DbHeader::GetNumExtents() const { return rec::LoadU32(record_, kOffNumExtents); }

uint32_t DbHeader::GetExtentSizeBytes() const { return rec::LoadU32(record_, kOffExtentSize); }

void DbHeader::SetExtentSizeBytes(uint32_t bytes) {
  rec::StoreU32(record_, kOffExtentSize, bytes);
  MarkDirty();
}

uint64_t DbHeader::GetGraphRoot() const { return rec::LoadU64(record_, kOffGraphRoot); }

void DbHeader::SetGraphRoot(uint64_t sid) {
  rec::StoreU64(record_, kOffGraphRoot, sid);
  MarkDirty();
}

uint64_t DbHeader::GetEraserRoot() const { return rec::LoadU64(record_, kOffEraserRoot); }

void DbHeader::SetEraserRoot(uint64_t sid) {
  rec::StoreU64(record_, kOffEraserRoot, sid);
  MarkDirty();
}

void DbHeader::InitNew(const wchar_t* alias) {
  SetMagic(kMagic);
  SetExtentSizeBytes(kExtentSize);
  uint8_t endian, word, os;
  GetThisPlatform(endian, word, os);
  SetBuildPlatform(endian, word, os);
  SetAlias(alias);
  // Extent 0 is this header's: it was taken before the storage had an
  // observer, so the count is recorded here. Opening relies on it.
  if (GetNumExtents() == 0) UpdateNumExtents(1);
}

bool DbHeader::Validate(bool* previous) const {
  uint32_t magic = GetMagic();
  if (previous != nullptr) *previous = magic == kPreviousMagic;
  const char* bad = nullptr;
  uint8_t endian, word, os, mine;
  GetBuildPlatform(endian, word, os);
  // This overwrites word and os with the running machine's values, so only the byte order is
  // compared; a file recorded with another pointer width or system passes.
  GetThisPlatform(mine, word, os);
  // The magic is tested first because the other fields mean nothing in a foreign file, and only
  // the first mismatch is logged.
  if (magic != kMagic && magic != kPreviousMagic) {
    bad = "Invalid database file: unknown magic number.";
  } else if (GetExtentSizeBytes() != kExtentSize) {
    bad = "Invalid database file: wrong extent size.";
  } else if (endian != mine) {
    bad = "Invalid database file: wrong byte order.";
  } else if (GetNumExtents() == 0) {
    bad = "Invalid database file: no extent count.";
  }
  if (bad == nullptr) return true;
  LogSevere(bad);
  return Error::Fail(Error::kInvalidDatabaseFormat);
}

bool DbHeader::ReadNumExtents(File* file, uint32_t& magic, uint32_t& numExtents) {
  uint8_t buf[kRecordBytes];
  // The record starts behind the 16-byte extent header, which puts the magic at file offset 32 and
  // the count at 40. On failure the outputs stay untouched; on success the magic is returned
  // unchecked.
  if (file == nullptr || !file->Seek(kRecordFileOffset) || !file->Read(buf, kRecordBytes)) return false;
  magic = rec::LoadU32(buf, kOffMagic);
  numExtents = rec::LoadU32(buf, kOffNumExtents);
  return true;
}

}  // namespace kuvcore
