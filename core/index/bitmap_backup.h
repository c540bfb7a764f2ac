// Backup and restore of one bitmap of a store as a JSON array of strings:
// either the single form (its one element in hexadecimal, for a level-0
// bitmap of one element) or one pair string per nonzero cluster, "B:W" with
// B the base ("+" when it follows the previous base) and W the bits ("*"
// when all 32 are set), in ascending base order. An empty bitmap writes no
// string.
//
// The owner of the bitmap opens the array, calls BitmapBackup and closes
// it; on restore it creates the bitmap and calls BitmapRestore from its own
// begin-array callback, which makes the store's restore listener current
// until the array ends.
#ifndef KUVCORE_INDEX_BITMAP_BACKUP_H_
#define KUVCORE_INDEX_BITMAP_BACKUP_H_

#include <cstdint>

#include "core/base/serialize/serialize_in.h"
#include "core/base/serialize/serialize_out.h"
#include "core/index/bitmap.h"

namespace kuvcore {

// Writes the element strings of bitmap id into the array the caller has
// opened. A node or block that cannot be read clears the writer's ok flag:
// a backup that lacks elements must not look complete.
void BitmapBackup(Bitmap* store, uint64_t id, SerializeOut* out);

// Pushes the store's restore listener with a new BitmapSerializeInData for
// the (existing, normally empty) bitmap id. At the array's end the bitmap's
// count is added to *counter when it is given. False when the push failed.
bool BitmapRestore(Bitmap* store, uint64_t id, SerializeIn* in, uint64_t* counter);

// The restore state of one bitmap array.
class BitmapSerializeInData : public SerializeIn::Listener::Data {
 public:
  BitmapSerializeInData(SerializeIn* in, Bitmap* store, uint64_t id, uint64_t* counter)
      : Data(in), store(store), id(id), counter(counter) {}

  Bitmap* store;
  uint64_t id;
  bool first = true;  // no element read yet
  uint32_t prev_base = Bitmap::kNoBase;
  uint64_t* counter;  // may be null
};

// The store's listener operations for a bitmap array (all state is in the
// Data, so one listener serves every store).
class BitmapRestoreListener : public SerializeIn::Listener {
 public:
  static BitmapRestoreListener* Get();

  // Reads one element string.
  bool OnSerializeElement(Data* data, Value& value, const unsigned char* text,
                          unsigned length) override;
  // Adds the count, pops the listener and deletes the state; true.
  bool OnSerializeEndArray(Data* data) override;
  // A bitmap array holds only strings.
  bool OnSerializeBeginObject(Data*, const wchar_t*) override { return false; }
  bool OnSerializeEndObject(Data*) override { return false; }
  bool OnSerializeAttribute(Data*, const wchar_t*, Value*) override { return false; }
  bool OnSerializeBeginArray(Data*, const wchar_t*) override { return false; }
};

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BITMAP_BACKUP_H_
