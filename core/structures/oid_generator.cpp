// Oid generator: the header and its two parts, block appends, typing an
// oid, and the block owners' part of a backup document.
#include "core/structures/oid_generator.h"

#include <cerrno>
#include <cinttypes>
#include <new>
#include <vector>

#include "core/base/error.h"
#include "core/base/record.h"
#include "core/base/serialize/serialize.h"
#include "core/base/serialize/serialize_out.h"
#include "core/base/value.h"
#include "core/storage/structure_parts.h"
#include "core/structures/part_helpers.h"

namespace kuvcore {

namespace {

const char* const kLoggerName = "OidGenerator";
// Type ids are 32-bit numbers (the catalogue position plus 2, and the
// session bit).
const uint64_t kMaxTypeId = 0xFFFFFFFFu;

}  // namespace

OidGenerator::OidGenerator(Pool* pool, StructureMngr* mngr, uint64_t sid) : RemovableStructure(mngr, sid) {
  slot_ = parts::OpenStructure(pool, mngr, kSlotBytes, sid_, lock_, kLoggerName,
                               parts::Part(blocks_, Slot::kOffBlocks, "block-owner sequence"),
                               parts::Part(objects_, Slot::kOffObjects, "object bitmap store"));
  if (slot_ == nullptr) SetFailed();
}

OidGenerator::~OidGenerator() {
  parts::ClosePart(objects_, IsRemoved());
  parts::ClosePart(blocks_, IsRemoved());
  if (lock_ != nullptr) mngr_->Unlock(lock_);
}

uint64_t OidGenerator::Count() const { return blocks_ == nullptr ? 0 : blocks_->Count(); }

uint64_t OidGenerator::Bytes() const {
  return (blocks_ == nullptr ? 0 : blocks_->Bytes()) + (objects_ == nullptr ? 0 : objects_->Bytes());
}

uint64_t OidGenerator::Allocated() const {
  return (blocks_ == nullptr ? 0 : blocks_->Allocated()) + (objects_ == nullptr ? 0 : objects_->Allocated());
}

void OidGenerator::GetStructures(Structures& stats) const {
  if (blocks_ != nullptr) blocks_->GetStructures(stats);
  if (objects_ != nullptr) objects_->GetStructures(stats);
}

uint64_t OidGenerator::AppendBlock(uint64_t type) {
  const uint64_t next = blocks_->Count() + 1;
  if (next >= oid_block::kBlockLimit) {
    parts::LogSevere(kLoggerName, "No oid block left for type %" PRIu64 ": %" PRIu64 " blocks handed out", type,
                     next - 1);
    Error::Set(Error::kOperationFailed);
    return 0;
  }
  unsigned long long owner = type;
  return blocks_->Append(&owner);
}

uint64_t OidGenerator::TypeOf(uint64_t oid) {
  // In 64 bits: a 32-bit block number would wrap oids of 2^42 and more onto
  // low blocks.
  const uint64_t block = oid_block::BlockOf(oid);
  errno = 0;
  if (block == 0 || block >= oid_block::kBlockLimit || block > blocks_->Count()) return 0;
  unsigned long long owner = 0;
  if (!blocks_->Read(block, owner)) return 0;
  return owner;
}

bool OidGenerator::ClearOwner(uint64_t type) {
  const uint64_t n = blocks_->Count();
  if (n == 0) return true;
  // Found first, written after: only the pages holding its blocks are
  // written.
  std::vector<uint64_t> owned;
  uint64_t block = 1;
  bool read = true;
  try {
    read = parts::VisitElements(blocks_, 1, n, false, [&](uint8_t* p, uint64_t k, uint32_t size) {
      for (uint64_t i = 0; i < k; ++i, ++block) {
        if (rec::LoadU64(p, i * size) == type) owned.push_back(block);
      }
      return true;
    });
  } catch (const std::bad_alloc&) {
    return Error::Fail(Error::kOutOfMemory);
  }
  if (!read) return false;
  const unsigned long long none = 0;
  for (uint64_t b : owned) {
    if (!blocks_->Write(b, none)) return false;
  }
  return true;
}

// ---- backup -----------------------------------------------------------------

void OidGenerator::Export(SerializeOut* out) {
  out->BeginArray(Serialize::OIDGEN_CLUSTERS);
  const uint64_t n = blocks_->Count();
  if (out->IsOk() && n > 0) {
    uint64_t block = 1;
    bool read = parts::VisitElements(blocks_, 1, n, false, [&](uint8_t* p, uint64_t k, uint32_t size) {
      for (uint64_t i = 0; i < k && out->IsOk(); ++i, ++block) {
        out->AddElem(rec::LoadU64(p, i * size), block < n);
      }
      return out->IsOk();
    });
    if (!read) out->SetOk(false);
  }
  out->EndArray(false);
}

bool OidGenerator::Import(TypeMap* types, SerializeIn* in) {
  if (types == nullptr) return Error::Fail(Error::kNullPointer);
  // The n-th element owns block n: only an empty sequence keeps every
  // restored oid with its type.
  if (blocks_->Count() != 0) {
    parts::LogSevere(kLoggerName, "Block owners restored over %" PRIu64 " existing blocks", blocks_->Count());
    return Error::Fail(Error::kOperationFailed);
  }
  return parts::PushListener<SerializeInData>(in, this, types);
}

bool OidGenerator::OnSerializeElement(Data* base, Value& value, const unsigned char*, unsigned) {
  SerializeInData* data = static_cast<SerializeInData*>(base);
  uint64_t source = 0;
  if (!SerializeIn::ToUnsigned(value, kMaxTypeId, source)) return false;
  // 0 is a block without type; so is a block of a removed type, which the
  // map lacks: restored as 0, its oids stay untyped.
  uint64_t owner = 0;
  if (source != 0) {
    TypeMap::const_iterator it = data->types->find(source);
    if (it != data->types->end()) owner = it->second;
  }
  return AppendBlock(owner) != 0;
}

bool OidGenerator::OnSerializeEndArray(Data* base) {
  base->GetIn()->Pop();  // deletes data
  return true;
}

bool OidGenerator::OnSerializeBeginObject(Data*, const wchar_t*) { return false; }

bool OidGenerator::OnSerializeEndObject(Data*) { return false; }

bool OidGenerator::OnSerializeAttribute(Data*, const wchar_t*, Value*) { return false; }

bool OidGenerator::OnSerializeBeginArray(Data*, const wchar_t*) { return false; }

}  // namespace kuvcore
