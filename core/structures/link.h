// Link: the values of one attribute of data type int, string, double, bool,
// timestamp, long or oid, kept in both directions: per oid the value's id
// (vid) in the value map (link_map_values.h), per distinct value its holders
// in the value tree.
//
// Stored header record (32 bytes, little-endian):
//   0 u64 bitmap store sid (all ones unless the link is or was made Indexed)
//   8 u64 value map sid   16 u64 value tree sid (all ones: no tree)
//  24 u64 number of oids holding a value
// The data type and the kind are not stored: the owner passes them on every
// construction.
//
// The vid of a value is its tree key's bit pattern (an int zero-extended,
// bool 0 or 1, a double's IEEE bits, timestamp and long in two's
// complement, an oid itself) or, for strings, the string id of the key's
// text in the tree's string pool. The tree's data per key: the number of
// holders (Basic), the one holder (Unique), or the id of the holders' bitmap
// in the link's own store (Indexed).
//
// Invariants: an oid has a vid exactly when it holds a value; every vid in
// the map is a key of the tree; Basic counts, Unique holders and Indexed
// bitmaps (never empty) match the map; the header count is the number of
// oids with a vid.
//
// Every vid is a legal key, the no-value mark 0x7FFFFFFFFFFFFFFF included
// (a long or timestamp of that value, an oid): presence is always reported
// apart from the vid.
//
// A set either succeeds or changes nothing: the new value's key is taken
// first and the old one released last, and a step that fails undoes the
// steps before it. Setting the value an oid already holds changes nothing
// (no new copy of a string, the Indexed bitmap kept).
//
// Backup and restore (link_backup.h): the link writes its part of a backup
// document and reads it back into a new link as the reader's listener.
//
// No lock: callers hold the transaction lock (shared to read, exclusive to
// set) or own the session's store.
#ifndef KUVCORE_STRUCTURES_LINK_H_
#define KUVCORE_STRUCTURES_LINK_H_

#include <atomic>
#include <cstdint>

#include "core/base/data_type.h"
#include "core/base/serialize/serialize_in.h"
#include "core/base/utf8.h"
#include "core/storage/structure.h"

namespace kuvcore {

class Bitmap;
class Extent;
class Pool;
class SerializeOut;
class Value;

class Link : public RemovableStructure, private SerializeIn::Listener {
 public:
  // The kind; the numbers are the graph's attribute kinds.
  enum Type { Basic = 0, Unique = 1, Indexed = 2 };

  class MapValues;
  // Where the value map found an oid's group (link_map_values.h).
  struct MapPlace {
    uint64_t h = 0;
  };
  class Iterator;
  class ValueTree;
  // Reads by value (link_values.h).
  class Values;
  class RValues;
  class ValueIterator;
  // The state of a restore (link_backup.h).
  class SerializeInData;

  // The header record's layout.
  struct Slot {
    static constexpr uint32_t kBytes = 32;
    static constexpr uint32_t kOffBitmaps = 0;
    static constexpr uint32_t kOffMap = 8;
    static constexpr uint32_t kOffTree = 16;
    static constexpr uint32_t kOffCount = 24;
  };

  // What GetVid gives for an oid without a value.
  static constexpr uint64_t kNoVid = 0x7FFFFFFFFFFFFFFFull;

  // A value as its tree key: the bit pattern, or the stored text of a
  // string, prepared for comparisons (made by MakeKey).
  struct Key {
    uint64_t bits = 0;
    UTF8 text;
    utf8::PreparedText prepared;
  };

  // sid kNoSid creates the link; any other sid reopens it (clearing the
  // upper half of the count while a format-9 file is upgraded). Test IsOk().
  Link(Pool* pool, DataType type, Type kind, StructureMngr* mngr, uint64_t sid);
  ~Link() override;

  // Oids holding a value (the header count).
  uint64_t Count() const override;
  // The value map, the bitmap store (Indexed) and the value tree together.
  uint64_t Bytes() const override;
  uint64_t Allocated() const override;
  void GetStructures(Structures& stats) const override;

  DataType GetDataType() const { return type_; }
  Type GetType() const { return kind_; }
  // The store of the Indexed values' bitmaps; null unless Indexed.
  Bitmap* GetBitmaps() const { return bitmaps_; }
  MapValues* GetMapValues() const { return map_; }
  // The value tree; null for data types null and text.
  ValueTree* GetValueTree() const { return tree_; }
  // Distinct values held; 0 for data types without a tree (null, text).
  uint64_t Keys() const;

