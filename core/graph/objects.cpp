// Objects: construction, reading, the algebra and the iterator record.
#include "core/graph/objects.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/base/error.h"
#include "core/base/trace.h"
#include "core/graph/objects_manager.h"

namespace kuvcore {

// Implements a set of object ids kept as a bitmap, either a temporary one the set owns in the
// session's temp store or a view of a bitmap in another store. Changes build their result in the
// temp store and Adopt swaps it in, so a view turns temporary and its source is not written; only
// a small change to a temporary set is made in place. Sizes are read first, to settle empty
// operands and to choose between a full merge and ApplySmall. Failures leave their code in errno,
// hence the saves around cleanup. Open iterators are counted, and the count guards the bitmap they
// read.
static_assert(static_cast<int>(Objects::Combine::Union) == Bitmap::kUnion &&
                  static_cast<int>(Objects::Combine::Intersection) == Bitmap::kIntersection &&
                  static_cast<int>(Objects::Combine::Difference) == Bitmap::kDifference,
              "set operation codes are the bitmap store's");

const char* const Objects::LOGGER_NAME = "Objects";

namespace {

constexpr uint64_t kNone = Bitmap::kNone;

void* Ptr(const void* p) { return const_cast<void*>(p); }
unsigned long long U64(uint64_t v) { return static_cast<unsigned long long>(v); }

const char kIteratorsOpen[] = "Object iterators still open.";

}  // namespace

// ---- construction ------------------------------------------------------------

Objects::Objects(ObjectsManager* session) : LogProducer(LOGGER_NAME, LogMngr::Get(LOGGER_NAME)) {
  KUVTRACE_BEGIN(trace::kObjectsConstruct, KUVTRACE_PTR, Ptr(this), KUVTRACE_PTR, Ptr(session),
                 KUVTRACE_END);
  // No store and no bitmap: Init takes that as a request for a new, empty temporary bitmap.
  Init(session, nullptr, kNone);
  KUVTRACE_RETURN(trace::kObjectsConstruct, KUVTRACE_END);
}

Objects::Objects(ObjectsManager* session, Bitmap* store, uint64_t bitmap)
    : LogProducer(LOGGER_NAME, LogMngr::Get(LOGGER_NAME)) {
  KUVTRACE_BEGIN(trace::kObjectsConstructView, KUVTRACE_PTR, Ptr(this), KUVTRACE_PTR,
                 Ptr(session), KUVTRACE_PTR, Ptr(store), KUVTRACE_U64, U64(bitmap), KUVTRACE_END);
  Init(session, store, bitmap);
  KUVTRACE_RETURN(trace::kObjectsConstructView, KUVTRACE_END);
}

Objects::Objects(ObjectsManager* session, Objects* a, Objects* b, Combine op)
    : LogProducer(LOGGER_NAME, LogMngr::Get(LOGGER_NAME)) {
  KUVTRACE_BEGIN(trace::kObjectsConstructCombine, KUVTRACE_PTR, Ptr(this), KUVTRACE_PTR,
                 Ptr(session), KUVTRACE_PTR, Ptr(a), KUVTRACE_PTR, Ptr(b), KUVTRACE_U32,
                 static_cast<unsigned>(op), KUVTRACE_END);
  // Set ahead of Init because Combined already needs the session, to check the operands and to
  // reach the temp store.
  session_ = session;
  uint64_t r = Combined(a, b, op);
  int code = errno;
  if (ok_) {
    // With ok_ still true, kNone in r stands for an empty result, and Init creates the empty
    // bitmap for it.
    Init(session, session->GetTempBitmap(), r);
  } else {
    // A failed set keeps no bitmap: it reads as empty until it is freed.
    session->Register(this);
    store_ = session->GetTempBitmap();
    errno = code;
  }
  KUVTRACE_RETURN(trace::kObjectsConstructCombine, KUVTRACE_END);
}

uint64_t Objects::Combined(Objects* a, Objects* b, Combine op) {
  // A null operand or one of another session ends here with ok_ false, which the constructor reads
  // as failure rather than as an empty result.
  if (!CheckOperand(session_, a) || !CheckOperand(session_, b)) {
    ok_ = false;
    return kNone;
  }
  uint64_t na, nb;
  if (!a->ReadSize(na) || !b->ReadSize(nb)) {
    ok_ = false;
    return kNone;
  }
  Bitmap* t = session_->GetTempBitmap();
  uint64_t r = kNone;
  switch (op) {
    case Combine::Union:
      // Returning kNone with ok_ untouched means "empty". These early returns skip the test after
      // the switch, where kNone means that a store call failed.
      if (na == 0 && nb == 0) return kNone;
      if (na == 0) {
        r = b->store_->Copy(b->GetBitmap(), t);
      } else if (nb == 0) {
        r = a->store_->Copy(a->GetBitmap(), t);
      } else if (nb <= na / kSmallOperand) {
        r = CopyApplied(t, a, na, op, b);
      } else if (na <= nb / kSmallOperand) {
        // Union gives the same result either way round, so the larger set b can be the copied
        // base. Difference has no such branch, because its base must be a.
        r = CopyApplied(t, b, nb, op, a);
      } else {
        r = Bitmap::DoCombine_NoLock(Bitmap::kUnion, t, a->store_, a->GetBitmap(), b->store_,
                                     b->GetBitmap(), 0);
      }
      break;
    case Combine::Intersection:
      if (na == 0 || nb == 0) return kNone;
      r = Bitmap::DoCombine_NoLock(Bitmap::kIntersection, t, a->store_, a->GetBitmap(),
                                   b->store_, b->GetBitmap(), 0);
      break;
    case Combine::Difference:
      if (na == 0) return kNone;
      if (nb == 0) {
        r = a->store_->Copy(a->GetBitmap(), t);
      } else if (nb <= na / kSmallOperand) {
        r = CopyApplied(t, a, na, op, b);
      } else {
        r = Bitmap::DoCombine_NoLock(Bitmap::kDifference, t, a->store_, a->GetBitmap(),
                                     b->store_, b->GetBitmap(), 0);
      }
      break;
    default:
      return kNone;
  }
  // Only paths that called the store arrive here, so a missing bitmap is a failure and errno holds
  // its code.
  if (r == kNone) ok_ = false;
  return r;
}

void Objects::Init(ObjectsManager* session, Bitmap* store, uint64_t bitmap) {
  session_ = session;
  Bitmap* t = session->GetTempBitmap();
  // A set given the session's temp store owns the bitmap handed to it, and the destructor will
  // destroy it; with another store the set only looks at the bitmap through view_.
  temporary_ = store == nullptr || store == t;
  store_ = temporary_ ? t : store;
  if (temporary_ && bitmap == kNone) {
    bitmap = t->Create();
    if (bitmap == kNone) ok_ = false;
  }
  bitmap_ = bitmap;
  if (!temporary_ && !view_.Attach(store_, bitmap_)) {
    // Not registered, so not safe to read: the set stays empty.
    bitmap_ = kNone;
    ok_ = false;
  }
  // Registration happens for a failed set too, as the destructor unregisters without asking; errno
  // is kept so that the caller sees why ok_ is false.
  int code = errno;
  session->Register(this);
  errno = code;
}

Objects* Objects::Sample(ObjectsManager* session, Objects* source, Objects* exclude, uint64_t n) {
  KUVTRACE_BEGIN(trace::kObjectsSample, KUVTRACE_PTR, Ptr(session), KUVTRACE_PTR, Ptr(source),
                 KUVTRACE_PTR, Ptr(exclude), KUVTRACE_U64, U64(n), KUVTRACE_END);
  Objects* result = nullptr;
  if (CheckOperand(session, source) && (exclude == nullptr || CheckOperand(session, exclude))) {
    Bitmap* t = session->GetTempBitmap();
    uint64_t r = kNone;
    uint64_t ns, nx = 0;
    // The draw takes an exclusion it cannot read for no member of it, so
    // both are read first.
    bool ok = source->ReadSize(ns) && (exclude == nullptr || exclude->ReadSize(nx));
    if (ok && ns != 0) {
      // An exclusion without members is passed as no exclusion at all.
      Bitmap* x = nx == 0 ? nullptr : exclude->store_;
      uint64_t idX = nx == 0 ? kNone : exclude->GetBitmap();
      r = Bitmap::DoSample(t, source->store_, source->GetBitmap(), x, idX, n);
      ok = r != kNone;
    }
    if (ok) {
      result = new (std::nothrow) Objects(session, t, r);
      if (result == nullptr) {
        // No Objects took over the sampled bitmap, so it is freed here. The error code is set
        // afterwards, so the cleanup cannot replace it.
        if (r != kNone) t->Destroy_NoLock(r);
        Error::Set(Error::kOutOfMemory);
      } else if (!result->IsOk()) {
        int code = errno;
        delete result;
        result = nullptr;
        errno = code;
      }
    }
  }
  KUVTRACE_RETURN(trace::kObjectsSample, KUVTRACE_PTR, Ptr(result), KUVTRACE_END);
  return result;
}

bool Objects::CheckOperand(ObjectsManager* session, const Objects* operand) {
  if (operand == nullptr) return Error::Fail(Error::kNullPointer);
  // Results are built in the temp store of the session, so both operands must belong to that same
  // session. The line is logged through the operand, which is known not to be null by now.
  if (operand->session_ != session) {
    if (operand->IsLoggable(LogLevel::kSevere))
      operand->LogSevere("The Objects belongs to another session.");
    return Error::Fail(Error::kInvalidArgument);
  }
  return true;
}

Objects::~Objects() {
  KUVTRACE_BEGIN(trace::kObjectsDestruct, KUVTRACE_PTR, Ptr(this), KUVTRACE_END);
  // Ends the process instead of carrying on: the iterators hold a pointer to this set and lower
  // its counter when they are deleted, so they have to be deleted first.
  if (iterators_.load() != 0) {
    // Each open iterator would give its count back to freed memory.
    CanClose(true);
    std::fprintf(stderr, "Objects: deleted while iterators are open\n");
    std::abort();
  }
  // Only an owned bitmap is destroyed; the bitmap behind a view stays in its store, and just the
  // view is released.
  if (temporary_ && bitmap_ != kNone) {
    int code = errno;
    store_->Destroy_NoLock(bitmap_);
    errno = code;
  }
  view_.Release();
  session_->Unregister(this);
  KUVTRACE_RETURN(trace::kObjectsDestruct, KUVTRACE_END);
}

// ---- reading ----------------------------------------------------------------------

bool Objects::ReadCount(Bitmap* store, uint64_t id, uint64_t& n) {
  n = 0;
  if (id == kNone) return true;
  // The store answers 0 both for an empty bitmap and for a node it could
  // not read; only the latter sets errno.
  int saved = errno;
  errno = 0;
  n = store->Count(id);
  if (n == 0 && errno != 0) return false;
  errno = saved;
  return true;
}

uint64_t Objects::Size() {
  uint64_t n;
  // kNone stands for a size that could not be read; an empty set answers 0.
  return ReadSize(n) ? n : kNone;
}

bool Objects::Next(uint64_t from, uint64_t& next, bool mustContain) {
  KUVTRACE_BEGIN(trace::kObjectsNext, KUVTRACE_PTR, Ptr(this), KUVTRACE_U64, U64(from),
                 KUVTRACE_PTR, Ptr(&next), KUVTRACE_BOOL, static_cast<int>(mustContain),
                 KUVTRACE_END);
  bool result = false;
  uint64_t id = GetBitmap();
  if (id == kNone) {
    if (IsLoggable(LogLevel::kSevere)) LogSevere("Invalid bitmap.");
    Error::Set(Error::kEmptyCollection);
  } else {
    int status;
    int saved = errno;
    // Cleared so that "no next" from a failed read can be told from a genuine one; the old value
    // returns only when an object is found.
    errno = 0;
    next = store_->Next(id, from, mustContain, status);
    switch (status) {
      case Bitmap::kFound:
        errno = saved;
        result = true;
        break;
      case Bitmap::kEmpty:
        if (IsLoggable(LogLevel::kSevere)) LogSevere("Empty bitmap.");
        Error::Set(Error::kEmptyCollection);
        break;
      default:
        // A read that failed also answers "no next", with errno set.
        if (status == Bitmap::kNoNext && errno != 0) break;
        if (IsLoggable(LogLevel::kSevere)) LogSevere("Invalid object.");
        Error::Set(Error::kInvalidObject);
        break;
    }
  }
  KUVTRACE_RETURN(trace::kObjectsNext, KUVTRACE_BOOL, static_cast<int>(result), KUVTRACE_U64,
                  U64(next), KUVTRACE_END);
  return result;
}

Objects::Iterator* Objects::GetIterator() {
  KUVTRACE_BEGIN(trace::kObjectsIterator, KUVTRACE_PTR, Ptr(this), KUVTRACE_END);
  Iterator* it = OpenIterator(0);
  KUVTRACE_RETURN(trace::kObjectsIterator, KUVTRACE_PTR, Ptr(it), KUVTRACE_END);
  return it;
}

Objects::Iterator* Objects::OpenIterator(uint64_t from) {
  Iterator* it = new (std::nothrow) Iterator(this);
  if (it == nullptr) {
    Error::Set(Error::kOutOfMemory);
    return nullptr;
  }
  // A set without a bitmap still gets an iterator, one that is never opened and so has an empty
  // run.
  if (it->bitmap_ != kNone) it->Open(from);
  if (it->Failed()) {
    // The iterator's own destructor gives back the count its constructor took, so a failed opening
    // does not leave the set blocked for changes.
    int code = errno;
    delete it;
    errno = code;
    return nullptr;
  }
  return it;
}

bool Objects::CanClose(bool log) {
  // With log false this is a silent question that leaves errno alone; with log true a refusal also
  // writes a line and sets the code.
  if (iterators_.load() == 0) return true;
  if (!log) return false;
  if (IsLoggable(LogLevel::kSevere)) LogSevere(kIteratorsOpen);
  return Error::Fail(Error::kTemporaryStillOpen);
}

// ---- changing ---------------------------------------------------------------------

uint64_t Objects::Fail(int code) {
  errno = code;
  return kNone;
}

bool Objects::CheckChange(const Objects* other) {
  // Only this set's iterators matter: the operand is read, not changed, and may have some open.
  if (!CanClose(true)) return false;
  return CheckOperand(session_, other);
}

// Takes ownership of id, a finished bitmap in the temp store. Callers get here only after each
// step that can fail has passed, so a failed change leaves the set with its former members. The
// old bitmap must not be the source of anything still to be read.
void Objects::Adopt(uint64_t id) {
  if (temporary_) {
    if (bitmap_ != kNone) {
      // The new bitmap is the set's already; a failure to free the old one
      // only loses its room.
      int code = errno;
      store_->Destroy_NoLock(bitmap_);
      errno = code;
    }
  } else {
    view_.Release();
  }
  store_ = session_->GetTempBitmap();
  temporary_ = true;
  bitmap_ = id;
}

bool Objects::ToTemp() {
  if (temporary_) return true;
  Bitmap* t = session_->GetTempBitmap();
  uint64_t id = GetBitmap();
  // Without a bitmap the set counts as empty, so an empty one is created instead of copied.
  uint64_t copy = id == kNone ? t->Create() : store_->Copy(id, t);
  if (copy == kNone) return false;
  Adopt(copy);
  return true;
}

bool Objects::MakeTemp() {
  KUVTRACE_BEGIN(trace::kObjectsMakeTemp, KUVTRACE_PTR, Ptr(this), KUVTRACE_END);
  if (IsLoggable(LogLevel::kFine)) Log(LogLevel::kFine, "An Objects is going to become temporary...");
  bool result;
  int32_t open = iterators_.load();
  // An already temporary set passes even with iterators open, since nothing is swapped. For a view
  // the swap would release the view those iterators read through.
  if (!temporary_ && open != 0) {
    LogFormat(LogLevel::kSevere, L"There are %d bitmap iterators still open.",
              static_cast<int>(open));
    result = Error::Fail(Error::kTemporaryStillOpen);
  } else {
    result = ToTemp();
  }
  KUVTRACE_RETURN(trace::kObjectsMakeTemp, KUVTRACE_BOOL, static_cast<int>(result), KUVTRACE_END);
  return result;
}

bool Objects::DoClear() {
  // Emptying means replacing: the new bitmap is created first, so when there is no room the set
  // keeps its members, and a view's source keeps its own in either case.
  uint64_t id = session_->GetTempBitmap()->Create();
  if (id == kNone) return false;
  Adopt(id);
  return true;
}

bool Objects::Clear() {
  KUVTRACE_BEGIN(trace::kObjectsClear, KUVTRACE_PTR, Ptr(this), KUVTRACE_END);
  bool result = CanClose(true) && DoClear();
  KUVTRACE_RETURN(trace::kObjectsClear, KUVTRACE_END);
  return result;
}

uint64_t Objects::Copy(Objects* other) {
  KUVTRACE_BEGIN(trace::kObjectsCopy, KUVTRACE_PTR, Ptr(this), KUVTRACE_PTR, Ptr(other),
                 KUVTRACE_END);
  uint64_t result = kNone;
  uint64_t n;
  if (!CheckChange(other)) {
    // refused: nothing changed
  } else if (other == this) {
    // Copying the bitmap onto itself would free it first.
    if (ToTemp() && ReadSize(n)) result = n;
  } else if (other->ReadSize(n)) {
    Bitmap* t = session_->GetTempBitmap();
    uint64_t id = n == 0 ? t->Create() : other->store_->Copy(other->GetBitmap(), t);
    if (id != kNone) {
      Adopt(id);
      result = n;
    }
  }
  KUVTRACE_RETURN(trace::kObjectsCopy, KUVTRACE_U64, U64(result), KUVTRACE_END);
  return result;
}

// Shared body of the three changing operations: returns the new size, or kNone with errno. Cases
// decided by the sizes come first and may leave a view as it is; uniting with an empty set, for
// example, returns n without a copy.
uint64_t Objects::InPlace(Combine op, Objects* other) {
  if (!CheckChange(other)) return kNone;
  uint64_t n, m;
  if (!ReadSize(n) || !other->ReadSize(m)) return kNone;
  switch (op) {
    case Combine::Union:
      if (m == 0) return n;
      // With itself as operand, union and intersection keep each member and difference keeps none.
      // They are settled here because the code below would read and write the same bitmap.
      if (other == this) return ToTemp() ? n : kNone;
      break;
    case Combine::Intersection:
      if (n == 0) return 0;
      if (m == 0) return DoClear() ? 0 : kNone;
      if (other == this) return ToTemp() ? n : kNone;
      break;
    case Combine::Difference:
      if (n == 0) return 0;
      if (m == 0) return n;
      if (other == this) return DoClear() ? 0 : kNone;
      break;
  }
  Bitmap* t = session_->GetTempBitmap();
  uint64_t id;
  // Intersection is left out: a small operand there means that most members go, so nearly every
  // cluster would change. For the other two, at most m clusters are touched.
  if (op != Combine::Intersection && m <= n / kSmallOperand) {
    // Only the few clusters that change are written: in the set's own
    // bitmap, or in its private copy.
    if (temporary_) {
      uint64_t size;
      // The bitmap keeps its id, so there is nothing to adopt, and the size comes from arithmetic
      // rather than a recount.
      return ApplySmall(t, bitmap_, op, other, n, size) ? size : kNone;
    }
    id = CopyApplied(t, this, n, op, other);
  } else if (n == 0) {
    // Union into a set without members: a copy of the other.
    id = other->store_->Copy(other->GetBitmap(), t);
  } else {
    // Passing op straight through as a number relies on the static_assert at the top, which ties
    // the two sets of codes together.
    id = Bitmap::DoCombine_NoLock(static_cast<int>(op), t, store_, GetBitmap(), other->store_,
                                  other->GetBitmap(), 0);
  }
  if (id == kNone) return kNone;
  uint64_t size;
  // Counted before Adopt: if the count cannot be read, the new bitmap is dropped and the set is
  // still what it was.
  if (!ReadCount(t, id, size)) {
    int code = errno;
    t->Destroy_NoLock(id);
    return Fail(code);
  }
  Adopt(id);
  return size;
}

// Applies a union or difference to bitmap id in place, where n is its size beforehand. For n =
// 1000 and other = {5, 6, 7} with only 5 present, union has the delta {6, 7} and gives 1002;
// difference has the delta {5} and gives 999. Working from the delta also makes the undo exact:
// taking all of other back out after a failed union would remove 5 as well, which was there
// before.
bool Objects::ApplySmall(Bitmap* t, uint64_t id, Combine op, Objects* other, uint64_t n,
                         uint64_t& size) {
  const bool unite = op == Combine::Union;
  // The members that change: those of other that are new to the bitmap, or
  // those it loses.
  uint64_t delta = Bitmap::DoCombine_NoLock(unite ? Bitmap::kDifference : Bitmap::kIntersection, t,
                                            other->store_, other->GetBitmap(), t, id, 0);
  if (delta == kNone) return false;
  uint64_t changed;
  bool ok = ReadCount(t, delta, changed);
  uint32_t failedAt = Bitmap::kNoBase;
  if (ok && changed != 0) {
    // Walks the delta, not the bitmap being written, so the writes do not disturb the walk.
    Bitmap::Clusters c(t, delta);
    uint32_t bits;
    for (uint32_t base = c.Next_NoLock(bits); base != Bitmap::kNoBase; base = c.Next_NoLock(bits)) {
      uint32_t now;
      bool done = unite ? t->AddCluster_NoLock(id, base, bits)
                        : t->GetBaseBits(id, base, now) && t->SetCluster(id, base, now & ~bits);
      if (!done) {
        ok = false;
        failedAt = base;
        break;
      }
    }
    if (c.Failed()) ok = false;
  }
  int code = errno;
  if (!ok && failedAt != Bitmap::kNoBase) {
    // Put the clusters written so far back as they were (as far as the
    // store lets: nothing here needs room it did not have).
    Bitmap::Clusters c(t, delta);
    uint32_t bits;
    // The cluster that failed is included. Its delta bits are known to have been absent before a
    // union and present before a difference, so restoring them is right whether or not the write
    // took effect.
    for (uint32_t base = c.Next_NoLock(bits); base != Bitmap::kNoBase && base <= failedAt;
         base = c.Next_NoLock(bits)) {
      uint32_t now;
      if (!unite) {
        t->AddCluster_NoLock(id, base, bits);
      } else if (t->GetBaseBits(id, base, now)) {
        t->SetCluster(id, base, now & ~bits);
      }
    }
  }
  // The delta is needed until the undo is finished, so it is freed last; errno then goes back to
  // the code of the step that failed.
  t->Destroy_NoLock(delta);
  errno = code;
  if (ok) size = unite ? n + changed : n - changed;
  return ok;
}

// Leaves base untouched: the change is applied to a copy in the temp store, which the caller owns
// on success and which is destroyed on failure. Here n is the size of base, and other is the small
// operand.
uint64_t Objects::CopyApplied(Bitmap* t, Objects* base, uint64_t n, Combine op, Objects* other) {
  uint64_t id = base->store_->Copy(base->GetBitmap(), t);
  if (id == kNone) return kNone;
  uint64_t size;
  if (!ApplySmall(t, id, op, other, n, size)) {
    int code = errno;
    t->Destroy_NoLock(id);
    errno = code;
    return kNone;
  }
  return id;
}

uint64_t Objects::Union(Objects* other) {
  KUVTRACE_BEGIN(trace::kObjectsUnion, KUVTRACE_PTR, Ptr(this), KUVTRACE_PTR, Ptr(other),
                 KUVTRACE_END);
  uint64_t result = InPlace(Combine::Union, other);
  KUVTRACE_RETURN(trace::kObjectsUnion, KUVTRACE_U64, U64(result), KUVTRACE_END);
  return result;
}

uint64_t Objects::Intersection(Objects* other) {
  KUVTRACE_BEGIN(trace::kObjectsIntersection, KUVTRACE_PTR, Ptr(this), KUVTRACE_PTR, Ptr(other),
                 KUVTRACE_END);
  uint64_t result = InPlace(Combine::Intersection, other);
  KUVTRACE_RETURN(trace::kObjectsIntersection, KUVTRACE_U64, U64(result), KUVTRACE_END);
  return result;
}

uint64_t Objects::Difference(Objects* other) {
  KUVTRACE_BEGIN(trace::kObjectsDifference, KUVTRACE_PTR, Ptr(this), KUVTRACE_PTR, Ptr(other),
                 KUVTRACE_END);
  uint64_t result = InPlace(Combine::Difference, other);
  KUVTRACE_RETURN(trace::kObjectsDifference, KUVTRACE_U64, U64(result), KUVTRACE_END);
  return result;
}

// ---- the iterator record -----------------------------------------------------------

Objects::Iterator::Iterator(Objects* owner)
    : owner_(owner),
      store_(owner->store_),
      bitmap_(owner->GetBitmap()),
      view_(owner->temporary_ ? nullptr : &owner->view_) {
  // From now on CanClose refuses, which keeps the set from swapping or freeing the bitmap that
  // store_ and bitmap_ were copied from.
  owner->iterators_.fetch_add(1);
}

Objects::Iterator::~Iterator() {
  clusters_.reset();
  owner_->iterators_.fetch_sub(1);
}

void Objects::Iterator::End() {
  // Drops the cluster reader and empties the run, so no member that was decoded ahead is handed
  // out any more.
  clusters_.reset();
  pos_ = count_ = 0;
}

void Objects::Iterator::Open(uint64_t from) {
  clusters_.reset();
  // Taken before the first cluster is read, so a later comparison with this count also covers
  // changes made during the filling.
  seen_ = store_->Changes();
  if (from == 0) {
    clusters_.emplace(store_, bitmap_, false);
  } else {
    clusters_.emplace(store_, bitmap_, from, false);
  }
  Fill();
  // The first cluster comes whole: pass its members below from.
  while (pos_ < count_ && ahead_[pos_] < from) {
    if (++pos_ == count_) Fill();
  }
}

void Objects::Iterator::Fill() {
  // Whole clusters at a time; locals, since the run's stores could
  // otherwise alias the decoding state.
  unsigned n = 0;
  // The limit is tested between clusters only: with n at kAhead - 1 a full cluster still adds 32,
  // so ahead_ needs room for kAhead + 31 ids.
  while (n < kAhead && clusters_) {
    uint32_t bits;
    uint32_t base = clusters_->Next_NoLock(bits);
    if (base == Bitmap::kNoBase || bits == 0) {
      if (clusters_->Failed()) {
        // Dropping the reader may change errno, and OpenIterator passes this code on to its
        // caller. Members decoded before the failure stay in the run.
        int code = errno;
        failed_ = true;
        clusters_.reset();
        errno = code;
      }
      break;
    }
    // Cluster base covers the 32 ids from base * 32 on, so bit i stands for id base * 32 + i.
    const uint64_t oid = uint64_t{base} * 32;
    const unsigned members = Bitmap::Bits(bits);
    // The first four positions go out unconditionally (the run has room to
    // spare), so that the usual sparse cluster costs no mispredicted branch.
    // Four guard bits above the cluster's keep every ctz off 0; what they
    // yield lies past the run's end.
    uint64_t b = uint64_t{bits} | (uint64_t{0xF} << 32);
    for (unsigned k = 0; k < 4; ++k) {
      ahead_[n + k] = oid + static_cast<unsigned>(__builtin_ctzll(b));
      b &= b - 1;
    }
    for (unsigned k = 4; k < members; ++k) {
      ahead_[n + k] = oid + static_cast<unsigned>(__builtin_ctzll(b));
      b &= b - 1;
    }
    n += members;
  }
  pos_ = 0;
  count_ = n;
}

// Passes over up to n members and returns how many it passed, which is fewer than n when the
// members run out first. It refills as soon as a run is used up, so pos_ points at an unread
// member whenever one is left.
uint64_t Objects::Iterator::Skip(uint64_t n) {
  uint64_t taken = 0;
  while (taken < n && HasNext()) {
    if (++pos_ == count_) Fill();
    ++taken;
  }
  return taken;
}

}  // namespace kuvcore
