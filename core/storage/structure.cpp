// Structure bases: record release at destruction and the statistics line.
#include "core/storage/structure.h"

#include <cinttypes>

namespace kuvcore {

RemovableStructure::~RemovableStructure() {
  if (mngr_ != nullptr && sid_ != kNoSid && (mngr_->IsTemp() || IsRemoved())) {
    mngr_->Release(sid_);
  }
}

namespace {
// KB rounded up, printed as a 32-bit signed number.
int Kb(uint64_t bytes) { return static_cast<int>(static_cast<uint32_t>((bytes + 1023) / 1024)); }
}  // namespace

bool Structures::Dump(FILE* file, bool reset) {
  std::fprintf(file,
               "[B=%lld/%dKB/%dKB, S=%lld/%dKB/%dKB, M=%lld/%dKB/%dKB, O=%lld/%dKB/%dKB]\n",
               static_cast<long long>(b.count), Kb(b.bytes), Kb(b.allocated),
               static_cast<long long>(s.count), Kb(s.bytes), Kb(s.allocated),
               static_cast<long long>(m.count), Kb(m.bytes), Kb(m.allocated),
               static_cast<long long>(o.count), Kb(o.bytes), Kb(o.allocated));
  if (reset) Reset();
  return reset;
}

}  // namespace kuvcore
