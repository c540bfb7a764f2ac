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
// attribute, whose data type its rank index must rank (the index checks its
// own records). A record that fails fails the opening with code 4 and a
// SEVERE line.
//
// Backup (schema_backup.cpp): Export writes the "schema" object of a
// backup document, Import reads one back into the empty catalogue of a new
// database as the reader's listener (schema_backup.h holds its state).
// Dumps (schema_dump.cpp): the catalogue's part of the storage dump.
//
// No lock of its own: construction and Init run while the database opens,
// before any session; afterwards readers hold the shared transaction lock
// and writers the exclusive one. Import runs on a database no session uses.
#ifndef KUVCORE_GRAPH_SCHEMA_PERSISTENT_H_
#define KUVCORE_GRAPH_SCHEMA_PERSISTENT_H_

#include <cstdint>
#include <cstdio>

#include "core/base/serialize/serialize_in.h"
#include "core/graph/schema.h"

namespace kuvcore {

class SerializeOut;

class SchemaPersistent : public Schema, private SerializeIn::Listener {
 public:
  // The state of an Import (schema_backup.h).
  class SerializeInData;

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

  // Writes the "schema" object: node types, edge types, attributes and
  // indexes in name order, each with its structures' parts, then the
  // block owners. Stops when the writer goes bad; a structure that cannot
  // be read clears the writer's ok flag. The caller holds the shared lock.
  void Export(SerializeOut* out);
  // The members of the named type's object ("id", "objects", "cluster");
  // more tells that the caller adds members after them. The type's
  // holder, or null (nothing written) when no type has that name.
  TypeData* ExportType(const wchar_t* name, SerializeOut* out, bool more);
  // Makes the schema the reader's listener for the "schema" object whose
  // name the caller consumed. The catalogue must be empty (else false,
  // code 10). False (the reader's ok flag cleared) when the push failed.
  bool Import(SerializeIn* in);

  // The catalogue part of the storage dump: block owners, then types,
  // attributes and indexes in name order, each with its figures.
  void Dump(FILE* out);
  // The node types (nodeTypes) or the edge types of the dump.
  void Dump(FILE* out, bool nodeTypes);

  // A type's current block lies in the block-owner sequence and is owned
  // by the type. False with errno: 4 and a SEVERE line when it is not, the
  // sequence's code when it cannot be read.
  bool CheckCurrentBlock(TypeData* type, uint64_t id);

 private:
  void ExportType(TypeData* type, uint64_t id, SerializeOut* out, bool more);
  void ExportEdges(TypeData* type, SerializeOut* out);
  void ExportAttributes(SerializeOut* out);
  void ExportIndexes(SerializeOut* out);

  // The listener operations of Import (schema_backup.cpp).
  bool OnSerializeBeginObject(Data* data, const wchar_t* name) override;
  bool OnSerializeEndObject(Data* data) override;
  bool OnSerializeAttribute(Data* data, const wchar_t* name, Value* value) override;
  bool OnSerializeBeginArray(Data* data, const wchar_t* name) override;
  bool OnSerializeEndArray(Data* data) override;
  bool OnSerializeElement(Data* data, Value& value, const unsigned char* text, unsigned length) override;
  // Their steps.
  bool BeginTypeMember(SerializeInData* d, const wchar_t* name);
  bool CreateNodeType(SerializeInData* d);
  bool CreateEdgeType(SerializeInData* d);
  bool BeginNeighbors(SerializeInData* d);
  bool CreateAttribute(SerializeInData* d, bool map);
  bool CreateIndex(SerializeInData* d);
  bool EndAttribute(SerializeInData* d);
  bool EndSchema(SerializeInData* d);
  // Every member of the type's object set lies in a block the type owns.
  bool CheckObjectBlocks(TypeData* type, uint64_t id);
  // Takes back what a restore that stopped made.
  void DiscardRestore(SerializeInData* d);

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
