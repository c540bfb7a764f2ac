// MapLink: the text link of one text attribute. It maps an object's oid to
// the object's text, kept as UTF-8 bytes (no terminator, no length) under
// the key oid in a large-object pool. Only data type text gives the link a
// pool; a link of any other type holds nothing and refuses every set.
//
// Stored header record (8 bytes, little-endian):
//   0 u64 sid of the large-object pool (all ones: none)
//
// Setting a text value stores no characters: it binds the value's stream
// to the object's text for writing, and the characters come through the
// stream later. Getting one makes a new stream bound for reading. Every
// stream bound here is on the link's list and is unbound when the link is
// destroyed (see text_stream.h).
//
// No lock of its own: callers hold the transaction lock (exclusive for
// changes of a persistent attribute) or own the session's structures.
#ifndef KUVCORE_STRUCTURES_MAP_LINK_H_
#define KUVCORE_STRUCTURES_MAP_LINK_H_

#include <cstddef>
#include <cstdint>

#include "core/base/data_type.h"
#include "core/index/lob_pool.h"
#include "core/storage/structure.h"
#include "core/structures/text_stream.h"

namespace kuvcore {

class Pool;
class StructureMngr;
class Value;

class MapLink : public RemovableStructure {
 public:
  using Store = LOBPool<unsigned long long, unsigned char>;

  static const char* const LOGGER_NAME;  // "MapLink"
  static constexpr uint32_t kHeaderBytes = 8;
  static constexpr size_t kOffStore = 0;

  // sid kNoSid creates the link (and, for text, a new pool); any other sid
  // reopens the link whose header it names. Test IsOk().
  MapLink(Pool* pool, DataType type, StructureMngr* mngr, uint64_t sid);
  // Unbinds every stream bound to the link; a removed link removes its pool.
  ~MapLink() override;

  // A text value binds its stream for writing: a rewrite stream starts the
  // object's text anew, any other appends to the text it has (false, and
  // nothing stored, when it has none). A failed bind leaves the stream
  // unbound. A null value removes the object's text (false when it has
  // none). False, the value reset to null, on a link of another data type;
  // false for a text value without a stream. session, when given, is
  // recorded in the stream and unbinds it when it closes.
  bool Set(Value& value, uint64_t oid, TextStreamManager* session = nullptr);
  // Makes value a text value holding a new stream bound for reading at the
  // start of the object's text (owned by the caller), or null with true
  // when the object has no text. False, the value null, on a link of
  // another data type or when the stream cannot be made or bound.
  bool Get(Value& value, uint64_t oid, TextStreamManager* session = nullptr);

  // The pool's answers (texts, bytes, allocated bytes, its structures);
  // 0 and nothing without a pool.
  uint64_t Count() const override;
  uint64_t Bytes() const override;
  uint64_t Allocated() const override;
  void GetStructures(Structures& stats) const override;

  DataType GetDataType() const { return type_; }
  // The pool of the texts (its backup part is the link's); null unless the
  // data type is text.
  Store* GetStore() const { return store_; }
  size_t CountBoundStreams() const { return streams_.Size(); }

 private:
  uint8_t* header_ = nullptr;
  Pool* pool_;
  DataType type_;
  Store* store_ = nullptr;
  TextStreamList streams_{TextStreamList::kLink};
};

}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_MAP_LINK_H_
