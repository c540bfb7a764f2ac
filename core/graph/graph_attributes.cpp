// GraphImpl: the attribute definition operations: creating attributes
// (named persistent ones and anonymous session ones), finding, listing and
// describing them, changing their kind and removing them.
//
// An attribute's catalogue name is "//" owner "//" name, or the name alone
// for a global attribute. Names holding "//" or beginning with "/" are
// refused: with either, two different owner and name pairs could build the
// same catalogue name ("t/" with "x" and "t" with "/x").
//
// RemoveAttribute and IndexAttribute check under the shared lock and
// upgrade before they change a persistent attribute; an upgrade that had
// to wait may have let another session remove or change the attribute, so
// the checks run again before anything is changed.
#include "core/graph/graph_impl.h"

#include <cerrno>
#include <cwchar>
#include <new>

#include "core/base/error.h"
#include "core/base/string.h"
#include "core/base/trace.h"

namespace kuvcore {

namespace {

// Kinds outside the three are taken as Basic.
Graph::AttributeKind KindOf(int kind) {
  // The parameter is a plain int because a caller can push any number through the enum. Both
  // creation and kind change pass through here first, so KindFlags and the cast to Link::Type see
  // 0, 1 or 2; a kind of 7, for example, becomes 0.
  return kind == Graph::Unique || kind == Graph::Indexed ? static_cast<Graph::AttributeKind>(kind)
                                                          : Graph::Basic;
}

// Basic has no flag bit of its own: an attribute is Basic when neither of the two bits is set,
// which is why the default gives 0.
uint32_t KindFlags(Graph::AttributeKind kind) {
  switch (kind) {
    case Graph::Unique:
      return Schema::ATTR_UNIQUE;
    case Graph::Indexed:
      return Schema::ATTR_INDEXED;
    default:
      return 0;
  }
}

// This is a range test on the enumerators, both ends included, so it depends on their order in
// DataType: a new type placed outside kIntType..kOidType is refused.
bool ValidNewDataType(DataType type) { return type >= kIntType && type <= kOidType; }

// The "%llu" conversions and the trace calls take variable arguments, which are not converted to
// the expected type; uint64_t is unsigned long on some platforms, hence the explicit cast.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

// ---- creation ------------------------------------------------------------------

uint64_t GraphImpl::NewAttribute(Tx* tx, const wchar_t* name, DataType dataType, AttributeKind kind,
                                 uint64_t owner) {
  KUVTRACE_BEGIN(trace::kGraphNewAttribute, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_WSTRING, name, KUVTRACE_U32, static_cast<unsigned>(dataType),
                 KUVTRACE_U32, static_cast<unsigned>(kind), KUVTRACE_U64, U(owner), KUVTRACE_END);
  // The false asks for a persistent attribute: DoNewAttribute then takes the exclusive lock and
  // the entry goes into the catalogue shared by the sessions.
  const uint64_t id = DoNewAttribute(tx, owner, name, dataType, kind, false, pool_);
  KUVTRACE_RETURN(trace::kGraphNewAttribute, KUVTRACE_U64, U(id), KUVTRACE_END);
  return id;
}

uint64_t GraphImpl::NewAttribute(Tx* tx, DataType dataType, AttributeKind kind, uint64_t owner) {
  KUVTRACE_BEGIN(trace::kGraphNewUnnamedAttribute, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_U32, static_cast<unsigned>(dataType), KUVTRACE_U32,
                 static_cast<unsigned>(kind), KUVTRACE_U64, U(owner), KUVTRACE_END);
  uint64_t id = 0;
  // Owner 0 is refused before NextAnonymous is called, so this failure uses up no number.
  if (owner == 0) {
    if (IsLoggable(LogLevel::kSevere)) LogSevere("A new attribute can not be created with invalid type.");
    Error::Set(Error::kInvalidType);
  } else {
    String ownerName;
    // The global type has no catalogue entry to read a name from, so "?" stands in for it and a
    // generated name looks like ATTR_?_7.
    if (owner == GLOBAL_TYPE) {
      ownerName = L"?";
    } else {
      // An owner that names no type leaves the name empty; the creation
      // then refuses the owner.
      GetType(tx, owner, nullptr, &ownerName);
    }
    // The counter is 32 bits wide: given zero-extended to the "%lld".
    const uint32_t n = NextAnonymous();
    String name;
    // With an owner type named person and n = 7 this gives ATTR_person_7. The counter keeps apart
    // the names generated for one owner.
    name.Format(L"ATTR_%ls_%lld", ownerName.c_str(), static_cast<long long>(n));
    // The owner's name was read before this call takes its lock, so the type may be gone by now;
    // NewAttribute_NoLock checks the owner again under the lock. The true puts the entry into the
    // session's own catalogue, and its id carries SESSION_ID_BIT.
    id = DoNewAttribute(tx, owner, name.c_str(), dataType, kind, true, pool_);
  }
  KUVTRACE_RETURN(trace::kGraphNewUnnamedAttribute, KUVTRACE_U64, U(id), KUVTRACE_END);
  return id;
}

// Does the checks that need no catalogue, takes the lock that fits the kind of attribute, and
// leaves the rest to NewAttribute_NoLock. The two early returns come before the lock, so they have
// nothing to give back.
uint64_t GraphImpl::DoNewAttribute(Tx* tx, uint64_t owner, const wchar_t* name, DataType dataType,
                                   AttributeKind kind, bool session, Pool* pool) {
  if (!CheckName(name)) return 0;
  if (!ValidNewDataType(dataType)) {
    if (IsLoggable(LogLevel::kSevere)) LogSevere("Invalid datatype to create a new attribute.");
    // The comma operator sets the error code first and then yields 0 as the result; the other
    // failure returns use the same form.
    return Error::Set(Error::kInvalidType), 0;
  }
  // A session attribute lives in the session's own structures.
  if (!(session ? LockS(tx) : LockX(tx))) return 0;
  const uint64_t id = NewAttribute_NoLock(owner, name, dataType, kind, session, pool, tx);
  Unlock(tx);
  return id;
}

// The caller holds the lock, exclusive for a persistent attribute, and has passed name through
// CheckName, as its first character is read at once. Everything that can be refused is tested
// before Add, so after that only a failing OpenStore has to be undone.
uint64_t GraphImpl::NewAttribute_NoLock(uint64_t owner, const wchar_t* name, DataType dataType,
                                        AttributeKind kind, bool session, Pool* pool, Tx* tx) {
  // Single slashes further inside are fine: "a/b" passes, while "/a" and "a//b" are refused.
  if (name[0] == L'/' || wcsstr(name, L"//") != nullptr) {
    LogFormat(LogLevel::kSevere, L"The new attribute name \"%ls\" is not valid.", name);
    return Error::Set(Error::kInvalidArgument), 0;
  }
  if (owner == 0) {
    if (IsLoggable(LogLevel::kSevere)) LogSevere("A new attribute can not be created with invalid type.");
    return Error::Set(Error::kInvalidType), 0;
  }
  // GLOBAL_TYPE is exempted because it has no catalogue entry, and the look-up would reject it.
  if (owner != GLOBAL_TYPE && GetTypeData(tx, owner) == nullptr) {
    LogFormat(LogLevel::kSevere, L"Invalid type (%llu) to create a new attribute.", U(owner));
    return Error::Set(Error::kInvalidType), 0;
  }
  // Must come before the text check below: a text attribute asked for with kind 7 counts as Basic
  // and is accepted.
  kind = KindOf(kind);
  if (dataType == kTextType && kind != Basic) {
    if (IsLoggable(LogLevel::kSevere)) LogSevere("A new attribute with a large data type can only be BASIC.");
    return Error::Set(Error::kInvalidArgument), 0;
  }
  SchemaTx* schema = tx->GetSchema();
  // The choice has to match the lock taken in DoNewAttribute: the shared collection may change
  // only under the exclusive lock, while the session's own belongs to its thread.
  CachedCollection<Schema::AttrData>* c = session ? schema->GetAttributes() : schema_->GetAttributes();
  String entryName;
  MakeAttrName(tx, owner, name, entryName);
  uint64_t id = 0;
  Schema::AttrData* data = c->Add(entryName.c_str(), id);
  if (data == nullptr) {
    // Add returns null both for a failure and for a name already there, and only errno tells them
    // apart: 0 means a duplicate. It is tested before the logging call, which could change it.
    if (errno != 0) return 0;  // the catalogue could not take it: its code
    LogFormat(LogLevel::kSevere, L"The new attribute \"%ls\" already exists.", entryName.c_str());
    return Error::Set(Error::kAttributeExists), 0;
  }
  // ATTR_MAP marks a text attribute and takes the place of the kind bits; IndexableAttribute later
  // refuses such an attribute through IsMap.
  data->SetFlags(dataType == kTextType ? Schema::ATTR_MAP : KindFlags(kind));
  data->SetOwner(owner);
  data->SetDataType(static_cast<uint32_t>(dataType));
  // OpenStore is given nothing but the pool, so flags, owner and data type are set in the holder
  // first. A session attribute uses the session's pool.
  if (!data->OpenStore(session ? tx->GetSessionPool() : pool)) {
    // Remove may overwrite errno, so the code of the failed OpenStore is saved and put back for
    // the caller.
    const int code = errno;
    c->Remove(id);  // the entry leaves a hole, its record goes
    errno = code;
    return 0;
  }
  data->MarkDirty();
  return id;
}

// ---- look-ups ------------------------------------------------------------------

bool GraphImpl::FindAttribute(Tx* tx, uint64_t owner, const wchar_t* name, uint64_t& attribute) {
  // The result says whether the search could be made, not whether it found something: an unknown
  // name gives true with attribute 0. On false, attribute keeps its old value.
  KUVTRACE_BEGIN(trace::kGraphFindAttribute, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_U64, U(owner), KUVTRACE_WSTRING, name, KUVTRACE_PTR,
                 static_cast<void*>(&attribute), KUVTRACE_END);
  // The short circuit matters: with a bad name no lock is taken, and Unlock runs only in the
  // branch where LockS succeeded.
  bool ok = CheckName(name) && LockS(tx);
  if (ok) {
    ok = FindAttribute_NoLock(tx, name, owner, attribute);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphFindAttribute, KUVTRACE_BOOL, ok ? 1 : 0, KUVTRACE_END);
  return ok;
}

bool GraphImpl::FindAttribute_NoLock(Tx* tx, const wchar_t* name, uint64_t owner, uint64_t& attribute) {
  if (owner == 0) {
    if (IsLoggable(LogLevel::kSevere)) LogSevere("Invalid type can not be used to find an attribute.");
    return Error::Fail(Error::kInvalidType);
  }
  if (owner != GLOBAL_TYPE && GetTypeData(tx, owner) == nullptr) {
    LogFormat(LogLevel::kSevere, L"The invalid type %llu can not be used to find an attribute.", U(owner));
    return Error::Fail(Error::kInvalidType);
  }
  String entryName;
  MakeAttrName(tx, owner, name, entryName);
  uint64_t id = tx->GetSchema()->FindAttribute(entryName.c_str());
  // A name stored before names beginning with "/" were refused may build
  // another owner's catalogue name: only the owner's own attribute counts.
  Schema::AttrData* data = id != 0 ? GetAttrData(tx, id) : nullptr;
  // For example, type "t" with an old attribute "/x" and type "t/" with "x" both build "//t///x".
  // Looking up "x" for "t/" then reaches the attribute owned by "t"; the owners differ, so the
  // answer is 0.
  attribute = data != nullptr && data->GetOwner() == owner ? id : 0;
  return true;
}

uint32_t GraphImpl::FindAttributes(Tx* tx, uint64_t owner, std::vector<uint64_t>& ids) {
  KUVTRACE_BEGIN(trace::kGraphFindAttributes, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_U64, U(owner), KUVTRACE_PTR, static_cast<void*>(&ids),
                 KUVTRACE_END);
  // Emptied before the lock is tried, so that ids from an earlier call do not survive a failure.
  ids.clear();
  // All ones is the failure result and stays in place unless the walk completes. An owner without
  // attributes gives 0, which is a success.
  uint32_t n = ~uint32_t{0};
  if (LockS(tx)) {
    if (owner == 0) {
      if (IsLoggable(LogLevel::kSevere)) LogSevere("Invalid type can not be used to find attributes.");
      Error::Set(Error::kInvalidType);
    } else if (owner != GLOBAL_TYPE && GetTypeData(tx, owner) == nullptr) {
      LogFormat(LogLevel::kSevere, L"The invalid type %llu can not be used to find attributes.", U(owner));
      Error::Set(Error::kInvalidType);
    } else {
      SchemaTx* schema = tx->GetSchema();
      // Walks the session's attributes as well as the shared ones and filters by owner, so the
      // cost grows with the size of both catalogues and not with the number of matches.
      SchemaTx::Iterator<Schema::AttrData> it(schema->GetAttributes(), schema_->GetAttributes());
      uint64_t id = 0;
      bool full = false;
      while (Schema::AttrData* a = it.Next(id)) {
        if (a->GetOwner() != owner) continue;
        // The exception is caught here because it would otherwise leave the function past Unlock
        // and keep the transaction lock held.
        try {
          ids.push_back(id);
        } catch (const std::bad_alloc&) {
          full = true;
          break;
        }
      }
      if (full) {
        // A partial list is dropped, so a caller sees either the complete list or none.
        ids.clear();
        Error::Set(Error::kOutOfMemory);
      } else {
        n = static_cast<uint32_t>(ids.size());
      }
    }
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphFindAttributes, KUVTRACE_U32, n, KUVTRACE_END);
  return n;
}

bool GraphImpl::GetAttribute(Tx* tx, uint64_t attribute, Attribute* data, String* name) {
  KUVTRACE_BEGIN(trace::kGraphGetAttributeData, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_U64, U(attribute), KUVTRACE_PTR, static_cast<void*>(data),
                 KUVTRACE_STRING, name, KUVTRACE_END);
  bool ok = LockS(tx);
  if (ok) {
    ok = GetAttribute_NoLock(tx, attribute, data, name);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphGetAttributeData, KUVTRACE_BOOL, ok ? 1 : 0, KUVTRACE_END);
  return ok;
}

// Either data or name may be null when the caller does not want it. The name is handled first, so
// when decoding fails data is still untouched.
bool GraphImpl::GetAttribute_NoLock(Tx* tx, uint64_t attribute, Attribute* data, String* name) {
  Schema::AttrData* a = GetAttrData(tx, attribute);
  if (a == nullptr) {
    LogFormat(LogLevel::kSevere, L"The attribute %llu does not exist.", U(attribute));
    return Error::Fail(Error::kInvalidAttribute);
  }
  if (name != nullptr) {
    // The bit must pick the right catalogue because positions overlap: position 0 is id 2 in the
    // shared collection and 0x100002 in the session's.
    const Schema* s = (attribute & SESSION_ID_BIT) != 0 ? static_cast<const Schema*>(tx->GetSchema()) : schema_;
    const unsigned char* stored = s->GetAttributes()->GetName(attribute);
    if (stored == nullptr || !catalogue::DecodeName(stored, *name)) return Error::Fail(Error::kOutOfMemory);
    // The catalogue name still includes the owner, as in "//person//age"; the caller is to get
    // "age" alone.
    CutAttrName(tx, a->GetOwner(), *name);
  }
  if (data != nullptr) {
    RemovableStructure* store = a->GetStore();
    Link* link = a->GetLink();
    data->owner = a->GetOwner();
    data->dataType = static_cast<DataType>(a->GetDataType());
    // Three objects holding 5, 5 and 8 in a link give count 3 and size 2. Without a link, size
    // repeats count.
    data->count = store != nullptr ? store->Count() : 0;
    // A text attribute counts its texts, a link its distinct values.
    data->size = link != nullptr ? link->Keys() : data->count;
    data->kind = static_cast<AttributeKind>(a->GetKind());
    data->session = (attribute & SESSION_ID_BIT) != 0;
  }
  return true;
}

// ---- removal and kind change ----------------------------------------------------

namespace {

// What RemoveAttribute checks, again after an upgrade that waited.
Schema::AttrData* RemovableAttribute(GraphImpl* g, Tx* tx, uint64_t attribute) {
  // Looks the holder up afresh on each call: after an upgrade that waited, a pointer from the
  // first call may belong to an attribute another session has removed.
  Schema::AttrData* a = g->GetAttrData(tx, attribute);
  if (a == nullptr) {
    g->LogFormat(LogLevel::kSevere, L"The attribute %llu can not be removed because it does not exist.",
                 U(attribute));
    return Error::Set(Error::kInvalidAttribute), nullptr;
  }
  if (!a->GetIndexMap().empty()) {
    if (g->IsLoggable(LogLevel::kSevere)) g->LogSevere("An attribute that has indexes can not be removed.");
    return Error::Set(Error::kIndexedCannotRemove), nullptr;
  }
  // A value iterator reads the link in place between its calls.
  Link* link = a->GetLink();
  // An attribute without a link has no such iterators to count and passes.
  if (link != nullptr && link->CountValueIterators() != 0) {
    g->LogFormat(LogLevel::kSevere,
                 L"The attribute %llu can not be removed because value iterators over it are still open.",
                 U(attribute));
    return Error::Set(Error::kTemporaryStillOpen), nullptr;
  }
  return a;
}

}  // namespace

bool GraphImpl::RemoveAttribute(Tx* tx, uint64_t attribute) {
  KUVTRACE_BEGIN(trace::kGraphRemoveAttribute, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_U64, U(attribute), KUVTRACE_END);
  bool ok = LockS(tx);
  if (ok) {
    Schema::AttrData* a = RemovableAttribute(this, tx, attribute);
    ok = a != nullptr;
    // A session attribute needs no upgrade: no other session can reach it, so the shared lock is
    // enough.
    if (ok && !a->IsSession()) {
      bool waited = false;
      ok = LockSX(tx, &waited);
      // If the upgrade did not wait, no other session could get in between and the first check
      // still holds. Otherwise a is replaced, as the old holder may have been deleted.
      if (ok && waited) ok = (a = RemovableAttribute(this, tx, attribute)) != nullptr;
    }
    if (ok) {
      SchemaTx* schema = tx->GetSchema();
      CachedCollection<Schema::AttrData>* c =
          (attribute & SESSION_ID_BIT) != 0 ? schema->GetAttributes() : schema_->GetAttributes();
      // The holder goes as removed: its store with every value and all its
      // storage, and its record. Views of the store's bitmaps are detached.
      ok = c->Remove(attribute);
    }
    // Also reached when a check or the upgrade failed, so the lock from LockS is given back on
    // each path.
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphRemoveAttribute, KUVTRACE_BOOL, ok ? 1 : 0, KUVTRACE_END);
  return ok;
}

namespace {

// What IndexAttribute checks, again after an upgrade that waited.
Schema::AttrData* IndexableAttribute(GraphImpl* g, Tx* tx, uint64_t attribute) {
  Schema::AttrData* a = g->GetAttrData(tx, attribute);
  if (a == nullptr) {
    g->LogFormat(LogLevel::kSevere, L"Can not index an attribute (%llu) that does not exist.", U(attribute));
    return Error::Set(Error::kInvalidAttribute), nullptr;
  }
  // This also guarantees the non-null link that IndexAttribute calls ChangeType on.
  if (a->IsMap() || a->GetLink() == nullptr) {
    g->LogFormat(LogLevel::kSevere, L"Can not index an attribute (%llu) that is not a link.", U(attribute));
    return Error::Set(Error::kInvalidAttribute), nullptr;
  }
  // Only ATTR_INDEXED blocks the change. A Basic or a Unique attribute passes, so Unique can still
  // be turned into Indexed or Basic.
  if ((a->GetFlags() & Schema::ATTR_INDEXED) != 0) {
    g->LogFormat(LogLevel::kSevere, L"Can not index an attribute (%llu) that is already indexed.",
                 U(attribute));
    return Error::Set(Error::kUntitled), nullptr;
  }
  return a;
}

}  // namespace

bool GraphImpl::IndexAttribute(Tx* tx, uint64_t attribute, AttributeKind kind) {
  KUVTRACE_BEGIN(trace::kGraphIndexAttribute, KUVTRACE_PTR, static_cast<void*>(this), KUVTRACE_PTR,
                 static_cast<void*>(tx), KUVTRACE_U64, U(attribute), KUVTRACE_U32, static_cast<unsigned>(kind),
                 KUVTRACE_END);
  bool ok = LockS(tx);
  if (ok) {
    Schema::AttrData* a = IndexableAttribute(this, tx, attribute);
    ok = a != nullptr;
    if (ok && !a->IsSession()) {
      bool waited = false;
      ok = LockSX(tx, &waited);
      // The new pointer is needed here, as a is used below to change the link and the flags.
      if (ok && waited) ok = (a = IndexableAttribute(this, tx, attribute)) != nullptr;
    }
    if (ok) {
      const AttributeKind target = KindOf(kind);
      // The cast works because the AttributeKind numbers are also the link's kinds. The link
      // changes first and the flags follow only on success, so the record does not claim a kind
      // the link has not taken. Two objects sharing a value, for instance, rule out Unique.
      if (!a->GetLink()->ChangeType(static_cast<Link::Type>(target))) {
        LogFormat(LogLevel::kSevere,
                  L"Can not index the attribute (%llu) to UNIQUE because more than one object have the same "
                  L"value.",
                  U(attribute));
        ok = Error::Fail(Error::kOperationFailed);
      } else {
        const uint32_t kinds = Schema::ATTR_UNIQUE | Schema::ATTR_INDEXED;
        // Clears both kind bits before setting the new one and keeps the other flags. Going from
        // Unique to Indexed drops ATTR_UNIQUE; with Basic as target both bits stay clear.
        a->SetFlags((a->GetFlags() & ~kinds) | KindFlags(target));
        a->MarkDirty();
      }
    }
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphIndexAttribute, KUVTRACE_BOOL, ok ? 1 : 0, KUVTRACE_END);
  return ok;
}

}  // namespace kuvcore
