// Link::SerializeInData: the state of an attribute link's restore from the
// "link" object of a backup document, from Link::Restore to the end of that
// object.
//
// The object's members, in the order a backup writes them and the only
// order a restore takes: "indexed" or "unique" (true, at most one, first),
// "strings" (string links), "values" (Unique and Indexed links), "oids".
// Each at most once.
//
// What a restore refuses beyond malformed text: a group name that is not a
// multiple of 64 from 1024 below 2^37, or not above the one before; a run or
// a vid past a group's 64th member; a vid wider than its data type (int
// above FFFFFFFF, bool above 1) or a double NaN; a value listed twice; a
// holder that is no object oid; in a Unique or Indexed link an oid that is
// not the holder or a member of its vid's entry, or vids that do not number
// the holders exactly; a text of "strings" that no value uses.
//
// String ids of the document are those of the source database; the restore
// maps them to the ids the texts get here, through a temporary tree in the
// reader's pool and structure manager.
#ifndef KUVCORE_STRUCTURES_LINK_BACKUP_H_
#define KUVCORE_STRUCTURES_LINK_BACKUP_H_

#include <cstdint>

#include "core/base/serialize/serialize_in.h"
#include "core/index/bitmap.h"
#include "core/index/bplus_tree.h"
#include "core/structures/link.h"

namespace kuvcore {

class Link::SerializeInData : public SerializeIn::Listener::Data {
 public:
  // Where the reader stands.
  enum State { kTop = 0, kStrings = 1, kValues = 2, kOids = 3 };
  // The members read so far, in document order.
  enum Stage { kNothing = 0, kKind = 1, kStringsRead = 2, kValuesRead = 3, kOidsRead = 4 };
  // Old string id -> new string id.
  using StringIds = BPlusTree<unsigned long long, unsigned long long, Compare<unsigned long long>>;

  SerializeInData(SerializeIn* in, Link* link) : Data(in), link(link) {}
  // Gives the id map's storage back; a restore that did not reach the end
  // of "link" empties the link again.
  ~SerializeInData() override;

  Link* link;
  int state = kTop;
  int stage = kNothing;
  uint64_t count = 0;                // vids of "oids" restored
  uint64_t bitmap = Bitmap::kNone;   // the Indexed value being read
  uint64_t oid = 0;                  // the oid the next element stands for
  uint64_t group_end = 0;            // past the current group's last member
  uint64_t last_group = 0;           // the previous group's first oid (0: none)
  uint64_t strings = 0;              // texts of "strings"
  uint64_t entries = 0;              // members of "values"
  uint64_t used = 0;                 // Basic string keys given an oid
  uint64_t restored = 0;             // members of the Indexed bitmaps read
  StringIds* ids = nullptr;          // string links only
  bool done = false;                 // "link" ended sound
  bool refused = false;              // a refusal was logged
};

}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_LINK_BACKUP_H_
