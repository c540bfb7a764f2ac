// OidGenerator: the two structures every oid is handed out from and typed
// by, one for the whole database: the block-owner sequence (element b holds
// the id of the type owning oid block b, 0 for a block no type owns) and
// the Bitmap store holding each type's object set.
//
// Stored header record (16 bytes, little-endian):
//   0 u64 sid of the block-owner sequence   8 u64 sid of the object store
//
// The type records (kept by the schema) hold each type's current block, its
// used slots and the id of its object set here; the schema runs the steps
// of handing out an oid on them, taking new blocks through AppendBlock.
// Elements are never removed and block numbers never reused.
//
// No lock: appends run under the exclusive transaction lock, TypeOf under
// the shared one; nothing here is cached in memory, so readers in several
// sessions change no shared state.
#ifndef KUVCORE_STRUCTURES_OID_GENERATOR_H_
#define KUVCORE_STRUCTURES_OID_GENERATOR_H_

#include <cstdint>
#include <map>

#include "core/base/serialize/serialize_in.h"
#include "core/index/bitmap.h"
#include "core/index/sequence.h"
#include "core/storage/structure.h"
#include "core/structures/oid_block.h"

namespace kuvcore {

class Pool;
class SerializeOut;
class StructureMngr;

class OidGenerator : public RemovableStructure, private SerializeIn::Listener {
 public:
  using BlockOwners = Sequence<unsigned long long>;
  // A restore's map from the backup's type ids to the new database's.
  using TypeMap = std::map<unsigned long long, unsigned long long>;

  static constexpr uint32_t kSlotBytes = 16;
  struct Slot {
    static constexpr uint32_t kOffBlocks = 0;
    static constexpr uint32_t kOffObjects = 8;
  };

  // The restore state: the caller's type map (not owned).
  class SerializeInData : public SerializeIn::Listener::Data {
   public:
    SerializeInData(SerializeIn* in, TypeMap* types) : Data(in), types(types) {}
    TypeMap* types;
  };

  // sid kNoSid creates the header, the sequence and the store; any other sid
  // reopens them. Test IsOk().
  OidGenerator(Pool* pool, StructureMngr* mngr, uint64_t sid);
  ~OidGenerator() override;

  BlockOwners* GetBlockOwners() const { return blocks_; }
  Bitmap* GetObjectStore() const { return objects_; }

  // Appends a block owned by type (0: no type); the new block's number, or
  // 0 with errno on failure: 29 and a SEVERE line when the block's oids
  // would pass what object sets hold (block 2^27 and on).
  uint64_t AppendBlock(uint64_t type);
  // Sets the owner of every block of type to 0 (no type), so that no
  // block names a type that is gone. False with errno when a page could
  // not be read or written (the blocks cleared so far stay cleared).
  bool ClearOwner(uint64_t type);
  // The type owning oid's block. 0 with errno 0 when the oid has none: block
  // 0, a block past the sequence, an unowned block, an oid of 2^37 or more.
  // 0 with the code when the sequence cannot be read.
  uint64_t TypeOf(uint64_t oid);

  // Writes the member "clusters": the owner of each block in block order,
  // as decimal numbers. A read failure clears the writer's ok flag.
  void Export(SerializeOut* out);
  // Makes the generator the reader's listener for the elements of the
  // "clusters" array (its name consumed by the caller), appending each
  // element's owner mapped through types. A restore fills a new database:
  // false with errno 29 when blocks exist already, 24 for a null map; false
  // (reader's ok flag cleared) when the push failed.
  bool Import(TypeMap* types, SerializeIn* in);

  // Blocks handed out.
  uint64_t Count() const override;
  // Sequence plus store.
  uint64_t Bytes() const override;
  uint64_t Allocated() const override;
  void GetStructures(Structures& stats) const override;

 private:
  bool OnSerializeBeginObject(Data* data, const wchar_t* name) override;
  bool OnSerializeEndObject(Data* data) override;
  bool OnSerializeAttribute(Data* data, const wchar_t* name, Value* value) override;
  bool OnSerializeBeginArray(Data* data, const wchar_t* name) override;
  bool OnSerializeEndArray(Data* data) override;
  bool OnSerializeElement(Data* data, Value& value, const unsigned char* text,
                          unsigned length) override;

  uint8_t* slot_ = nullptr;
  BlockOwners* blocks_ = nullptr;
  Bitmap* objects_ = nullptr;
};

}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_OID_GENERATOR_H_
