// SchemaPersistent: the stored catalogue of a database's graph: its oid
// generator and its three persistent collections, created with a new
// database and reopened with every type, attribute and index when a
// database is opened. The graph owns it; every session schema reaches it
// and shares its generator.
//
// The graph keeps the Schema::Slot (the sids of the generator's header and
// of the three collection headers) locked in its own record and marks that
// record dirty after a new schema has filled it. Nothing stored is
// released when the schema is destroyed.
//
// Opening checks what the catalogue's records say before anything follows
// them: a type's own id, flags, current block (which it must own) and used
// slots; an attribute's data type, kind flags and owner; an index's
// attribute. A record that fails fails the opening with code 4 and a
// SEVERE line.
//
// No lock of its own: construction and Init run while the database opens,
// before any session; afterwards readers hold the shared transaction lock
// and writers the exclusive one.
#ifndef KUVCORE_GRAPH_SCHEMA_PERSISTENT_H_
#define KUVCORE_GRAPH_SCHEMA_PERSISTENT_H_

#include <cstdint>

#include "core/graph/schema.h"

namespace kuvcore {

class SchemaPersistent : public Schema {
 public:
  // Opens the generator and the collections the slot names, or creates
  // them when all four sids are all ones and writes their sids into the
  // slot. The slot stays the caller's. Test IsOk(): false with errno (4
  // for a slot that names some parts and not others).
  SchemaPersistent(Pool* pool, StructureMngr* mngr, uint8_t* slot);
  // Deletes the generator, then the index, attribute and type collections.
  ~SchemaPersistent() override;

  bool IsOk() const { return ok_; }
  // Whether the construction created the schema.
  bool IsNew() const { return created_; }

  // Checks every entry and opens the structures of every type, attribute
  // and index, for a schema that existed. False with errno: 4 and a SEVERE
  // line for a damaged record, or the code of a structure that failed to
  // open. An index of an unknown kind is left closed with a WARNING.
  bool Init();

  // The catalogue's storage: bytes in use (inUse) or allocated.
  uint64_t Bytes(bool inUse) const;
  // Live nodes and live edges: the sizes of the types' object sets.
  void CountObjects(uint64_t& nodes, uint64_t& edges) const;

 private:
  bool InitTypes();
  // The edge structures of a stored edge type, into its holder.
  bool OpenEdgeStructures(TypeData* type);
  bool InitAttributes();
  bool InitIndexes();

  bool ok_ = true;
  bool created_ = false;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_SCHEMA_PERSISTENT_H_
