// Registry of the live views of a bitmap store and the view handle.
#include "core/index/bitmap_view.h"

#include <new>
#include <unordered_map>

#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/index/bitmap.h"

namespace kuvcore {

// One allocation holds the registry and its state.
struct BitmapViewRegistry::Impl {
  // The views of one id form a list linked through the views themselves. An entry stays in the map
  // only while its count is above zero.
  struct Entry {
    BitmapView* head = nullptr;
    uint64_t count = 0;
  };
  Impl() : registry(this) {}
  Mutex mutex;
  std::unordered_map<uint64_t, Entry> ids;
  // The sum of all entry counts, kept in step by each add, remove and detach.
  uint64_t total = 0;
  BitmapViewRegistry registry;
};

BitmapViewRegistry* BitmapViewRegistry::New() {
  Impl* impl = new (std::nothrow) Impl;
  return impl == nullptr ? nullptr : &impl->registry;
}

BitmapViewRegistry::~BitmapViewRegistry() = default;

void BitmapViewRegistry::Unref() {
  // The acquire-release order lets the last holder see what the others wrote before it frees the
  // registry. No member may be touched afterwards.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete impl_;  // this with it
}

bool BitmapViewRegistry::Add(BitmapView* view, uint64_t id) {
  MutexLock hold(impl_->mutex);
  Impl::Entry* e;
  try {
    // Creates the entry for an id's first view. If that throws, the view's links and both counts
    // are still untouched.
    e = &impl_->ids[id];
  } catch (const std::bad_alloc&) {
    return Error::Fail(Error::kOutOfMemory);
  }
  view->prev_ = nullptr;
  view->next_ = e->head;
  if (e->head != nullptr) e->head->prev_ = view;
  e->head = view;
  ++e->count;
  ++impl_->total;
  return true;
}

void BitmapViewRegistry::Remove(BitmapView* view) {
  MutexLock hold(impl_->mutex);
  // A detach that ran meanwhile has unlinked the view already.
  if (view->Detached()) return;
  auto it = impl_->ids.find(view->id_);
  if (it == impl_->ids.end()) return;
  Impl::Entry& e = it->second;
  // A null prev_ means the view is the list head, so the entry itself must move on to the next
  // view.
  if (view->prev_ != nullptr) view->prev_->next_ = view->next_; else e.head = view->next_;
  if (view->next_ != nullptr) view->next_->prev_ = view->prev_;
  view->prev_ = view->next_ = nullptr;
  --impl_->total;
  if (--e.count == 0) impl_->ids.erase(it);
}

// The caller holds the mutex and corrects the counts and the map. The release store pairs with the
// acquire load in Detached().
void BitmapViewRegistry::Detach(BitmapView* head) {
  while (head != nullptr) {
    BitmapView* next = head->next_;
    head->prev_ = head->next_ = nullptr;
    head->detached_.store(true, std::memory_order_release);
    head = next;
  }
}

void BitmapViewRegistry::DetachId(uint64_t id) {
  MutexLock hold(impl_->mutex);
  auto it = impl_->ids.find(id);
  if (it == impl_->ids.end()) return;
  Detach(it->second.head);
  impl_->total -= it->second.count;
  impl_->ids.erase(it);
}

void BitmapViewRegistry::DetachAll() {
  MutexLock hold(impl_->mutex);
  for (auto& kv : impl_->ids) Detach(kv.second.head);
  impl_->ids.clear();
  impl_->total = 0;
}

uint64_t BitmapViewRegistry::Count(uint64_t id) {
  MutexLock hold(impl_->mutex);
  auto it = impl_->ids.find(id);
  return it == impl_->ids.end() ? 0 : it->second.count;
}

uint64_t BitmapViewRegistry::Count() {
  MutexLock hold(impl_->mutex);
  return impl_->total;
}

// ---- the handle -------------------------------------------------------------

BitmapView::~BitmapView() { Release(); }

bool BitmapView::Attach(Bitmap* store, uint64_t id) {
  Release();
  if (id == Bitmap::kNone) return true;
  BitmapViewRegistry* registry = store == nullptr ? nullptr : store->GetViews();
  if (registry == nullptr) return Error::Fail(Error::kOperationFailed);
  // Set before Add, because Remove finds the entry through id_. The reference is also taken first,
  // and registry_ is set only on success, so a failed attach leaves Release nothing to undo.
  id_ = id;
  registry->Ref();
  if (!registry->Add(this, id)) {
    registry->Unref();
    id_ = Bitmap::kNone;
    return false;
  }
  registry_ = registry;
  return true;
}

void BitmapView::Release() {
  if (registry_ != nullptr) {
    // Remove must precede Unref, which may free the mutex it locks. The detached flag is reset
    // last: cleared earlier on a detached view of id 5, it would let Remove lower the count of a
    // newer entry for 5.
    registry_->Remove(this);
    registry_->Unref();
    registry_ = nullptr;
  }
  id_ = Bitmap::kNone;
  detached_.store(false, std::memory_order_release);
}

}  // namespace kuvcore