  // Gives the oid the value, or takes its value away when value is null.
  // False, nothing changed, when a non-null value has another data type
  // (errno 11), the kind is none of the three, or the kind's set refuses.
  bool Set(Value& value, uint64_t oid);
  // The three kinds' sets, without the data-type test. Unique refuses a
  // value that another oid holds (errno 29). Each refuses NaN (20), a text
  // too long for one pool page (20) and an oid past the value map's range
  // (12), and fails with the lower layers' code when a page is not had;
  // in every such case the oid keeps its value and every count stays.
  bool Set_Basic(Value& value, uint64_t oid);
  bool Set_Unique(Value& value, uint64_t oid);
  bool Set_Indexed(Value& value, uint64_t oid);

  // The oid's vid into vid and true when it holds a value; false otherwise.
  // A failed read also gives false, with *failed set and errno the code.
  bool GetVid(uint64_t oid, uint64_t& vid, bool* failed = nullptr);
  // The oid's vid, or kNoVid when it holds none (ambiguous for a long,
  // timestamp or oid value equal to kNoVid: use the form above).
  uint64_t GetVid(uint64_t oid);
  // Turns a vid into a value of the link's data type (set to that type
  // first). False for kNoVid where it cannot be a key (int, bool, double,
  // string; the value left as it was), for data types null and text (the
  // value made null), and when a string cannot be read (errno).
  bool GetValue(uint64_t vid, Value& value);
  // Write the oid's vid into the map directly (4 low bytes for int, 1 for
  // bool, 8 otherwise) or take it away; no count or tree changes. For the
  // restore of a backup. False with errno on failure.
  bool SetVid(uint64_t oid, uint64_t vid);
  bool RemoveVid(uint64_t oid);

  // The tree key of a value of the link's data type; false with errno when
  // a string cannot be encoded.
  bool MakeKey(const Value& value, Key& key) const;

  // Makes a Basic link Unique or Indexed, or a Unique link Indexed, in
  // place: the value tree's data become holders or bitmap ids, filled from
  // the value map; vids and string ids stay. The kind asked for already
  // held: true, nothing done. False, the link keeping its kind and data,
  // for a kind outside 0 to 2 (errno 20), a change from Indexed or to Basic
  // (29), Unique over a value held by several oids (29), or a page or
  // bitmap not had part-way (the lower layers' code; the bitmap store made
  // for it is given back).
  bool ChangeType(Type kind);
  // The preparation step ChangeType runs first: the store for Indexed, and
  // the tree data cleared (Unique, each count checked to be 1) or given a
  // new empty bitmap each (Indexed). On refusal or failure the data are put
  // back; the store stays for ChangeType to give back.
  bool InitTypeTranformation(Type kind);

  // The smallest and the largest value held: true with the value; false
  // with a null value when none is held (or, errno set, a page cannot be
  // read).
  bool GetMin(Value& value);
  bool GetMax(Value& value);
  // The holders of a value as a bitmap: Unique, a new one-oid bitmap in the
  // temporary store; Indexed, the id of the value's own bitmap in this
  // link's store. *count (when given) gets its element count. 0 for a value
  // of another data type; all ones when no oid holds the value, for a Basic
  // link, and on failure (with *failed set and errno the code).
  uint64_t GetBitmap(const Value& value, Bitmap* temporary, uint64_t* count, bool* failed = nullptr);
  // Whether an oid holds the value: true with the value's vid in *entry and,
  // Unique, its holder or, Indexed, its smallest holder in *holder (all
  // ones for Basic). False for a value of another data type and when none
  // holds it (*entry kNoVid then), and on failure (*failed set, errno).
  bool Exists(const Value& value, uint64_t* entry, uint64_t* holder, bool* failed = nullptr);

  // Writes the link's part of a backup document into the "link" object the
  // caller opened: "strings" (string links: each distinct text by its string
  // id, in text order), "values" (Unique: each value's holder; Indexed: each
  // value's bitmap; in value order) and "oids" (MapValues::Export). A read
  // failure clears the writer's ok flag.
  void Backup(SerializeOut* out);
  // Makes the link the reader's listener until the end of the "link" object
  // whose name the caller consumed. The link must be new: Basic and holding
  // nothing (else false, errno 20). A document that does not describe a
  // sound link is refused (the listener returns false, errno 4, a SEVERE
  // line) and the link is emptied again, Basic, its storage given back; so is
  // a link whose restore stopped for any other reason. The link must outlive
  // the reading. False when the push failed (the reader's ok flag cleared).
  bool Restore(SerializeIn* in);

  // Value iterators (values.h) kept over the link: a link with live ones
  // must not be destroyed.
  void AddValueIterator() { value_iterators_.fetch_add(1, std::memory_order_acq_rel); }
  void RemoveValueIterator() { value_iterators_.fetch_sub(1, std::memory_order_acq_rel); }
  uint32_t CountValueIterators() const { return value_iterators_.load(std::memory_order_acquire); }

