// Link: its part of a backup document ("strings", "values", "oids") and the
// restore that reads it back into a new link, checking that what it builds
// is a sound link and emptying the link again when it is not.
#include "core/structures/link_backup.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "core/base/error.h"
#include "core/base/serialize/serialize_out.h"
#include "core/base/value.h"
#include "core/index/utf8_pool.h"
#include "core/structures/link_map_values.h"
#include "core/structures/link_value_tree.h"
#include "core/structures/oid_block.h"
#include "core/structures/part_helpers.h"

namespace kuvcore {

namespace {

const char* const kLoggerName = "Link";

// Group names: multiples of 64 from the first object oid below 2^37.
constexpr uint64_t kGroupLimit = uint64_t{1} << 37;

using RestoreData = Link::SerializeInData;

bool Is(const wchar_t* name, const wchar_t* element) { return name != nullptr && std::wcscmp(name, element) == 0; }

// A member name for a log line: ASCII kept, anything else as '?', cut short.
void Narrow(const wchar_t* name, char* out, size_t size) {
  size_t n = 0;
  // A null name gives an empty text. The bound n + 1 < size keeps one byte for the terminator, so
  // the callers' 48-byte buffers hold at most 47 characters; size must be at least 1.
  for (const wchar_t* p = name; p != nullptr && *p != 0 && n + 1 < size; ++p) {
    out[n++] = *p >= 0x20 && *p < 0x7F ? static_cast<char>(*p) : '?';
  }
  out[n] = 0;
}

void Log(RestoreData* d, const char* what, const char* format, va_list args) {
  char text[200];
  std::vsnprintf(text, sizeof text, format, args);
  parts::LogSevere(kLoggerName, "Attribute link restore %s at line %u: %s", what, d->GetIn()->GetLine(), text);
  // Marks the failure as already logged, so that ~SerializeInData does not add its own "stopped"
  // line for the same restore.
  d->refused = true;
}

// A document that does not describe a sound link: error 4.
bool Refuse(RestoreData* d, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Refuse(RestoreData* d, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log(d, "refused", format, args);
  va_end(args);
  // Set after Log, since formatting and logging may change errno. The false result lets a listener
  // method return the refusal directly.
  errno = Error::kInvalidDatabaseFormat;
  return false;
}

// A lower layer failed: its code stays.
bool Fault(RestoreData* d, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Fault(RestoreData* d, const char* format, ...) {
  // Taken before the log line is formatted, which may overwrite errno. A lower layer that left
  // errno at 0 is reported as kOperationFailed, so a fault does not leave here without a code.
  const int code = errno != 0 ? errno : static_cast<int>(Error::kOperationFailed);
  va_list args;
  va_start(args, format);
  Log(d, "failed", format, args);
  va_end(args);
  errno = code;
  return false;
}

// The hexadecimal number of a name or text: at least one digit, at most 16.
bool HexName(const wchar_t* name, uint64_t& out) {
  return name != nullptr && name[0] != 0 && SerializeIn::ExtractHex(name, out);
}

bool HexText(const char* first, const char* last, uint64_t& out) {
  // The test first < last turns away an empty text, such as what follows the colon in a run
  // written as ":" alone.
  return first < last && SerializeIn::ExtractHex(first, last, out);
}

// The key slot of a document's vid and the vid of the stored key (for a
// double, -0.0 and +0.0 are one key): 1 found, 0 absent, -1 a failed read.
int FindStored(Link::ValueTree* tree, uint64_t vid, bool forWrite, uint64_t& stored,
               Link::ValueTree::DataSlot& slot) {
  // A string link is searched by id because the text is not at hand here; other types are searched
  // by the key's bits, so stored can differ from vid. On 1 the slot's page stays pinned and the
  // caller must Unpin it.
  if (tree->GetDataType() == kStringType) {
    stored = vid;
    return tree->FindVid(vid, forWrite, slot);
  }
  Link::Key key;
  key.bits = vid;
  return tree->Find(key, forWrite, stored, slot);
}

// An Indexed value read last must have had holders.
bool CheckLastBitmap(Link* link, RestoreData* d) {
  // The end of a bitmap's array is reported to the bitmap's own listener, not to the link. The
  // check is therefore made later, when the next array of "values" begins or when "values" ends.
  if (d->bitmap == Bitmap::kNone) return true;
  // Count gives 0 both for an empty bitmap and for a failed read; clearing errno first lets the
  // last line tell them apart.
  errno = 0;
  const uint64_t n = link->GetBitmaps()->Count(d->bitmap);
  d->bitmap = Bitmap::kNone;
  if (n != 0) return true;
  return errno != 0 ? Fault(d, "bitmap not read") : Refuse(d, "a value of \"values\" without holders");
}

}  // namespace

// ---- backup -----------------------------------------------------------------

void Link::Backup(SerializeOut* out) {
  if (!out->IsOk()) return;
  if (!IsOk()) {
    out->SetOk(false);  // a link without its parts cannot be written whole
    return;
  }
  if (type_ == kStringType) {
    out->BeginObject(Serialize::LINK_STRINGS);
    // A failed part marks the output as not ok, but its object is still ended so that begin and
    // end calls stay paired. The true given to EndObject says that another member follows, which
    // holds because "oids" is written last for every link.
    if (!BackupStrings(out)) out->SetOk(false);
    out->EndObject(true);
  }
  // A Basic link needs no "values": its tree holds only the number of oids per key, which the
  // restore counts again while it reads "oids".
  if (kind_ == Unique || kind_ == Indexed) {
    out->BeginObject(Serialize::LINK_VALUES);
    if (!BackupValues(out)) out->SetOk(false);
    out->EndObject(true);
  }
  out->BeginObject(Serialize::LINK_OIDS);
  map_->Export(out);
  out->EndObject(false);
}

bool Link::BackupStrings(SerializeOut* out) {
  std::unique_ptr<ValueTree::Cursor> cursor(tree_->NewCursor());
  // The text is copied out: the cursor gives its page back when it moves,
  // and whether another follows is known only then.
  std::unique_ptr<char[]> text(new (std::nothrow) char[UTF8Pool::kPageBytes + 1]);
  if (!cursor || !text) return Error::Fail(Error::kOutOfMemory);
  while (out->IsOk() && cursor->HasCurrent()) {
    const uint64_t vid = cursor->Vid();
    const unsigned char* stored = cursor->Text();
    if (stored == nullptr) return false;
    // Stored texts have no terminator: the count tells where one ends (the
    // pool checked that it ends inside its page).
    uint32_t chars = 0;
    // The stored size includes the count prefix, so the prefix is taken off before copying: size 6
    // with a prefix of 1 copies 5 bytes and puts the terminator at text[5]. The size limit of one
    // page keeps n and the terminator inside the buffer.
    const unsigned prefix = utf8::GetCount(stored, utf8::kMaxCountBytes, &chars);
    const int size = UTF8(stored).Size();
    if (prefix == 0 || size < static_cast<int>(prefix) || size > static_cast<int>(UTF8Pool::kPageBytes)) {
      return Error::Fail(Error::kInvalidDatabaseFormat);
    }
    const size_t n = static_cast<size_t>(size) - prefix;
    std::memcpy(text.get(), stored + prefix, n);
    text[n] = 0;
    cursor->Scan();
    out->AddAttribute(out->ToHex(vid), text.get(), cursor->HasCurrent());
  }
  // The loop also ends when the cursor fails to move on, so only Failed() tells a complete list
  // from one cut short.
  return !cursor->Failed();
}

bool Link::BackupValues(SerializeOut* out) {
  // Without a tree there is nothing to list, and Backup still writes "values" as an empty object.
  if (tree_ == nullptr) return true;
  if (kind_ == Indexed && bitmaps_ == nullptr) return Error::Fail(Error::kOperationFailed);
  // Tree order is value order; the data are the holders or the bitmaps.
  std::unique_ptr<ValueTree::Cursor> cursor(tree_->NewCursor());
  if (!cursor) return false;
  while (out->IsOk() && cursor->HasCurrent()) {
    // Both the vid and the data are read before Scan, which moves the cursor to the next key; only
    // after it is known whether a further member follows.
    const uint64_t vid = cursor->Vid();
    const uint64_t data = cursor->Data();
    cursor->Scan();
    const bool more = cursor->HasCurrent();
    // For a Unique link the data is the holder's oid, written as one hexadecimal attribute. For an
    // Indexed link it names a bitmap, whose members bitmaps_ writes into an array.
    if (kind_ == Unique) {
      out->AddAttributeHex(out->ToHex(vid), data, more);
    } else {
      out->BeginArray(out->ToHex(vid));
      bitmaps_->Backup(data, out);
      out->EndArray(more);
    }
  }
  return !cursor->Failed();
}

// ---- restore ----------------------------------------------------------------

Link::SerializeInData::~SerializeInData() {
  // The cleanup below may change errno, yet the caller of the reader still needs the code of the
  // error that stopped the restore, so it is kept and put back.
  const int code = errno;
  if (ids != nullptr) {
    ids->SetRemoved();
    delete ids;
  }
  // done is false only between a successful push and the sound end of "link". If the reader drops
  // this state in that time, the link may be half filled and is emptied. The extra log line covers
  // stops that no Refuse or Fault reported.
  if (!done) {
    if (!refused) {
      parts::LogSevere(kLoggerName, "Attribute link restore stopped at line %u: the link is emptied",
                       in_->GetLine());
    }
    link->DiscardRestore();
  }
  errno = code;
}

bool Link::Restore(SerializeIn* in) {
  if (in == nullptr) return Error::Fail(Error::kNullPointer);
  // The restore adds to the existing tree and map and counts from 0, and DiscardRestore empties
  // the whole link. Both need a link that starts as Basic with no oids, keys or map entries.
  if (!IsOk() || kind_ != Basic || Count() != 0 || Keys() != 0 || map_->Count() != 0) {
    parts::LogSevere(kLoggerName, "Attribute link restore into a link that is not new");
    return Error::Fail(Error::kInvalidArgument);
  }
  auto* data = new (std::nothrow) SerializeInData(in, this);
  if (data == nullptr) {
    in->SetOk(false);
    return Error::Fail(Error::kOutOfMemory);
  }
  data->done = true;  // nothing to undo until the push is made
  if (type_ == kStringType) {
    if (in->GetPool() == nullptr || in->GetStructureMngr() == nullptr) {
      delete data;
      parts::LogSevere(kLoggerName, "Attribute link restore without temporary storage for its string ids");
      return Error::Fail(Error::kNullPointer);
    }
    data->ids = new (std::nothrow) SerializeInData::StringIds(in->GetPool(), in->GetStructureMngr(), kNoSid);
    if (data->ids == nullptr || !data->ids->IsOk()) {
      // The code is read before the delete and SetOk, either of which could change errno.
      const int code = data->ids == nullptr ? static_cast<int>(Error::kOutOfMemory) : errno;
      delete data;
      in->SetOk(false);
      errno = code;
      return false;
    }
  }
  if (!in->Push(this, data)) return false;
  data->done = false;
  // The change counter is raised when the restore begins and once more when it ends, either at the
  // end of "link" or in DiscardRestore.
  changes_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void Link::DiscardRestore() {
  const int code = errno;
  // The replacement map and tree are made before the old parts are closed. If either cannot be
  // made, the old parts stay in place and the link is marked failed, instead of being left without
  // a map or tree.
  MapValues* map = new (std::nothrow) MapValues(pool_, VidWidth(type_), mngr_, kNoSid);
  ValueTree* tree = nullptr;
  bool ok = map != nullptr && map->IsOk();
  if (ok && HasTree(type_)) {
    tree = ValueTree::Open(pool_, type_, mngr_, kNoSid);
    ok = tree != nullptr;
  }
  if (!ok) {
    // The tree is opened last, so it is null whenever ok is false and only the map may need
    // closing.
    parts::ClosePart(map, true);
    parts::LogSevere(kLoggerName, "Attribute link could not be emptied after its restore stopped");
    SetFailed();
    errno = code;
    return;
  }
  CloseParts(true);
  map_ = map;
  tree_ = tree;
  // An "indexed" or "unique" member may already have changed the kind, so it goes back to Basic
  // and the slot loses its bitmaps. The new map and tree are then recorded in the slot; a type
  // without a tree gets kNoSid.
  kind_ = Basic;
  rec::StoreU64(slot_, Slot::kOffBitmaps, kNoSid);
  rec::StoreU64(slot_, Slot::kOffMap, map_->GetSid());
  rec::StoreU64(slot_, Slot::kOffTree, tree_ == nullptr ? kNoSid : tree_->Base()->GetSid());
  SetCount(0);
  MarkDirty();
  changes_.fetch_add(1, std::memory_order_acq_rel);
  errno = code;
}

bool Link::VidFits(uint64_t vid) const {
  switch (type_) {
    case kIntType:
      return vid <= 0xFFFFFFFFull;
    case kBoolType:
      return vid <= 1;
    case kDoubleType: {
      // A NaN is no key.
      const uint64_t exponent = 0x7FF0000000000000ull;
      // With all exponent bits set, a zero fraction is an infinity and anything else a NaN:
      // 7FF0000000000000 is accepted and 7FF8000000000000 is not.
      return (vid & exponent) != exponent || (vid & 0x000FFFFFFFFFFFFFull) == 0;
    }
    case kStringType:
    case kTimestampType:
    case kLongType:
    case kOidType:
      return true;
    default:
      return false;
  }
}

// Translates a document's string id in place to the id its text got in this link; vids of other
// types pass unchanged. On a miss vid becomes kNoVid, so callers keep the old id beforehand for
// their messages.
bool Link::GetVid(SerializeInData* data, uint64_t& vid) {
  if (type_ != kStringType) return true;
  unsigned long long mapped = 0;
  if (data->ids == nullptr || parts::FindValue(data->ids, static_cast<unsigned long long>(vid), mapped) <= 0) {
    vid = kNoVid;
    return false;
  }
  vid = mapped;
  return true;
}

// Enters one member of "values". The datum passed in matters only for a Unique link, where it is
// the holder; for an Indexed link it is replaced by a new empty bitmap, which is also left in
// d->bitmap for the caller to fill.
bool Link::InsertVid(SerializeInData* d, const wchar_t* name, uint64_t& vid, uint64_t datum) {
  if (!HexName(name, vid)) {
    char text[48];
    Narrow(name, text, sizeof text);
    return Refuse(d, "value name \"%s\" is no vid", text);
  }
  if (type_ == kStringType) {
    const uint64_t old = vid;
    if (!GetVid(d, vid)) return Refuse(d, "string id %" PRIX64 " was not listed in \"strings\"", old);
    ValueTree::DataSlot slot;
    const int found = tree_->FindVid(vid, true, slot);
    if (found <= 0) return found < 0 ? Fault(d, "string id %" PRIX64, old) : Refuse(d, "string id %" PRIX64, old);
    // "strings" left each text without holder (0) or without bitmap.
    const uint64_t none = kind_ == Indexed ? Bitmap::kNone : 0;
    // The first entry replaces the initial datum with a holder or a bitmap, so a second entry for
    // the same id finds something other than none. From here each way out must give the slot's pin
    // back.
    if (ValueTree::Load(slot) != none) {
      tree_->Unpin(slot.pin);
      return Refuse(d, "string id %" PRIX64 " given twice in \"values\"", old);
    }
    if (kind_ == Indexed) {
      datum = bitmaps_->Create();
      if (datum == Bitmap::kNone) {
        tree_->Unpin(slot.pin);
        return Fault(d, "no bitmap for string id %" PRIX64, old);
      }
      d->bitmap = datum;
    }
    ValueTree::Store(slot, datum);
    tree_->Unpin(slot.pin);
    return true;
  }
  // Checked before a bitmap is created, so that a refused vid does not leave an unused one behind.
  if (!VidFits(vid)) return Refuse(d, "vid %" PRIX64 " is no value of the data type", vid);
  if (kind_ == Indexed) {
    datum = bitmaps_->Create();
    if (datum == Bitmap::kNone) return Fault(d, "no bitmap for vid %" PRIX64, vid);
    d->bitmap = datum;
  }
  Key key;
  key.bits = vid;
  // Insert may overwrite vid with the key already stored, so the document's number is kept for the
  // messages. For a double, -0.0 after +0.0 counts as existing and is refused as given twice.
  const uint64_t given = vid;
  bool existed = false;
  if (!tree_->Insert(key, datum, vid, &existed)) return Fault(d, "vid %" PRIX64 " not entered", given);
  if (existed) return Refuse(d, "vid %" PRIX64 " given twice in \"values\"", given);
  return true;
}

bool Link::OnSerializeBeginObject(Data* base, const wchar_t* name) {
  auto* d = static_cast<SerializeInData*>(base);
  char text[48];
  Narrow(name, text, sizeof text);
  if (d->state != SerializeInData::kTop) return Refuse(d, "object \"%s\" inside a member", text);
  int stage;
  int state;
  if (Is(name, Serialize::LINK_STRINGS)) {
    if (type_ != kStringType) return Refuse(d, "\"strings\" for a link of another data type");
    stage = SerializeInData::kStringsRead;
    state = SerializeInData::kStrings;
  } else if (Is(name, Serialize::LINK_VALUES)) {
    // This relies on the kind being known already, which is why "indexed" or "unique" has to come
    // before the objects.
    if (kind_ == Basic) return Refuse(d, "\"values\" for a Basic link");
    stage = SerializeInData::kValuesRead;
    state = SerializeInData::kValues;
  } else if (Is(name, Serialize::LINK_OIDS)) {
    stage = SerializeInData::kOidsRead;
    state = SerializeInData::kOids;
  } else {
    return Refuse(d, "unknown member \"%s\"", text);
  }
  // Stages only rise, though some may be skipped: a Unique int link goes from 1 to 3 to 4. After
  // "oids" (4), a "values" (3) or a second "oids" is refused.
  if (d->stage >= stage) return Refuse(d, "\"%s\" repeated or out of order", text);
  d->stage = stage;
  d->state = state;
  return true;
}

bool Link::OnSerializeAttribute(Data* base, const wchar_t* name, Value* value) {
  auto* d = static_cast<SerializeInData*>(base);
  char text[48];
  Narrow(name, text, sizeof text);
  switch (d->state) {
    case SerializeInData::kTop: {
      Type kind;
      if (Is(name, Serialize::ATTR_INDEXED)) {
        kind = Indexed;
      } else if (Is(name, Serialize::ATTR_UNIQUE)) {
        kind = Unique;
      } else {
        return Refuse(d, "unknown member \"%s\"", text);
      }
      // The kind may change only before any data is read, while the link is still empty.
      if (d->stage != SerializeInData::kNothing) return Refuse(d, "\"%s\" is not the first member", text);
      // A false is refused too: a Basic link is shown by leaving both members out.
      if (value == nullptr || value->GetType() != kBoolType || !value->GetBool()) {
        return Refuse(d, "\"%s\" is not true", text);
      }
      d->stage = SerializeInData::kKind;
      if (!ChangeType(kind)) return Fault(d, "the change to \"%s\"", text);
      return true;
    }
    case SerializeInData::kStrings: {
      uint64_t old = 0;
      if (!HexName(name, old) || old == 0 || old == kNoVid) return Refuse(d, "\"%s\" is no string id", text);
      if (value == nullptr || value->GetType() != kStringType) {
        return Refuse(d, "string id %" PRIX64 " without a text", old);
      }
      Key key;
      if (!tree_->MakeKey(*value, key)) return Fault(d, "text of string id %" PRIX64, old);
      // Unique values get their holder and Indexed ones their bitmap from
      // "values"; a Basic key counts its oids from 0.
      const uint64_t datum = kind_ == Indexed ? Bitmap::kNone : 0;
      uint64_t vid = 0;
      bool existed = false;
      if (!tree_->Insert(key, datum, vid, &existed)) return Fault(d, "text of string id %" PRIX64, old);
      // Two checks catch two kinds of repeat. Ids 5 and 6 with the same text fail here, because
      // the tree already has the text; id 5 with two different texts passes here and fails at the
      // id map below.
      if (existed) return Refuse(d, "text of string id %" PRIX64 " listed twice", old);
      // The tree has just given the text its id in this link; the map stores it under the
      // document's id, where GetVid finds it for "values" and "oids".
      unsigned long long mapped = vid;
      bool had = false;
      if (!d->ids->Insert(old, &mapped, &had)) return Fault(d, "string id %" PRIX64 " not mapped", old);
      if (had) return Refuse(d, "string id %" PRIX64 " listed twice", old);
      ++d->strings;
      return true;
    }
    case SerializeInData::kValues: {
      if (kind_ != Unique) return Refuse(d, "an attribute in \"values\" of an Indexed link");
      uint64_t holder = 0;
      const String* s = value == nullptr ? nullptr : value->GetString();
      if (s == nullptr || !HexName(s->c_str(), holder) || !oid_block::IsObjectOid(holder)) {
        return Refuse(d, "the holder of \"%s\" is no oid", text);
      }
      uint64_t vid = 0;
      if (!InsertVid(d, name, vid, holder)) return false;
      ++d->entries;
      return true;
    }
    default:
      return Refuse(d, "attribute \"%s\" in \"oids\"", text);
  }
}

bool Link::OnSerializeBeginArray(Data* base, const wchar_t* name) {
  auto* d = static_cast<SerializeInData*>(base);
  char text[48];
  Narrow(name, text, sizeof text);
  if (d->state == SerializeInData::kValues) {
    if (kind_ != Indexed) return Refuse(d, "an array in \"values\" of a Unique link");
    // This must run before InsertVid, which puts the new value's bitmap in d->bitmap and would
    // lose the one still to be checked.
    if (!CheckLastBitmap(this, d)) return false;
    uint64_t vid = 0;
    if (!InsertVid(d, name, vid, 0)) return false;
    ++d->entries;
    // The members and the array's end go to the bitmap's listener, which
    // adds their number to restored.
    if (!bitmaps_->Restore(d->bitmap, d->GetIn(), &d->restored)) return Fault(d, "bitmap of \"%s\"", text);
    return true;
  }
  if (d->state != SerializeInData::kOids) return Refuse(d, "array \"%s\" outside \"oids\" and \"values\"", text);
  uint64_t first = 0;
  // The name 400 (1024) begins a group, while 410 (1040) leaves a remainder of 16 and is refused.
  if (!HexName(name, first) || first % MapValues::kMembers != 0 || first < oid_block::kFirstOid ||
      first >= kGroupLimit) {
    return Refuse(d, "\"%s\" names no value group", text);
  }
  // Strictly rising groups mean that no oid can be given a vid twice, which the final counts in
  // OnSerializeEndObject depend on. Zero can stand for "none" because a group never starts below
  // kFirstOid.
  if (d->last_group != 0 && first <= d->last_group) return Refuse(d, "value group %s out of order", text);
  d->last_group = first;
  d->oid = first;
  d->group_end = first + MapValues::kMembers;
  return true;
}

bool Link::OnSerializeEndArray(Data* base) {
  auto* d = static_cast<SerializeInData*>(base);
  if (d->state != SerializeInData::kOids) return Refuse(d, "end of an array outside \"oids\"");
  // A zero group_end makes OnSerializeElement refuse elements outside a group. last_group stays
  // for the order check. A group may end early; its remaining members simply get no vid.
  d->oid = 0;
  d->group_end = 0;
  return true;
}

bool Link::OnSerializeElement(Data* base, Value& value, const unsigned char* bytes, unsigned length) {
  auto* d = static_cast<SerializeInData*>(base);
  if (d->state != SerializeInData::kOids || d->group_end == 0) return Refuse(d, "an element outside \"oids\"");
  if (value.GetType() != kStringType) return Refuse(d, "an element of group %" PRIX64 " is no string", d->last_group);
  const char* first = reinterpret_cast<const char*>(bytes);
  const char* last = first + length;
  const uint64_t room = d->group_end - d->oid;
  // A text with a leading colon skips oids that have no vid. In group 400 the elements "5", ":3",
  // "7" give vid 5 to oid 400, skip 401 to 403 and give vid 7 to oid 404. A run may reach
  // group_end but not pass it, so room cannot wrap below zero.
  if (length > 0 && first[0] == ':') {
    uint64_t run = 0;
    if (!HexText(first + 1, last, run) || run == 0 || run > room) {
      return Refuse(d, "a run of group %" PRIX64 " that is no count of its members left", d->last_group);
    }
    d->oid += run;
    return true;
  }
  uint64_t vid = 0;
  if (!HexText(first, last, vid)) return Refuse(d, "an element of group %" PRIX64 " is no vid", d->last_group);
  const uint64_t oid = d->oid;
  if (room == 0) return Refuse(d, "a vid past the last member of group %" PRIX64, d->last_group);
  if (!oid_block::IsObjectOid(oid)) return Refuse(d, "oid %" PRIX64 " is no object oid", oid);
  const uint64_t given = vid;
  if (type_ == kStringType) {
    if (!GetVid(d, vid)) return Refuse(d, "string id %" PRIX64 " of oid %" PRIX64 " was not listed", given, oid);
  } else if (!VidFits(vid)) {
    return Refuse(d, "vid %" PRIX64 " of oid %" PRIX64 " is no value of the data type", given, oid);
  }
  uint64_t stored = vid;
  ValueTree::DataSlot slot;
  // Only a Basic link changes the datum here, its count of oids, so only then is the slot asked
  // for writing.
  const int found = FindStored(tree_, vid, kind_ == Basic, stored, slot);
  if (found < 0) return Fault(d, "vid %" PRIX64 " of oid %" PRIX64, given, oid);
  if (kind_ == Basic) {
    if (found > 0) {
      // The datum of a Basic key counts its oids: the first oid with vid 5 enters the key with 1
      // and the second makes it 2. Only texts from "strings" start at 0, so used stays 0 for other
      // types.
      const uint64_t n = ValueTree::Load(slot);
      if (n == 0) ++d->used;  // a text of "strings" used for the first time
      ValueTree::Store(slot, n + 1);
      tree_->Unpin(slot.pin);
    } else if (type_ == kStringType) {
      // A string key cannot be entered from its id alone, so a mapped id missing from the tree is
      // refused instead of added.
      return Refuse(d, "string id %" PRIX64 " lost", given);
    } else {
      Key key;
      key.bits = vid;
      if (!tree_->Insert(key, 1, stored)) return Fault(d, "vid %" PRIX64 " of oid %" PRIX64, given, oid);
    }
  } else {
    if (found == 0) return Refuse(d, "vid %" PRIX64 " of oid %" PRIX64 " is not in \"values\"", given, oid);
    const uint64_t datum = ValueTree::Load(slot);
    tree_->Unpin(slot.pin);
    if (kind_ == Unique && datum != oid) {
      return Refuse(d, "oid %" PRIX64 " is not the holder of vid %" PRIX64, oid, given);
    }
    if (kind_ == Indexed) {
      // Test_NoLock gives false both for an oid that is not a member and for a failed read; errno,
      // cleared first, separates the two.
      errno = 0;
      if (datum == Bitmap::kNone || !bitmaps_->Test_NoLock(datum, oid)) {
        return errno != 0 ? Fault(d, "bitmap of vid %" PRIX64, given)
                          : Refuse(d, "oid %" PRIX64 " is not in the bitmap of vid %" PRIX64, oid, given);
      }
    }
  }
  // The map gets the stored key's vid and not the document's, so that a double given as -0.0
  // matches the bits of a +0.0 key in the tree.
  if (!SetVid(oid, stored)) return Fault(d, "vid of oid %" PRIX64, oid);
  ++d->oid;
  ++d->count;
  return true;
}

bool Link::OnSerializeEndObject(Data* base) {
  auto* d = static_cast<SerializeInData*>(base);
  switch (d->state) {
    case SerializeInData::kValues:
      // The last array of "values" has no following array to check its bitmap, so it is checked
      // here.
      if (!CheckLastBitmap(this, d)) return false;
      d->state = SerializeInData::kTop;
      return true;
    case SerializeInData::kStrings:
    case SerializeInData::kOids:
      d->state = SerializeInData::kTop;
      return true;
    default:
      break;
  }
  // The end of "link": every text used, the holders matching the vids.
  if (type_ == kStringType) {
    // In a Unique or Indexed link each entry takes a different text, since InsertVid refuses
    // repeats, so the entries number the used texts. Three texts with two entries are refused as 1
    // of 3 unused.
    const uint64_t used = kind_ == Basic ? d->used : d->entries;
    if (used != d->strings) {
      return Refuse(d, "%" PRIu64 " of %" PRIu64 " texts of \"strings\" unused", d->strings - used, d->strings);
    }
  }
  // Each restored oid is distinct and was found to be the holder of its vid, so equal numbers mean
  // that every holder got its vid.
  if (kind_ == Unique && d->entries != d->count) {
    return Refuse(d, "%" PRIu64 " vids for %" PRIu64 " holders", d->count, d->entries);
  }
  // The same reasoning covers bitmaps. An oid that is a member of two bitmaps adds 2 to restored
  // but only 1 to count, and is refused here.
  if (kind_ == Indexed && d->restored != d->count) {
    return Refuse(d, "%" PRIu64 " vids for %" PRIu64 " bitmap members", d->count, d->restored);
  }
  // The link's count is set only after all checks have passed; until then the oids are counted in
  // d alone.
  SetCount(d->count);
  MarkDirty();
  changes_.fetch_add(1, std::memory_order_acq_rel);
  // Must come before Pop, which destroys d: with done still false the destructor would empty the
  // finished link. Neither d nor base may be used after Pop.
  d->done = true;
  d->GetIn()->Pop();  // deletes d
  return true;
}

}  // namespace kuvcore
