// GraphImpl: the selection queries: the objects of a type, the objects whose
// value of an attribute satisfies a select operation, one object by value,
// value iterators, statistics and interval counts. All run under the shared
// lock and only read the stored structures; what they build lives in the
// caller's session (its temporary bitmap store and structure manager).
//
// Sets handed out either own a bitmap of the session's temporary store or
// view a stored bitmap (a type's objects, an Indexed value's holders). A
// view registers with its store, so a stored bitmap destroyed later reads
// as empty through it rather than as whatever reuses its blocks.
//
// A null selection on a global attribute has no owner type to count
// against: NotEqual gives the holders, Equal the objects of every type (the
// session's own included) that hold no value.
#include "core/graph/graph_impl.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <new>

#include "core/base/error.h"
#include "core/base/trace.h"
#include "core/graph/objects.h"
#include "core/index/bitmap.h"
#include "core/index/cluster_accumulator.h"
#include "core/structures/link.h"
#include "core/structures/link_values.h"
#include "core/structures/oid_generator.h"
#include "core/structures/values.h"

namespace kuvcore {

namespace {

// Widens to the exact type that %llu expects, because uint64_t may be a different integer type on
// some platforms and a mismatch in a variadic call is undefined.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
// Drops const so that const objects and this can be passed to the trace macros as plain void
// pointers.
void* P(const void* p) { return const_cast<void*>(p); }

// The attribute's value link; null for a missing or text attribute and for
// a store that is not open.
Link* LinkOf(const Schema::AttrData* a) { return a == nullptr ? nullptr : a->GetLink(); }

// The type is tested first, so GetDouble is asked only of a value that holds a double.
bool IsNaN(const Value& v) { return v.GetType() == kDoubleType && std::isnan(v.GetDouble()); }

// The number of holders of the value the scan stands on into n; false with
// errno when the value's bitmap could not be read.
bool HoldersAt(Link* link, const Link::Values& scan, uint64_t& n) {
  // Outside an Indexed link the scan's data is the holder's oid itself, not a bitmap id, so one
  // value means one holder.
  if (link->GetType() != Link::Indexed) {
    n = 1;
    return true;
  }
  // Count's result alone does not tell a failure from a number, so errno is cleared first; a stale
  // code from an earlier call would otherwise read as a failed count.
  errno = 0;
  n = link->GetBitmaps()->Count(scan.CurrentData());
  return errno == 0;
}

// Holders of one value (0 when nobody holds it); false with errno when the
// tree or the value's bitmap could not be read.
bool HoldersOf(Link* link, const Value& value, uint64_t& n) {
  // Zeroed up front, so a value nobody holds gives 0 and a true return.
  n = 0;
  bool failed = false;
  if (link->GetType() == Link::Indexed) {
    // With no temporary store passed, only the number of holders is asked for and no bitmap id is
    // kept.
    link->GetBitmap(value, nullptr, &n, &failed);
  } else if (link->Exists(value, nullptr, nullptr, &failed)) {
    n = 1;
  }
  return !failed;
}

// A value as a double for the numeric data types; false for the others.
bool AsNumber(const Value& v, double& x) {
  switch (v.GetType()) {
    case kIntType:
      x = v.GetInt();
      return true;
    case kLongType:
      // A double has 53 bits of precision, so larger longs may be rounded: 2^53 + 1 becomes 2^53.
      // Statistics built on this are approximate for such values.
      x = static_cast<double>(v.GetLong());
      return true;
    case kDoubleType:
      x = v.GetDouble();
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- result sets ------------------------------------------------------------

Objects* GraphImpl::NewResultSet(Tx* tx, Bitmap* store, uint64_t bitmap) {
  // Ownership of a bitmap in the session's temporary store passes to this method with the call. It
  // ends up in the returned set or is destroyed on failure, so callers must not free it
  // afterwards. A bitmap of another store is only viewed and is left alone.
  Bitmap* temp = tx->GetTempBitmap();
  const bool owned = store == temp && bitmap != Bitmap::kNone;
  Objects* set = new (std::nothrow) Objects(tx, store, bitmap);
  if (set == nullptr) {
    // No set exists yet to take the bitmap along, so it has to be released by hand.
    if (owned) temp->Destroy_NoLock(bitmap);
    return Error::Set(Error::kOutOfMemory), nullptr;
  }
  if (!set->IsOk()) {
    // The code is saved before the delete, which may overwrite errno, and put back after it. A
    // zero errno is reported as out of memory, so a null result does not come back without a
    // reason.
    const int code = errno != 0 ? errno : static_cast<int>(Error::kOutOfMemory);
    delete set;  // an owned bitmap goes with it
    errno = code;
    return nullptr;
  }
  return set;
}

// Turns what the accumulator gathered into a bitmap of the session's temporary store, which the
// returned set then owns. If the set can't be built, NewResultSet has already released the bitmap.
Objects* GraphImpl::AccumulatedSet(Tx* tx, ClusterAccumulator& acc) {
  Bitmap* temp = tx->GetTempBitmap();
  const uint64_t id = acc.ToBitmap(temp);
  if (id == Bitmap::kNone) return nullptr;
  return NewResultSet(tx, temp, id);
}

// Hands out a view of the type's stored bitmap without copying it. The object store is passed
// instead of the temporary one, so NewResultSet does not treat the bitmap as owned.
Objects* GraphImpl::TypeSet(Tx* tx, Schema::TypeData* type) {
  return NewResultSet(tx, schema_->GetOidGenerator()->GetObjectStore(), type->GetObjects());
}

// Resolves the type that an attribute belongs to. On null the error is already logged and set, so
// callers simply return. Attributes of GLOBAL_TYPE must be handled before calling, as both callers
// do.
Schema::TypeData* GraphImpl::OwnerTypeOf(Tx* tx, uint64_t attribute, Schema::AttrData* a) {
  Schema::TypeData* t = GetTypeData(tx, a->GetOwner());
  if (t == nullptr) {
    // A damaged catalogue: an attribute outlived its owner's record.
    LogFormat(LogLevel::kSevere, L"The owner type (%llu) of the attribute (%llu) has no record.",
              U(a->GetOwner()), U(attribute));
    Error::Set(Error::kInvalidDatabaseFormat);
  }
  return t;
}

// ---- select by type -----------------------------------------------------------

Objects* GraphImpl::Select(Tx* tx, uint64_t type) {
  KUVTRACE_BEGIN(trace::kGraphSelectType, KUVTRACE_PTR, P(this), KUVTRACE_PTR, P(tx), KUVTRACE_U64, U(type),
                 KUVTRACE_END);
  // A single way out keeps the begin and return trace records paired, also when the lock is not
  // granted and the result stays null.
  Objects* result = nullptr;
  if (LockS(tx)) {
    Schema::TypeData* t = GetTypeData(tx, type);
    if (t == nullptr) {
      LogFormat(LogLevel::kSevere, L"Select failed because the type (%llu) does not exist.", U(type));
      Error::Set(Error::kInvalidType);
    } else {
      result = TypeSet(tx, t);
    }
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphSelectType, KUVTRACE_PTR, P(result), KUVTRACE_END);
  return result;
}

// ---- select by value ------------------------------------------------------------

Objects* GraphImpl::Select(Tx* tx, uint64_t attribute, Operation op, const Value& value) {
  KUVTRACE_BEGIN(trace::kGraphSelect, KUVTRACE_PTR, P(this), KUVTRACE_PTR, P(tx), KUVTRACE_U64, U(attribute),
                 KUVTRACE_U32, static_cast<unsigned>(op), KUVTRACE_VALUE, P(&value), KUVTRACE_END);
  Objects* result = nullptr;
  if (LockS(tx)) {
    // The same object is passed as low and high on purpose: Select_NoLock compares their addresses
    // to recognise a query with one value.
    result = Select_NoLock(tx, attribute, op, value, value);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphSelect, KUVTRACE_PTR, P(result), KUVTRACE_END);
  return result;
}

Objects* GraphImpl::Select(Tx* tx, uint64_t attribute, Operation op, const Value& low, const Value& high) {
  KUVTRACE_BEGIN(trace::kGraphSelectBetween, KUVTRACE_PTR, P(this), KUVTRACE_PTR, P(tx), KUVTRACE_U64,
                 U(attribute), KUVTRACE_U32, static_cast<unsigned>(op), KUVTRACE_VALUE, P(&low), KUVTRACE_VALUE,
                 P(&high), KUVTRACE_END);
  Objects* result = nullptr;
  if (LockS(tx)) {
    // Two distinct objects reach Select_NoLock as two values even if their contents are equal, so
    // an operation other than Between is refused there.
    result = Select_NoLock(tx, attribute, op, low, high);
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphSelectBetween, KUVTRACE_PTR, P(result), KUVTRACE_END);
  return result;
}

// Checks the attribute and the values, then picks the cheapest route. Equal on a value is a single
// lookup, other operations on a value scan the link, and a null low asks who holds a value or who
// lacks one. The caller must already hold the shared lock.
Objects* GraphImpl::Select_NoLock(Tx* tx, uint64_t attribute, Operation op, const Value& low,
                                  const Value& high) {
  // This compares addresses, not contents; see the one-value Select, which passes one object
  // twice.
  if (&low != &high && op != Between) {
    LogSevere("Only the Between operation needs 2 values for a select.");
    return Error::Set(Error::kNotSupported), nullptr;
  }
  Schema::AttrData* a = GetAttrData(tx, attribute);
  // The null test must come first, since the other two read the attribute. A missing attribute or
  // a map gives kInvalidAttribute, while a Basic one gives kNotIndexed because it can't be
  // searched by value.
  if (a == nullptr || a->IsMap() || a->GetKind() == Link::Basic) {
    LogFormat(LogLevel::kSevere,
              a == nullptr  ? L"Select failed because the attribute (%llu) does not exist."
              : a->IsMap() ? L"Select failed because the attribute (%llu) is not a link."
                           : L"Select failed because the attribute (%llu) is BASIC.",
              U(attribute));
    return Error::Set(a == nullptr || a->IsMap() ? Error::kInvalidAttribute : Error::kNotIndexed), nullptr;
  }
  Link* link = LinkOf(a);
  if (link == nullptr) return Error::Set(Error::kNullPointer), nullptr;

  // Only low decides whether this is a null query. Between with a null low therefore falls through
  // to the null branch below and is refused there.
  if (!low.IsNull()) {
    const bool pattern = op == Like || op == LikeNoCase || op == RegExpMatch;
    // Pattern operations need a string. Booleans accept only Equal and NotEqual, so Greater on a
    // boolean is refused, while Greater on an int passes.
    const bool usable = pattern ? low.GetType() == kStringType
                                : op == Equal || op == NotEqual || low.GetType() != kBoolType;
    if (!usable) {
      // Checked beforehand so that the value is not turned into text when the message would be
      // dropped.
      if (IsLoggable(LogLevel::kSevere)) {
        LogFormat(LogLevel::kSevere, L"Incorrect value (%s) datatype for this select operation.",
                  ShowValue(low).c_str());
      }
      return Error::Set(Error::kNotSupported), nullptr;
    }
    const uint32_t dataType = a->GetDataType();
    // Types must match exactly and nothing is converted: an int value against a long attribute is
    // refused. The type of high is looked at only for Between, as for other operations it is the
    // same object as low.
    const Value* wrong = static_cast<uint32_t>(low.GetType()) != dataType ? &low
                         : op == Between && static_cast<uint32_t>(high.GetType()) != dataType ? &high
                                                                                                : nullptr;
    if (wrong != nullptr) {
      if (IsLoggable(LogLevel::kSevere)) {
        LogFormat(LogLevel::kSevere, L"Incorrect value (%s) datatype for this attribute (%llu) in a select.",
                  ShowValue(*wrong).c_str(), U(attribute));
      }
      return Error::Set(Error::kNotSupported), nullptr;
    }
    if (op != Equal) return Select(tx, link, op, low, high);
    // Equal is one search of the value tree.
    Bitmap* temp = tx->GetTempBitmap();
    // An id of kNone may just mean that nobody holds the value, so a failed read needs its own
    // flag.
    bool failed = false;
    const uint64_t id = link->GetBitmap(low, temp, nullptr, &failed);
    if (failed) return nullptr;
    // Unique: a new one-oid bitmap, owned; Indexed: a view of the value's
    // bitmap (none: an empty view).
    return NewResultSet(tx, link->GetType() == Link::Unique ? temp : link->GetBitmaps(), id);
  }

  // Ordering and pattern matching have no meaning against null; only holding or lacking a value
  // can be asked.
  if (op != Equal && op != NotEqual) {
    LogSevere("A null value is not valid for this select operation.");
    return Error::Set(Error::kNotSupported), nullptr;
  }
  // Fills both bounds of the AnyValue scans below, which have no limits.
  const Value none;
  if (a->GetOwner() == GLOBAL_TYPE) {
    if (op == NotEqual) return Select(tx, link, AnyValue, none, none);
    return WithoutValue(tx, link);
  }
  Schema::TypeData* owner = OwnerTypeOf(tx, attribute, a);
  if (owner == nullptr) return nullptr;
  Bitmap* objects = schema_->GetOidGenerator()->GetObjectStore();
  // As in HoldersAt, errno is the failure signal of Count and must start at zero.
  errno = 0;
  const uint64_t total = objects->Count(owner->GetObjects());
  if (errno != 0) return nullptr;
  // Compares the objects of the owner type with the holders of a value. A type without objects
  // lands here too, with 0 equal to 0, and either operation then gives an empty set.
  if (total == link->Count()) {
    // Every object holds a value: no scan at all.
    return op == NotEqual ? TypeSet(tx, owner) : NewResultSet(tx, nullptr, Bitmap::kNone);
  }
  if (op == NotEqual) return Select(tx, link, AnyValue, none, none);
  Bitmap* temp = tx->GetTempBitmap();
  // This intermediate bitmap belongs to this method until it is destroyed below; it is not handed
  // to a result set.
  const uint64_t holders = SelectOp(tx, link, AnyValue, none, none);
  if (holders == Bitmap::kNone) return nullptr;
  // Takes the holders away from the type's objects: objects 1, 2, 3, 4 with holders 2 and 4 leave
  // 1 and 3.
  const uint64_t id =
      Bitmap::DoCombine_NoLock(Bitmap::kDifference, temp, objects, owner->GetObjects(), temp, holders, 0);
  // Saved before the cleanup, which may change errno, so that the reported error is the one from
  // the combination.
  const int code = errno;
  temp->Destroy_NoLock(holders);
  if (id == Bitmap::kNone) return Error::Set(static_cast<unsigned>(code)), nullptr;
  return NewResultSet(tx, temp, id);
}

// Builds the union of the objects of every type, then subtracts the attribute's holders. Both
// operands are temporary bitmaps that are freed here; only the difference goes to the caller.
Objects* GraphImpl::WithoutValue(Tx* tx, Link* link) {
  ClusterAccumulator acc(tx->GetSessionPool(), tx->GetStructureMngr());
  Bitmap* objects = schema_->GetOidGenerator()->GetObjectStore();
  SchemaTx* schema = tx->GetSchema();
  // Walks the session's types together with the shared schema's, so objects of types known only to
  // this session are counted as well.
  SchemaTx::Iterator<Schema::TypeData> it(schema->GetTypes(), schema_->GetTypes());
  uint64_t id = 0;
  while (it.HasNext()) {
    Schema::TypeData* t = it.Next(id);
    // A null entry is skipped. If a bitmap can't be added, nothing has been put in the temporary
    // store yet, so returning at once leaks nothing.
    if (t != nullptr && !acc.AddBitmap(objects, t->GetObjects())) return nullptr;
  }
  Bitmap* temp = tx->GetTempBitmap();
  const uint64_t all = acc.ToBitmap(temp);
  if (all == Bitmap::kNone) return nullptr;
  const Value none;
  const uint64_t holders = SelectOp(tx, link, AnyValue, none, none);
  // Stays kNone if the holders could not be collected, so that failure and a failed combination
  // share the cleanup and the error return below.
  uint64_t result = Bitmap::kNone;
  if (holders != Bitmap::kNone) {
    result = Bitmap::DoCombine_NoLock(Bitmap::kDifference, temp, temp, all, temp, holders, 0);
  }
  // Holds the code of whichever step failed, SelectOp or the combination, before the two destroys
  // can overwrite it.
  const int code = errno;
  temp->Destroy_NoLock(all);
  if (holders != Bitmap::kNone) temp->Destroy_NoLock(holders);
  if (result == Bitmap::kNone) return Error::Set(static_cast<unsigned>(code)), nullptr;
  return NewResultSet(tx, temp, result);
}

// Scans the values that satisfy the operation and merges their holders into one new bitmap of the
// session's temporary store. The caller owns that bitmap and must destroy it or pass it to
// NewResultSet. Callers take kNone as a failure with errno set, not as an empty result.
uint64_t GraphImpl::SelectOp(Tx* tx, Link* link, Operation op, const Value& low, const Value& high) {
  ClusterAccumulator acc(tx->GetSessionPool(), tx->GetStructureMngr());
  Link::Values scan(link, op, low, high);
  if (scan.Failed()) {
    // Only a refused or unbuildable pattern fails before the first read.
    const bool memory = scan.GetError() == static_cast<int>(Error::kOutOfMemory);
    // A refused pattern becomes kNotSupported and lack of memory keeps its own code; other
    // failures pass through unchanged.
    if (scan.IsPatternRefused() || memory) {
      if (IsLoggable(LogLevel::kSevere)) {
        LogFormat(LogLevel::kSevere, L"The regular expression (%s) can not be used in a select.",
                  ShowValue(low).c_str());
      }
      return Error::Set(memory ? Error::kOutOfMemory : Error::kNotSupported), Bitmap::kNone;
    }
    return Error::Set(static_cast<unsigned>(scan.GetError())), Bitmap::kNone;
  }
  const bool indexed = link->GetType() == Link::Indexed;
  Bitmap* values = link->GetBitmaps();
  // For an Indexed link the data is the id of a bitmap of holders, merged as a whole; otherwise it
  // is one oid, set as a single bit.
  for (; scan.HasCurrent(); scan.Scan()) {
    const uint64_t data = scan.CurrentData();
    if (!(indexed ? acc.AddBitmap(values, data) : acc.Set(data))) return Bitmap::kNone;
  }
  // The loop ends in the same way at the last value and on a read error. Without this test a
  // partial selection would pass as complete.
  if (scan.Failed()) return Error::Set(static_cast<unsigned>(scan.GetError())), Bitmap::kNone;
  return acc.ToBitmap(tx->GetTempBitmap());
}

Objects* GraphImpl::Select(Tx* tx, Link* link, Operation op, const Value& low, const Value& high) {
  const uint64_t id = SelectOp(tx, link, op, low, high);
  if (id == Bitmap::kNone) return nullptr;
  return NewResultSet(tx, tx->GetTempBitmap(), id);
}

// ---- one object by value ------------------------------------------------------------

bool GraphImpl::FindObject(Tx* tx, uint64_t attribute, Value& value, uint64_t& oid) {
  KUVTRACE_BEGIN(trace::kGraphFindObject, KUVTRACE_PTR, P(this), KUVTRACE_PTR, P(tx), KUVTRACE_U64, U(attribute),
                 KUVTRACE_VALUE, P(&value), KUVTRACE_U64, U(oid), KUVTRACE_END);
  // Cleared before the lock is tried, so a failure leaves 0. The trace above has already recorded
  // the incoming value.
  oid = 0;
  bool ok = LockS(tx);
  if (ok) {
    Schema::AttrData* a = GetAttrData(tx, attribute);
    if (a == nullptr || a->IsMap() || a->GetKind() == Link::Basic) {
      LogFormat(LogLevel::kSevere,
                a == nullptr  ? L"Can not find the object because the attribute (%llu) does not exist."
                : a->IsMap() ? L"Can not find the object because the attribute (%llu) is not a link."
                             : L"Can not find the object because the attribute (%llu) is BASIC.",
                U(attribute));
      ok = Error::Fail(a == nullptr || a->IsMap() ? Error::kInvalidAttribute : Error::kNotIndexed);
    } else if (Link* link = LinkOf(a); link == nullptr) {
      ok = Error::Fail(Error::kNullPointer);
    } else {
      // A value of another data type is held by nobody.
      uint64_t holder = 0;
      bool failed = false;
      // Finding nobody is not an error: the method then returns true with oid 0, and only a failed
      // read returns false.
      if (link->Exists(value, nullptr, &holder, &failed) && holder != Bitmap::kNone) oid = holder;
      ok = !failed;
    }
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphFindObject, KUVTRACE_BOOL, ok ? 1 : 0, KUVTRACE_END);
  return ok;
}

// ---- value iterators ------------------------------------------------------------------

Values* GraphImpl::GetValues(Tx* tx, uint64_t attribute, Order order) {
  KUVTRACE_BEGIN(trace::kGraphGetValues, KUVTRACE_PTR, P(this), KUVTRACE_PTR, P(tx), KUVTRACE_U64, U(attribute),
                 KUVTRACE_U32, static_cast<unsigned>(order), KUVTRACE_END);
  Values* result = nullptr;
  if (LockS(tx)) {
    Schema::AttrData* a = GetAttrData(tx, attribute);
    // Safe to call before the null test below, as LinkOf accepts a null attribute.
    Link* link = LinkOf(a);
    if (a == nullptr) {
      LogFormat(LogLevel::kSevere, L"Can not get values from the invalid attribute %llu.", U(attribute));
      Error::Set(Error::kInvalidAttribute);
    } else if (a->IsMap()) {
      LogFormat(LogLevel::kSevere, L"The attribute %llu is not a link.", U(attribute));
      Error::Set(Error::kInvalidAttribute);
    } else if (link == nullptr) {
      Error::Set(Error::kNullPointer);
    } else {
      // The cast carries the order over by number, so both sides must give the same numbers to the
      // same orders.
      result = new (std::nothrow) Values(tx, link, static_cast<::kuvcore::Order>(order));
      if (result == nullptr) {
        Error::Set(Error::kOutOfMemory);
      } else if (result->Failed()) {
        // Saved across the delete for the same reason as in NewResultSet.
        const int code = errno != 0 ? errno : static_cast<int>(Error::kOutOfMemory);
        delete result;
        result = nullptr;
        errno = code;
      }
    }
    Unlock(tx);
  }
  KUVTRACE_RETURN(trace::kGraphGetValues, KUVTRACE_PTR, P(result), KUVTRACE_END);
  return result;
}

// ---- statistics -------------------------------------------------------------------------

bool GraphImpl::GetAttributeStatistics(Tx* tx, uint64_t attribute, AttributeStatistics* stats, bool basicOnly) {
  if (stats == nullptr) return Error::Fail(Error::kNullPointer);
  if (!LockS(tx)) return false;
  const bool ok = GetAttributeStatistics_NoLock(tx, attribute, *stats, basicOnly);
  Unlock(tx);
  return ok;
}

// Fills the counts and the extremes first, and stops there when basicOnly is set. Mode, mean,
// variance and median need a walk over the distinct values. The caller must hold the shared lock.
bool GraphImpl::GetAttributeStatistics_NoLock(Tx* tx, uint64_t attribute, AttributeStatistics& stats,
                                              bool basicOnly) {
  Schema::AttrData* a = GetAttrData(tx, attribute);
  if (a == nullptr) {
    LogFormat(LogLevel::kSevere,
              L"Can not get attribute statistics for an attribute (%llu) that does not exist.", U(attribute));
    return Error::Fail(Error::kInvalidAttribute);
  }
  if (a->IsMap() || a->GetKind() == Link::Basic) {
    LogFormat(LogLevel::kSevere, L"Can not get attribute statistics for the attribute (%llu) because it's BASIC.",
              U(attribute));
    return Error::Fail(Error::kNotIndexed);
  }
  Link* link = LinkOf(a);
  if (link == nullptr) return Error::Fail(Error::kNullPointer);
  const uint64_t n = link->Count();
  // A global attribute has no owner type to count, so total stays equal to the holders and nil
  // comes out as 0.
  uint64_t total = n;
  if (a->GetOwner() != GLOBAL_TYPE) {
    Schema::TypeData* owner = OwnerTypeOf(tx, attribute, a);
    if (owner == nullptr) return false;
    errno = 0;
    total = schema_->GetOidGenerator()->GetObjectStore()->Count(owner->GetObjects());
    if (errno != 0) return false;
  }
  stats.total = total;
  // Guards the unsigned subtraction: with total 5 and n 6 it would wrap to a huge number, so nil
  // becomes 0.
  stats.nil = total >= n ? total - n : 0;
  stats.distinct = link->Keys();
  // Everything is reset before the early returns, so a reused structure carries no old figures.
  // Failures above this block leave the structure untouched.
  stats.min.SetNull();
  stats.max.SetNull();
  stats.mode.SetNull();
  stats.modeCount = 0;
  stats.mean = 0;
  stats.variance = 0;
  stats.median = 0;
  // No holders is a valid answer: the extremes and the mode stay null and the numbers stay 0.
  if (n == 0) return true;
  errno = 0;
  // A false return counts as a failure only if errno was set, hence the reset just before.
  if ((!link->GetMin(stats.min) || !link->GetMax(stats.max)) && errno != 0) return false;
  if (basicOnly) return true;

  // One ascending walk over (value, holders) pairs. The variance follows
  // Welford's update, weighted by the holders, which keeps its precision
  // where the values are large against their spread.
  const bool numeric = a->GetDataType() == kIntType || a->GetDataType() == kLongType ||
                       a->GetDataType() == kDoubleType;
  // Zero-based position of the lower middle holder in ascending order: 2 for n = 5, and also 2 for
  // n = 6, where position 3 is the upper middle.
  const uint64_t lowerMiddle = (n % 2 == 1) ? (n - 1) / 2 : n / 2 - 1;
  uint64_t seen = 0;
  long double mean = 0;
  long double m2 = 0;
  double lower = 0;
  double upper = 0;
  Value v;
  const Value none;
  Link::Values scan(link, AnyValue, none, none);
  for (; scan.HasCurrent(); scan.Scan()) {
    uint64_t c = 0;
    if (!HoldersAt(link, scan, c)) return false;
    // A value without holders adds nothing. Were it the first one, seen would still be 0 and the
    // mean would be divided by zero.
    if (c == 0) continue;
    // The strict comparison keeps the first value on a tie, which is the smallest because the walk
    // ascends.
    const bool isMode = c > stats.modeCount;
    // Reading the value is skipped when nothing needs it, such as text that does not beat the
    // current mode.
    if (isMode || numeric) {
      if (!link->GetValue(scan.Current(), v)) return false;
    }
    if (isMode) {
      stats.mode = v;
      stats.modeCount = c;
    }
    double x = 0;
    if (numeric && AsNumber(v, x)) {
      // The current value covers positions seen to seen + c - 1. With holder counts 2, 3 and 1, n
      // is 6 and the middles are 2 and 3; the second value covers 2 to 4 and supplies both.
      if (seen <= lowerMiddle && lowerMiddle < seen + c) lower = x;
      if (seen <= lowerMiddle + 1 && lowerMiddle + 1 < seen + c) upper = x;
      const long double weight = static_cast<long double>(c);
      seen += c;
      // The order matters: seen already includes this value, delta uses the old mean, and m2 uses
      // the old delta with the new mean. For 10 held twice and 40 held once, the mean goes from 10
      // to 20 and m2 becomes 30 * 20 = 600, so the variance is 600 / 2 = 300.
      const long double delta = x - mean;
      mean += delta * weight / static_cast<long double>(seen);
      m2 += weight * delta * (x - mean);
    } else {
      seen += c;
    }
  }
  // Mode fields are written during the walk, so after a false return the structure may be partly
  // filled and must not be used.
  if (scan.Failed()) return Error::Fail(static_cast<unsigned>(scan.GetError()));
  if (numeric) {
    stats.mean = static_cast<double>(mean);
    // One holder leaves no spread to divide: not a number, not 0.
    stats.variance = seen > 1 ? static_cast<double>(m2 / static_cast<long double>(seen - 1))
                              : std::numeric_limits<double>::quiet_NaN();
    // Four holders with 10, 10, 40 and 50 have middles 10 and 40, giving 25. For an odd n only the
    // lower middle counts.
    stats.median = n % 2 == 1 ? lower : (lower + upper) / 2;
  }
  return true;
}

// ---- interval counts ------------------------------------------------------------------------

bool GraphImpl::GetAttributeIntervalCount(Tx* tx, uint64_t attribute, Value& low, bool lowIncluded, Value& high,
                                          bool highIncluded, uint64_t& count) {
  if (!LockS(tx)) return false;
  const bool ok = IntervalCount_NoLock(tx, attribute, low, lowIncluded, high, highIncluded, count);
  Unlock(tx);
  return ok;
}

// Counts objects, not distinct values, whose value lies in the interval. It counts the closed
// interval first and then subtracts the holders of any excluded end. The caller must hold the
// shared lock.
bool GraphImpl::IntervalCount_NoLock(Tx* tx, uint64_t attribute, const Value& low, bool lowIncluded,
                                     const Value& high, bool highIncluded, uint64_t& count) {
  Schema::AttrData* a = GetAttrData(tx, attribute);
  if (a == nullptr || a->IsMap() || a->GetKind() == Link::Basic) {
    LogFormat(LogLevel::kSevere,
              a == nullptr ? L"Can not get the attribute interval count for an attribute (%llu) that does not exist."
              : a->IsMap() ? L"Can not get the attribute interval count for an attribute (%llu) that is not a link."
                           : L"Can not get the attribute interval count for an attribute (%llu) that is BASIC.",
              U(attribute));
    return Error::Fail(a == nullptr || a->IsMap() ? Error::kInvalidAttribute : Error::kNotIndexed);
  }
  if (static_cast<uint32_t>(low.GetType()) != a->GetDataType()) {
    if (IsLoggable(LogLevel::kSevere)) {
      LogFormat(LogLevel::kSevere,
                L"Can not get the attribute interval for attribute (%llu) because the low data (%s) type is not "
                L"the correct type.",
                U(attribute), ShowValue(low).c_str());
    }
    return Error::Fail(Error::kNotSupported);
  }
  // Low already matches the attribute's type, so comparing high with low is enough to check both.
  if (high.GetType() != low.GetType()) {
    if (IsLoggable(LogLevel::kSevere)) {
      LogFormat(LogLevel::kSevere,
                L"Can not get the attribute interval for attribute (%llu) because the high data (%s) type is not "
                L"the correct type.",
                U(attribute), ShowValue(high).c_str());
    }
    return Error::Fail(Error::kNotSupported);
  }
  Link* link = LinkOf(a);
  if (link == nullptr) return Error::Fail(Error::kNullPointer);
  // Set only after the arguments are accepted, so a refused call leaves the caller's count as it
  // was.
  count = 0;
  // Nothing lies at or above a NaN; every key lies below one.
  if (IsNaN(low)) return true;
  // A NaN high acts as an upper end above low without asking compare, so the order is fixed at -1.
  const int order = IsNaN(high) ? -1 : low.compare(&high);
  // Reversed ends, or equal ends with either one excluded, hold nothing. From 5 to 5 goes on only
  // when both ends are included.
  if (order > 0 || (order == 0 && !(lowIncluded && highIncluded))) return true;
  // The closed interval, then its excluded ends taken back. A Unique value
  // has one holder: its keys are counted a leaf at a time.
  uint64_t n = 0;
  if (link->GetType() == Link::Unique) {
    // Starts at the first key not below low; SkipThrough then counts from there through high
    // itself. GreaterEqual needs one bound, so low fills both places.
    Link::Values scan(link, GreaterEqual, low, low);
    n = scan.SkipThrough(high);
    if (scan.Failed()) return Error::Fail(static_cast<unsigned>(scan.GetError()));
  } else {
    // An Indexed value can have many holders, so the bitmap of each value in the range has to be
    // counted and added up.
    Link::Values scan(link, Between, low, high);
    for (; scan.HasCurrent(); scan.Scan()) {
      uint64_t c = 0;
      if (!HoldersAt(link, scan, c)) return false;
      n += c;
    }
    if (scan.Failed()) return Error::Fail(static_cast<unsigned>(scan.GetError()));
  }
  uint64_t end = 0;
  // With 2, 4 and 1 holders on the values 3, 5 and 7, the closed interval from 3 to 7 gives 7;
  // excluding 3 takes back 2 and leaves 5.
  if (!lowIncluded) {
    if (!HoldersOf(link, low, end)) return false;
    // Subtracts at most n, so the unsigned count stops at 0 instead of wrapping.
    n -= end < n ? end : n;
  }
  // A NaN high has no end to take back, so its included flag makes no difference.
  if (!highIncluded && !IsNaN(high)) {
    if (!HoldersOf(link, high, end)) return false;
    n -= end < n ? end : n;
  }
  // Written only once every read has succeeded; a failure on the way leaves the 0 set earlier, not
  // a partial count.
  count = n;
  return true;
}

}  // namespace kuvcore