  // Bumped by every key inserted into or removed from the value tree, so
  // that a value iterator kept across calls knows its position is stale.
  uint64_t GetChanges() const { return changes_.load(std::memory_order_acquire); }

  // Vid width in bytes of a data type: 4 int, 1 bool, 0 null and text, else 8.
  static uint32_t VidWidth(DataType type);
  // Whether the data type keeps its values in a Link.
  static bool HasTree(DataType type);

 private:
  // The parts the kinds' sets share.
  bool SetKind(Type kind, Value& value, uint64_t oid);
  // GetVid and SetVid through the place of the oid's group.
  bool GetVidAt(uint64_t oid, uint64_t& vid, bool* failed, MapPlace* place);
  bool SetVidAt(uint64_t oid, uint64_t vid, MapPlace* place);
  // Adds oid as a holder of key (found: already in the tree as vid, with
  // data as its data). inserted tells whether the key is new.
  bool AddHolder(Type kind, const Key& key, bool found, uint64_t data, uint64_t& vid, uint64_t oid,
                 bool& inserted);
  // Undoes AddHolder, as far as the pages allow.
  void UndoAddHolder(Type kind, uint64_t vid, uint64_t oid, bool inserted);
  // Takes oid away as a holder of vid, removing the key when none is left.
  bool ReleaseHolder(Type kind, uint64_t vid, uint64_t oid);
  bool InsertKey(const Key& key, uint64_t data, uint64_t& vid);
  bool RemoveKey(uint64_t vid);
  // Writes the oids of the value map into the tree data for the new kind.
  bool FillKind(Type kind);
  // Recomputes the tree data of kind (Basic counts or Unique holders) from
  // the value map; false with errno when a page cannot be had.
  bool RecomputeData(Type kind);
  // Gives back a bitmap store made by a kind change that did not complete.
  void DropBitmaps();
  // Destroys a value's bitmap once it lost its last holder.
  void DestroyValueBitmap(uint64_t id);
  // Deletes the tree, the map and the bitmap store, in that order, giving
  // their storage back when remove.
  void CloseParts(bool remove);
  void SetCount(uint64_t n);
  void MarkDirty();

  // Restore (link_backup.cpp). The listener operations read the "link"
  // object; each returns false to stop the reader.
  bool OnSerializeBeginObject(Data* data, const wchar_t* name) override;
  bool OnSerializeEndObject(Data* data) override;
  bool OnSerializeAttribute(Data* data, const wchar_t* name, Value* value) override;
  bool OnSerializeBeginArray(Data* data, const wchar_t* name) override;
  bool OnSerializeEndArray(Data* data) override;
  bool OnSerializeElement(Data* data, Value& value, const unsigned char* text, unsigned length) override;
  // Maps a vid of the document to the link's: a string id through the
  // restore's id map (false, vid kNoVid, when "strings" did not list it);
  // other data types keep theirs.
  bool GetVid(SerializeInData* data, uint64_t& vid);
  // Enters the value named by a hexadecimal vid from "values" with its datum
  // (the holder for Unique; for Indexed a new bitmap, made here, which
  // becomes the current one); vid gets the link's vid. False (logged) when
  // the name is no vid of the data type, the value was entered already, or
  // the tree or the store fails.
  bool InsertVid(SerializeInData* data, const wchar_t* name, uint64_t& vid, uint64_t datum);
  // Whether a document's vid can be one of this data type's.
  bool VidFits(uint64_t vid) const;
  // Empties the link after a restore that did not complete: new empty parts,
  // kind Basic, the old parts' storage given back.
  void DiscardRestore();
  // The Backup parts.
  bool BackupStrings(SerializeOut* out);
  bool BackupValues(SerializeOut* out);

  Pool* pool_;
  DataType type_;
  Type kind_;
  uint8_t* slot_ = nullptr;
  Bitmap* bitmaps_ = nullptr;
  MapValues* map_ = nullptr;
  ValueTree* tree_ = nullptr;
  std::atomic<uint64_t> changes_{0};
  std::atomic<uint32_t> value_iterators_{0};
};

// Walks the oids holding a value in ascending oid order, with their values.
// The link is not changed while it walks.
class Link::Iterator {
 public:
  explicit Iterator(Link* link);
  ~Iterator();
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  bool HasNext() const;
  // The next oid, its value set as GetValue sets it; all ones when none is
  // left.
  uint64_t Next(Value& value);
  bool Failed() const;

 private:
  class Walk;  // the value map's iterator
  Link* link_;
  Walk* walk_;
};

}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_LINK_H_
