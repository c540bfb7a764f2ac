// BitmapView: the registration of one view of a stored bitmap (a set that
// reads a bitmap another structure owns), so that the owner can tell whether
// a bitmap is still viewed before destroying it, and so that a view outlived
// by its bitmap reads as empty instead of reading freed or reused blocks.
//
// Each Bitmap store keeps a registry of its live views: per bitmap id, the
// views attached to it. Views are attached and released under the shared
// transaction lock, so several threads use one registry at once; its own
// mutex guards it and is innermost (nothing else is locked while it is
// held). Destroying a bitmap detaches its views; destroying the store
// detaches all of them. A detached view stays detached (a later bitmap that
// reuses the id is not seen through it) until it is released or attached
// anew. The registry is shared by the store and its views and freed by the
// last of them, so a view may be released after its store is gone.
#ifndef KUVCORE_INDEX_BITMAP_VIEW_H_
#define KUVCORE_INDEX_BITMAP_VIEW_H_

#include <atomic>
#include <cstdint>

namespace kuvcore {

class Bitmap;
class BitmapViewRegistry;

class BitmapView {
 public:
  BitmapView() = default;
  // Releases the registration.
  ~BitmapView();
  BitmapView(const BitmapView&) = delete;
  BitmapView& operator=(const BitmapView&) = delete;

  // Registers this view of bitmap id of store, releasing any earlier
  // registration first. id all ones registers nothing (an empty view) and
  // succeeds. False with errno 36 when memory runs out, or 1 when the store
  // did not open; nothing is registered then.
  bool Attach(Bitmap* store, uint64_t id);
  // Stops counting this view (it became a private copy or is going away);
  // also after its store was destroyed. Safe to repeat.
  void Release();

  // Whether the viewed bitmap (or its store) was destroyed while this view
  // was registered: the view must then read as empty.
  bool Detached() const { return detached_.load(std::memory_order_acquire); }
  // Registered and not detached.
  bool Live() const { return registry_ != nullptr && !Detached(); }
  uint64_t Id() const { return id_; }

 private:
  friend class BitmapViewRegistry;

  BitmapViewRegistry* registry_ = nullptr;
  uint64_t id_ = ~uint64_t{0};
  // Neighbours among the views of the same id; owned by the registry's mutex.
  BitmapView* prev_ = nullptr;
  BitmapView* next_ = nullptr;
  std::atomic<bool> detached_{false};
};

// The live views of one store (internal to Bitmap and BitmapView).
class BitmapViewRegistry {
 public:
  // A registry with one reference, the store's; null when memory runs out.
  static BitmapViewRegistry* New();
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref();

  bool Add(BitmapView* view, uint64_t id);
  void Remove(BitmapView* view);
  // Detaches the views of one id, or every view (the store is going).
  void DetachId(uint64_t id);
  void DetachAll();
  uint64_t Count(uint64_t id);
  uint64_t Count();

 private:
  struct Impl;
  explicit BitmapViewRegistry(Impl* impl) : impl_(impl) {}
  ~BitmapViewRegistry();
  void Detach(BitmapView* head);

  std::atomic<uint32_t> refs_{1};
  Impl* impl_;
};

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_BITMAP_VIEW_H_
