// Bitmap backup and restore: the single and cluster forms of a bitmap array.
#include "core/index/bitmap_backup.h"

#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/base/value.h"

namespace kuvcore {

namespace {

const uint64_t kAllOnes = ~uint64_t{0};

}  // namespace

void BitmapBackup(Bitmap* store, uint64_t id, SerializeOut* out) {
  if (!out->IsOk()) return;
  Extent* ext;
  Bitmap::Node* node = store->PinNode(id, false, ext);
  if (node == nullptr) {
    out->SetOk(false);
    return;
  }
  uint8_t level = node->Level();
  uint64_t count = node->Count();
  uint64_t element = node->Element();
  store->UnpinNode(ext);
  if (level == 0) {
    if (count == 1) {
      out->AddElemHex(element, false);
    } else if (count != 0) {
      out->SetOk(false);
      Bitmap::Corrupt("bitmap count at level 0", count);
    }
    return;
  }
  Bitmap::Clusters clusters(store, id);
  uint32_t prev = Bitmap::kNoBase;
  uint32_t bits;
  uint32_t base;
  while (out->IsOk() && (base = clusters.Next_NoLock(bits)) != Bitmap::kNoBase) {
    // 32-bit arithmetic: before the first cluster prev is all ones, so a
    // first base of 0 is written "+".
    uint64_t a = base == static_cast<uint32_t>(prev + 1) ? kAllOnes : base;
    uint64_t b = bits == 0xFFFFFFFFu ? kAllOnes : bits;
    out->AddElem(a, b, clusters.Peek() != Bitmap::kNoBase);
    prev = base;
  }
  if (clusters.Failed()) out->SetOk(false);
}

bool BitmapRestore(Bitmap* store, uint64_t id, SerializeIn* in, uint64_t* counter) {
  BitmapSerializeInData* data = new (std::nothrow) BitmapSerializeInData(in, store, id, counter);
  if (data == nullptr) {
    in->SetOk(false);
    return Error::Fail(Error::kOutOfMemory);
  }
  return in->Push(BitmapRestoreListener::Get(), data);
}

BitmapRestoreListener* BitmapRestoreListener::Get() {
  static BitmapRestoreListener listener;
  return &listener;
}

bool BitmapRestoreListener::OnSerializeElement(Data* base_data, Value& value,
                                               const unsigned char* text, unsigned length) {
  BitmapSerializeInData* data = static_cast<BitmapSerializeInData*>(base_data);
  // Elements are strings; a number's digits would be read as another value.
  if (value.GetType() != kStringType) return false;
  const char* first = reinterpret_cast<const char*>(text);
  const char* last = first + length;
  bool single = data->first && std::memchr(first, ':', length) == nullptr;
  data->first = false;
  Bitmap* store = data->store;
  if (single) {
    uint64_t x;
    if (!SerializeIn::ExtractHex(first, last, x) || !Bitmap::IsValidOid(x)) return false;
    return store->Set_NoLock(data->id, x) || store->Test_NoLock(data->id, x);
  }
  uint64_t a, b;
  if (!SerializeIn::Extract(first, last, a, b)) return false;
  // The marker is all ones in 64 bits, told apart before the base is cut to
  // 32 bits: an explicit FFFFFFFF is a base (which the store refuses, as it
  // keeps that base as its end mark), never the marker.
  uint32_t base;
  if (a == kAllOnes) {
    base = data->prev_base + 1;  // before the first cluster: base 0
  } else if (a > 0xFFFFFFFFu) {
    return false;
  } else {
    base = static_cast<uint32_t>(a);
  }
  uint32_t bits;
  if (b == kAllOnes) {
    bits = 0xFFFFFFFFu;
  } else if (b > 0xFFFFFFFFu) {
    return false;
  } else {
    bits = static_cast<uint32_t>(b);
  }
  data->prev_base = base;
  // No bits: nothing to add, and the store keeps no empty clusters.
  if (bits == 0) return true;
  if (store->SetCluster(data->id, base, bits)) return true;
  // Bits already held (a repeated cluster) are no failure.
  uint32_t held = 0;
  return store->GetBaseBits(data->id, base, held) && held == bits;
}

bool BitmapRestoreListener::OnSerializeEndArray(Data* base_data) {
  BitmapSerializeInData* data = static_cast<BitmapSerializeInData*>(base_data);
  if (data->counter != nullptr && data->id != Bitmap::kNone) {
    *data->counter += data->store->Count(data->id);
  }
  data->GetIn()->Pop();  // deletes data
  return true;
}

void Bitmap::Backup(uint64_t id, SerializeOut* out) { BitmapBackup(this, id, out); }

bool Bitmap::Restore(uint64_t id, SerializeIn* in, uint64_t* counter) {
  return BitmapRestore(this, id, in, counter);
}

}  // namespace kuvcore
