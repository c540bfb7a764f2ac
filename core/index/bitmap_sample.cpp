// Bitmap sampling: up to n random elements of A that are not in X, drawn by
// spreading the quota over A's blocks in proportion to their entries and
// borrowing any shortfall from neighbouring entries.
#include "core/base/error.h"
#include "core/base/random.h"
#include "core/index/bitmap.h"

namespace kuvcore {

using namespace bitmap_block;

struct Bitmap::SampleContext {
  Bitmap* result;
  Node* node;   // the result's node, pinned for writing
  Bitmap* x;    // exclusions, or null
  uint64_t idX;
  Random* rng;
  bool ok;
};

namespace {
// The idx-th set bit of v (counted from bit 0), as a mask.
uint32_t NthSetBit(uint32_t v, uint32_t idx) {
  while (idx-- > 0) v &= v - 1;
  return v & (~v + 1);
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : a / b + (a % b != 0); }
}  // namespace

uint32_t Bitmap::SelectBits(uint32_t base, uint32_t bits, SampleContext& ctx, uint32_t wanted) {
  if (ctx.x != nullptr) {
    uint32_t held;
    if (ctx.x->GetBaseBits(ctx.idX, base, held)) bits &= ~held;
  }
  // An entry can be asked twice: what the result holds is not eligible.
  bits &= ~ctx.result->NodeBaseBits(ctx.node, base);
  uint32_t a = Bits(bits);
  if (a == 0 || wanted == 0) return 0;
  uint32_t chosen;
  if (wanted >= a) {
    chosen = bits;
  } else if (a - wanted < wanted) {
    chosen = bits;
    for (uint32_t drop = a - wanted; drop > 0; --drop) {
      chosen &= ~NthSetBit(chosen, ctx.rng->Below(Bits(chosen)));
    }
  } else {
    chosen = 0;
    uint32_t avail = bits;
    for (uint32_t w = wanted; w > 0; --w) {
      uint32_t bit = NthSetBit(avail, ctx.rng->Below(Bits(avail)));
      chosen |= bit;
      avail &= ~bit;
    }
  }
  if (!ctx.result->AddCluster(ctx.node, base, chosen)) {
    ctx.ok = false;
    return 0;
  }
  return Bits(chosen);
}

uint64_t Bitmap::SelectChild(const uint8_t* block, uint32_t i, uint8_t level, SampleContext& ctx,
                             uint64_t n) {
  if (n == 0 || !ctx.ok) return 0;
  if (level == 1) {
    uint64_t want = n < 32 ? n : 32;
    return SelectBits(L1Base(block, i), L1Bits(block, i), ctx, static_cast<uint32_t>(want));
  }
  if (level == 2) return SelectBitsL1(L2Child(block, i), ctx, n);
  return SelectBits(L2Child(block, i), static_cast<uint8_t>(level - 1), ctx, n);
}

namespace {
// The selection loop shared by both block forms. count(i) is an entry's
// weight, ask(i, m) asks entry i for up to m elements.
template <typename Weight, typename Ask>
uint64_t Spread(uint32_t k, uint64_t n, uint64_t total, bool perEntryQuota, Random& rng,
                const bool& ok, Weight weight, Ask ask) {
  if (k == 0 || n == 0) return 0;
  // An entry that gave fewer than asked has nothing eligible left; asking it
  // again would only cost its pins.
  uint8_t exhausted[kL1Capacity] = {};
  auto take = [&](uint32_t j, uint64_t m) -> uint64_t {
    if (exhausted[j]) return 0;
    uint64_t g = ask(j, m);
    if (g < m) exhausted[j] = 1;
    return g;
  };
  uint64_t got = 0;
  uint32_t turn = 0;
  uint32_t idle = 0;  // entries in a row that gave nothing to do
  while (got < n && ok) {
    uint32_t i;
    uint64_t quota;
    if (n < k) {
      i = rng.Below(k);
      quota = CeilDiv(n, k);
    } else {
      i = turn;
      turn = turn + 1 < k ? turn + 1 : 0;
      quota = perEntryQuota ? CeilDiv(n, k) : CeilDiv(uint64_t{weight(i)} * n, total);
    }
    uint64_t want = quota < n - got ? quota : n - got;
    if (want == 0) {
      if (++idle > k) break;
      continue;
    }
    idle = 0;
    uint64_t g = take(i, want);
    got += g;
    uint64_t shortfall = want - g;
    for (uint32_t d = 1; shortfall > 0 && ok; ++d) {
      bool any = false;
      if (d < k - i) {
        any = true;
        uint64_t h = take(i + d, shortfall);
        got += h;
        shortfall -= h;
      }
      if (shortfall > 0 && d <= i) {
        any = true;
        uint64_t h = take(i - d, shortfall);
        got += h;
        shortfall -= h;
      }
      if (!any) break;
    }
    if (shortfall > 0) return got;  // nothing eligible is left on either side
  }
  return got;
}
}  // namespace

uint64_t Bitmap::SelectBitsL1(uint64_t address, SampleContext& ctx, uint64_t n) {
  Extent* ext;
  uint32_t c;
  const uint8_t* b = PinL1(address, false, ext, c);
  if (b == nullptr) {
    ctx.ok = false;
    return 0;
  }
  uint64_t got = Spread(
      c, n, c, true, *ctx.rng, ctx.ok, [](uint32_t) { return 1u; },
      [&](uint32_t i, uint64_t m) { return SelectChild(b, i, 1, ctx, m); });
  UnpinPage(ext);
  return got;
}

uint64_t Bitmap::SelectBits(uint64_t address, uint8_t level, SampleContext& ctx, uint64_t n) {
  Extent* ext;
  uint32_t k;
  const uint8_t* b = PinL2(address, false, ext, k);
  if (b == nullptr) {
    ctx.ok = false;
    return 0;
  }
  uint64_t total = 0;
  for (uint32_t i = 0; i < k; ++i) total += CountElements(L2Child(b, i), level - 1);
  uint64_t got = 0;
  if (total != 0) {
    got = Spread(
        k, n, total, false, *ctx.rng, ctx.ok,
        [&](uint32_t i) { return CountElements(L2Child(b, i), level - 1); },
        [&](uint32_t i, uint64_t m) { return SelectChild(b, i, level, ctx, m); });
  }
  UnpinPage(ext);
  return got;
}

uint64_t Bitmap::DoSample(Bitmap* result, Bitmap* a, uint64_t idA, Bitmap* x, uint64_t idX,
                          uint64_t n) {
  uint64_t id = result->Create();
  if (id == kNone) return kNone;
  if (a == nullptr || idA == kNone) return id;
  if (x != nullptr && idX == kNone) x = nullptr;
  Extent* ea;
  Node* an = a->PinNode(idA, false, ea);
  if (an == nullptr) {
    int code = errno;
    result->Destroy_NoLock(id);
    errno = code;
    return kNone;
  }
  Extent* er;
  Node* rn = result->PinNode(id, true, er);
  if (rn == nullptr) {
    int code = errno;
    a->UnpinNode(ea);
    result->Destroy_NoLock(id);
    errno = code;
    return kNone;
  }
  SampleContext ctx{result, rn, x, idX, &Random::ForThread(), true};
  if (an->Level() == 0) {
    if (an->Count() == 1 && n != 0) {
      uint64_t e = an->Element();
      if (x == nullptr || !x->Test_NoLock(idX, e)) ctx.ok = result->Set_NoLock(id, e);
    }
  } else if (an->Count() != 0) {
    if (an->Level() == 1) {
      a->SelectBitsL1(an->Root(), ctx, n);
    } else {
      a->SelectBits(an->Root(), an->Level(), ctx, n);
    }
  }
  int code = errno;
  result->UnpinNode(er);
  a->UnpinNode(ea);
  if (!ctx.ok) {
    result->Destroy_NoLock(id);
    errno = code;
    return kNone;
  }
  return id;
}

uint64_t Bitmap::Sample(Bitmap* a, uint64_t idA, Bitmap* x, uint64_t idX, uint64_t& newId,
                        uint64_t n) {
  newId = DoSample(this, a, idA, x, idX, n);
  return newId == kNone ? 0 : Count(newId);
}

}  // namespace kuvcore
