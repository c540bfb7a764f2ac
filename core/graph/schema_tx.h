// SchemaTx: the catalogue as one session sees it: three collections of its
// own (types, attributes, indexes) in the session's temporary structure
// manager, whose ids carry SESSION_ID_BIT, over the database's persistent
// schema, whose oid generator it borrows. Look-ups try the session's
// entries first, so a session entry hides a persistent one of the same
// name; walks yield the session's entries, then the persistent ones, each
// in name order.
//
// It also hands out the oids of new objects: an oid is the type's current
// block x 1024 + its used slots, a full block is followed by a new block
// appended to the generator's one block-owner sequence, and the oid is set
// in the type's object set.
//
// Concurrency: the session's own collections belong to its thread. Look-
// ups, walks and typing over the persistent schema run under the shared
// transaction lock and change nothing; AddType on the persistent schema
// and NewObject run under the exclusive one.
#ifndef KUVCORE_GRAPH_SCHEMA_TX_H_
#define KUVCORE_GRAPH_SCHEMA_TX_H_

#include <cstdint>

#include "core/base/string.h"
#include "core/graph/schema.h"
#include "core/graph/schema_persistent.h"

namespace kuvcore {

class SchemaTx : public Schema {
 public:
  template <class T>
  class Iterator;

  // Borrows the persistent schema's generator and creates the session's
  // three collections in pool and mngr. Test IsOk().
  SchemaTx(SchemaPersistent* persistent, Pool* pool, StructureMngr* mngr);
  // Deletes the session's collections (indexes, attributes, types), whose
  // records the temporary manager gives back; the generator stays.
  ~SchemaTx() override;

  bool IsOk() const { return ok_; }
  SchemaPersistent* GetPersistent() const { return persistent_; }

  // The id of the named entry: the session's (with SESSION_ID_BIT), else
  // the persistent one's, else 0. Attributes go by their entry name.
  uint64_t FindType(const wchar_t* name) const;
  uint64_t FindAttribute(const wchar_t* name) const;
  uint64_t FindIndex(const wchar_t* name) const;

  // The holder an id names: the session's collection resolves ids with
  // SESSION_ID_BIT, the persistent one the others; null for an id that
  // names no live entry.
  TypeData* GetType(uint64_t id) const;
  AttrData* GetAttribute(uint64_t id) const;
  IndexData* GetIndex(uint64_t id) const;

  // A new type in the session's collection (temporary) or the persistent
  // one, with its flags and own id, its first oid block and an empty
  // object set; its id in id. Null when the name exists (errno 0, id
  // untouched) or when a step fails (its code; what was taken is given
  // back: the entry leaves a hole).
  TypeData* AddType(const wchar_t* name, bool temporary, uint32_t flags, uint64_t& id);

  // The next oid of the type, set in its object set; 0 with errno and a
  // SEVERE line on failure: 29 when the oid space is used up (nothing
  // changed), the store's code when the set refused the oid (no slot
  // used), 4 when the oid is in the set already (a record left behind its
  // set: the slot stays used, so no oid is ever handed out twice).
  uint64_t NewObject(TypeData* type);
  // GetObjects (the type's object set as a view for a session) comes with
  // object sets.

 private:
  SchemaPersistent* persistent_;
  bool ok_ = true;
};

// Walks a session collection (may be null), then a persistent one, each
// in name order. The collections must not change while it walks.
template <class T>
class SchemaTx::Iterator {
 public:
  Iterator(CachedCollection<T>* session, CachedCollection<T>* persistent)
      : session_(session), persistent_(persistent) {}

  bool HasNext() const { return session_.HasNext() || persistent_.HasNext(); }
  // The next entry's holder and id (with SESSION_ID_BIT for a session
  // entry); name, when given, receives its name (left empty, errno 36, when
  // memory runs out). Null once both walks are done.
  T* Next(uint64_t& id, String* name = nullptr) {
    const unsigned char* stored = nullptr;
    T* holder = session_.HasNext() ? session_.Next(id, &stored) : persistent_.Next(id, &stored);
    if (holder != nullptr && name != nullptr) catalogue::DecodeName(stored, *name);
    return holder;
  }

 private:
  typename CachedCollection<T>::Iterator session_;
  typename CachedCollection<T>::Iterator persistent_;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_SCHEMA_TX_H_
