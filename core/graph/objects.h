// Objects: a set of oids held as one bitmap of a Bitmap store, the result of
// every query and the set type callers combine. A set either owns a bitmap
// in its session's temporary store (a temporary set) or views a bitmap that
// another structure owns (a type's objects, an edge link's bitmap of a node)
// without owning it. A view is never written: the first change makes the
// set temporary with a private copy, one way only.
//
// Every set registers with the session that made it (ObjectsManager) and
// unregisters when destroyed; the caller frees it, after CanClose(true). A
// set counts its open iterators; while any is open it refuses every change
// and its own release with code 5.
//
// Views: a view registers with its store (BitmapView), so the owner of a
// stored bitmap can tell that it is viewed before destroying it
// (Bitmap::ViewCount); a view whose bitmap or store was destroyed anyway
// reads as empty and never touches the store again. An open iterator keeps
// pages of the store pinned, so whoever destroys a store asks ViewCount()
// first.
//
// Operands: the store of a set is used only by its session's thread, so an
// operand made by another session is refused with code 20, and a null one
// with code 24; nothing changes then.
//
// Failure: a storage step that fails leaves the set as it was and returns
// false or all ones with the store's code. A set built by the combining
// constructor whose combination failed is marked failed (IsOk false), reads
// as empty and is freed by its caller like any other.
//
// Locking: none here. Graph operations hold the transaction lock already;
// other callers hold it shared around every operation that reads a view and
// around every iterator step over one (nothing here ever writes a stored
// bitmap). Work on temporary sets only needs no lock.
#ifndef KUVCORE_GRAPH_OBJECTS_H_
#define KUVCORE_GRAPH_OBJECTS_H_

#include <atomic>
#include <cstdint>
#include <optional>

#include "core/base/log.h"
#include "core/index/bitmap.h"
#include "core/index/bitmap_view.h"

namespace kuvcore {

class ObjectsManager;

class Objects : public LogProducer {
 public:
  static const char* const LOGGER_NAME;  // "Objects"
  static constexpr uint64_t kNone = Bitmap::kNone;

  // Set operations; the codes are the bitmap store's.
  enum class Combine : int { Union = 0, Intersection = 1, Difference = 2 };

  class Iterator;

  // A new empty temporary set.
  explicit Objects(ObjectsManager* session);
  // A set over bitmap of store: temporary (owning it) when store is the
  // session's temporary store or null, else a view. Bitmap all ones gives a
  // temporary set a new empty bitmap and leaves a view without one.
  Objects(ObjectsManager* session, Bitmap* store, uint64_t bitmap);
  // A new temporary set a op b; a and b are only read. Operands refused by
  // CheckOperand, a failed storage step or no memory leave the set failed
  // (IsOk false, errno set). An op outside the three gives an empty set.
  Objects(ObjectsManager* session, Objects* a, Objects* b, Combine op);
  // Unregisters and frees an owned bitmap. The caller deletes a set only
  // after CanClose(true): with iterators open the process stops.
  ~Objects() override;
  Objects(const Objects&) = delete;
  Objects& operator=(const Objects&) = delete;

  // A new temporary set of at most n members of source drawn at random,
  // none a member of exclude (null: no exclusion). Null with errno on a
  // refused operand (20, 24), a failed storage step or no memory (36).
  static Objects* Sample(ObjectsManager* session, Objects* source, Objects* exclude, uint64_t n);
  // Whether operand may be combined into a set of session: false with code
  // 24 for null, 20 (SEVERE) when another session made it.
  static bool CheckOperand(ObjectsManager* session, const Objects* operand);

  // False when a constructor could not build the set.
  bool IsOk() const { return ok_; }

  // ---- reading ------------------------------------------------------------
  // The member count; 0 without a bitmap; all ones (errno set) when the
  // store could not be read.
  uint64_t Size();
  // The smallest member greater than from. False with 7 ("Invalid bitmap."
  // without a bitmap, "Empty bitmap."), 12 ("Invalid object.": no greater
  // member, or from not a member when mustContain) or the store's code.
  bool Next(uint64_t from, uint64_t& next, bool mustContain);
  // A new iterator on the smallest member; the caller deletes it. Null with
  // errno (36, or the store's code) when it cannot be opened.
  Iterator* GetIterator();
  // An iterator on the smallest member not below from (0: the first), as
  // GetIterator but not traced: for callers that trace their own form.
  Iterator* OpenIterator(uint64_t from);
  // True when no iterator is open; with log, else SEVERE "Object iterators
  // still open." and code 5.
  bool CanClose(bool log);
  uint32_t CountIterators() const { return iterators_.load(std::memory_order_acquire); }

  // What the graph engine and the binding read and write members through.
  // GetBitmap is all ones for a set without one and for a view whose bitmap
  // was destroyed. Writers call MakeTemp first.
  ObjectsManager* GetSession() const { return session_; }
  Bitmap* GetStore() const { return store_; }
  uint64_t GetBitmap() const { return view_.Detached() ? kNone : bitmap_; }
  bool IsTemp() const { return temporary_; }

  // ---- changing -------------------------------------------------------------
  // Each is refused while iterators are open (MakeTemp only on a view):
  // false or all ones, code 5, nothing changed.
  //
  // Copy on first change: a view becomes temporary over a private copy.
  bool MakeTemp();
  // Empties the set (it becomes temporary).
  bool Clear();
  // The set becomes a temporary copy of other; the new size.
  uint64_t Copy(Objects* other);
  // In place; the new size. A view that changes becomes temporary. With
  // the set itself as other, Union and Intersection keep the members (a
  // view becomes temporary all the same), Difference empties the set.
  uint64_t Union(Objects* other);
  uint64_t Intersection(Objects* other);
  uint64_t Difference(Objects* other);

