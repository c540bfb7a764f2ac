// DbHeader: the database header record in extent 0 (magic, extent count,
// head of the freed-extent chain, extent size, creating platform, alias and
// the two root sids), kept pinned while the database is open. It is the
// database file's storage observer. DbHeaderSegment is the one-extent
// segment through which it pins extent 0; it is not in the pool's set of
// segments, so the header is written by DbHeader::Flush (after the pool's
// flush) and when it is closed.
//
// Extent 0: 0 extent header (kind 9), 16 the 568-byte record, 584 the
// header area of the header structure manager, to the end of the extent.
#ifndef KUVCORE_STORAGE_DB_HEADER_H_
#define KUVCORE_STORAGE_DB_HEADER_H_

#include <cstdint>

#include "core/base/string.h"
#include "core/storage/basic_segment.h"
#include "core/storage/storage_holes_manager.h"

namespace kuvcore {

class File;

class DbHeaderSegment : public BasicSegment {
 public:
  DbHeaderSegment(Pool* pool, uint64_t extentType);
  ~DbHeaderSegment() override;

  Pool* GetPool() const override { return pool_; }
  StructureMngr* GetStructureMngr() const override { return nullptr; }
  uint32_t CountExtents() const override { return extent_ != nullptr ? 1 : 0; }
  uint64_t CountPages() const override { return CountExtents(); }
  uint32_t CountAllocatedExtents() const override { return CountExtents(); }
  uint64_t CountAllocatedPages() const override { return CountExtents(); }
  uint32_t GetPageSize() const override;
  uint64_t Allocated() const override;
  bool IsTemp() const override { return false; }
  void Clear() override;
  void* Alloc(Extent*& extent, bool keepPinned, uint64_t& page) override;
  void Free(uint64_t page) override;
  void* Pin(uint64_t page, bool dirty, Extent*& extent) override;
  // Unpins extent 0 and drops it from the pool, written back when dirty.
  void Unpin(Extent* extent) override;
  void SetDirty(Extent* extent) override;
  // Called inside the pool's critical section.
  uint64_t Flush() override;
  uint64_t PreLoad() override { return CountExtents(); }
  uint64_t GetExtentType() const override { return type_; }
  void ReleaseOneExtent() override {}
  void StartRelease() override {}
  void StartDelete() override { deleting_ = true; }

  Extent* GetExtent() const { return extent_; }

 private:
  Pool* pool_;
  Extent* extent_ = nullptr;
  uint64_t type_;
  bool deleting_ = false;
};

class DbHeader : public StorageObserver {
 public:
  static constexpr uint32_t kMagic = 0xB0C3000A;
  static constexpr uint32_t kPreviousMagic = 0xB0C30009;
  static constexpr uint32_t kExtentSize = 65536;
  static constexpr uint32_t kRecordFileOffset = 16;
  static constexpr uint32_t kRecordBytes = 568;
  static constexpr uint32_t kAreaBytes = 64952;  // header area, after the record
  // Record offsets.
  static constexpr uint32_t kOffGraphRoot = 0;
  static constexpr uint32_t kOffEraserRoot = 8;
  static constexpr uint32_t kOffMagic = 16;
  static constexpr uint32_t kOffNumExtents = 24;
  static constexpr uint32_t kOffTopFree = 32;
  static constexpr uint32_t kOffExtentSize = 40;
  static constexpr uint32_t kOffBuildFlags = 48;
  static constexpr uint32_t kOffBuildOs = 49;
  static constexpr uint32_t kOffAlias = 56;
  static constexpr uint32_t kAliasChars = 128;  // 127 characters and a zero
  // Build flags and operating systems.
  static constexpr uint8_t kFlagLittleEndian = 0x01;
  static constexpr uint8_t kFlagWord64 = 0x02;
  static constexpr uint8_t kOsLinux = 0;
  static constexpr uint8_t kOsWindows = 1;
  static constexpr uint8_t kOsMacOSX = 2;

  // With create, takes a new extent (which must be extent 0) and writes an
  // empty record; else pins extent 0, whose kind the pool checks. Test
  // IsOk(): false (errno set) when extent 0 could not be had.
  DbHeader(bool create, Pool* pool);
  // Closes when the owner did not.
  ~DbHeader();
  DbHeader(const DbHeader&) = delete;
  DbHeader& operator=(const DbHeader&) = delete;

  bool IsOk() const { return record_ != nullptr; }

  void UpdateNumExtents(uint32_t n) override;
  uint32_t GetTopFreeExtent() const override;
  void SetTopFreeExtent(uint32_t n) override;

  // Copies at most 127 characters and a zero code point.
  void SetAlias(const wchar_t* alias);
  // The stored alias, read up to its zero or 127 characters.
  String GetAlias() const;
  // endian/word 0 clear and 1 set their flag bit, another value leaves it;
  // os 0, 1 or 2 is stored, another value leaves the byte.
  void SetBuildPlatform(uint8_t endian, uint8_t word, uint8_t os);
  void GetBuildPlatform(uint8_t& endian, uint8_t& word, uint8_t& os) const;
  // What this build records: little-endian, the pointer width, and Linux or
  // MacOSX.
  static void GetThisPlatform(uint8_t& endian, uint8_t& word, uint8_t& os);

  uint32_t GetMagic() const;
  void SetMagic(uint32_t magic);
  uint32_t GetNumExtents() const;
  uint32_t GetExtentSizeBytes() const;
  void SetExtentSizeBytes(uint32_t bytes);
  uint64_t GetGraphRoot() const;
  void SetGraphRoot(uint64_t sid);
  uint64_t GetEraserRoot() const;
  void SetEraserRoot(uint64_t sid);

  // The values of a new database: magic, extent size, this platform and
  // the alias.
  void InitNew(const wchar_t* alias);
  // Checks an opened file's record: magic (current or previous, the latter
  // reported through previous), extent size, byte order and extent count.
  // False with code 4 and a SEVERE line when the file is not a database.
  bool Validate(bool* previous) const;

  uint8_t* GetRecord() const { return record_; }
  // The header area of the header structure manager (kAreaBytes).
  uint8_t* GetHeaderArea() const { return record_ != nullptr ? record_ + kRecordBytes : nullptr; }
  DbHeaderSegment* GetSegment() { return &segment_; }
  // Extent 0 has changed.
  void MarkDirty();
  bool IsDirty() const;
  // Writes extent 0 when dirty; it stays pinned and dirty. Call after the
  // pool's flush with writers kept out (Cache::Flush(DbHeader*) does both
  // under its write gate), so that the file holds a consistent state. True when written or clean; false with errno
  // 28 when it was not written, because a write of the pool failed since
  // its last complete flush or its own write failed.
  bool Flush();
  // Unpins extent 0 and ends the segment. Extent 0 is written back when
  // dirty, unless a write of the pool failed since its last complete flush.
  void Close();

  // Magic and extent count of a file before any storage is opened; false
  // when the file is shorter than the record.
  static bool ReadNumExtents(File* file, uint32_t& magic, uint32_t& numExtents);

 private:
  DbHeaderSegment segment_;
  Extent* extent_ = nullptr;
  uint8_t* record_ = nullptr;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_DB_HEADER_H_
