// GraphIndex: the base of the graph's index structures. A catalogue index
// entry (Schema::IndexData) holds its index open for the entry's life and
// deletes it with the entry, marked removed first when the entry was
// removed, so that the index gives back all its storage.
//
// Besides the statistics of every structure an index writes its part of a
// backup document and reads it back.
#ifndef KUVCORE_GRAPH_GRAPH_INDEX_H_
#define KUVCORE_GRAPH_GRAPH_INDEX_H_

#include <cstdint>

#include "core/storage/structure.h"

namespace kuvcore {

class SerializeIn;
class SerializeOut;

class GraphIndex : public RemovableStructure {
 public:
  // The header record is released when the manager is temporary or the
  // index was removed (RemovableStructure).
  ~GraphIndex() override = default;

  // Writes the index's members into the object the caller opened.
  virtual void Backup(SerializeOut* out) = 0;
  // Makes the index the reader's listener for the member it has just
  // entered; false when that cannot be done.
  virtual bool Restore(SerializeIn* in) = 0;

 protected:
  GraphIndex(StructureMngr* mngr, uint64_t sid) : RemovableStructure(mngr, sid) {}
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_GRAPH_INDEX_H_