 private:
  friend class Iterator;

  // Binds the store and bitmap (creating a temporary set's empty bitmap)
  // and registers with the session.
  void Init(ObjectsManager* session, Bitmap* store, uint64_t bitmap);
  // The combination of the combining constructor; kNone when empty, failed
  // clears ok_.
  uint64_t Combined(Objects* a, Objects* b, Combine op);

  // The member count of bitmap id of store into n; false (errno) when the
  // store could not be read.
  static bool ReadCount(Bitmap* store, uint64_t id, uint64_t& n);
  bool ReadSize(uint64_t& n) { return ReadCount(store_, GetBitmap(), n); }
  // The refusals shared by the changing operations: open iterators (5) and
  // the operand (24, 20).
  bool CheckChange(const Objects* other);
  // Makes bitmap id of the temporary store the set's own, freeing what the
  // set had (an owned bitmap, or its view registration).
  void Adopt(uint64_t id);
  // MakeTemp without its trace and log line.
  bool ToTemp();
  // Clear without its trace; false (errno) on a failed step.
  bool DoClear();
  // The in-place algebra: the result is written to a new bitmap, which the
  // set adopts only when the whole combination succeeded, except where
  // ApplySmall changes a temporary set's own bitmap.
  uint64_t InPlace(Combine op, Objects* other);
  // Bitmap id of temporary store t, of n members, becomes id op other for a
  // union or difference with a much smaller other: only the clusters that
  // change are written, and put back when a write fails. The new size in
  // size; false (errno set, id as it was) on failure.
  static bool ApplySmall(Bitmap* t, uint64_t id, Combine op, Objects* other, uint64_t n,
                         uint64_t& size);
  // A new bitmap in t: a copy of base (n members) changed by ApplySmall;
  // kNone on failure, nothing left behind.
  static uint64_t CopyApplied(Bitmap* t, Objects* base, uint64_t n, Combine op, Objects* other);
  // How much smaller other must be for those: below that a combination
  // that copies whole runs is as quick.
  static constexpr uint64_t kSmallOperand = 32;
  uint64_t Fail(int code);

  ObjectsManager* session_ = nullptr;
  bool temporary_ = true;
  Bitmap* store_ = nullptr;
  uint64_t bitmap_ = kNone;
  std::atomic<int32_t> iterators_{0};
  bool ok_ = true;
  BitmapView view_;
};

// The cursor of a set: a walk over the non-empty clusters of the set's
// bitmap with the members of those it decoded last, among them the member
// Next yields next (current, all ones when there is none). While it lives
// its set counts it as open and cannot change its store or bitmap.
//
// Between two steps, when the lock is given back, the bitmap may change
// (another session writes the viewed bitmap; the binding adds or removes
// oids of a temporary one), moving or freeing the blocks the cursor keeps.
// The store's change count tells: when it moved, the cursor is dropped
// unread and reopened at the smallest member not below the one about to be
// yielded. So the walk yields ascending oids, none twice, each a member
// when it is yielded, and every oid that stays a member throughout. A view
// whose bitmap was destroyed ends the walk. Once ended, a walk stays ended.
//
// HasNext and Next read the store after a change: callers hold the lock
// shared around them for a view, as around every step.
class Objects::Iterator {
 public:
  // Gives the owner's count back and closes the cursor (unpinning).
  ~Iterator();
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  // Whether Next has a member to yield.
  bool HasNext() {
    Refresh();
    return pos_ < count_;
  }
  // The current member, then one step; all ones once the walk is over.
  uint64_t Next() {
    Refresh();
    if (pos_ >= count_) return kNone;
    uint64_t r = ahead_[pos_];
    if (++pos_ == count_) Fill();
    return r;
  }
  // Takes up to n steps, stopping at the end; the number taken.
  uint64_t Skip(uint64_t n);

  // The member Next yields next, as the last step left it (all ones when
  // the walk is over).
  uint64_t Current() const { return pos_ < count_ ? ahead_[pos_] : kNone; }
  Objects* GetOwner() const { return owner_; }
  // True when a step failed to read the store (errno holds the code); the
  // walk is then over.
  bool Failed() const { return failed_; }

 private:
  friend class Objects;

  explicit Iterator(Objects* owner);
  // Opens the cursor at the first cluster that can hold members not below
  // from and steps to the first such member.
  void Open(uint64_t from);
  // Decodes the members of the clusters that follow into the run ahead; an
  // empty run ends the walk.
  void Fill();
  void Refresh() {
    if (pos_ >= count_) return;
    if (view_ != nullptr && view_->Detached()) {
      End();
    } else if (store_->Changes() != seen_) {
      Open(ahead_[pos_]);
    }
  }
  void End();

  // Members are decoded whole clusters at a time into a run, so that a
  // step is mostly a read of the next one. The run belongs to the cursor
  // and goes with it; its member at pos_ is current (the one Next yields
  // next). A fill stops once kAhead are decoded; the last cluster may add
  // up to 32 more, and every cluster writes at least 4 slots.
  static constexpr unsigned kAhead = 64;

  std::optional<Bitmap::Clusters> clusters_;
  unsigned pos_ = 0;
  unsigned count_ = 0;
  uint64_t ahead_[kAhead + 32];
  Objects* owner_;
  Bitmap* store_;
  uint64_t bitmap_;
  const BitmapView* view_;  // the owner's registration; null for a temporary set
  uint64_t seen_ = 0;       // the store's change count the cursor was opened at
  bool failed_ = false;
};

}  // namespace kuvcore

#endif  // KUVCORE_GRAPH_OBJECTS_H_
