// WriteGate: a writer counts itself in, then looks at the gate; the flush
// shuts the gate, then looks at the count. Both steps are sequentially
// consistent, so at least one of the two sees the other.
#include "core/storage/write_gate.h"

#include "core/base/platform.h"

namespace kuvcore {

void WriteGate::EnterWriter() {
  for (;;) {
    writers_.fetch_add(1, std::memory_order_seq_cst);
    if (!shut_.load(std::memory_order_seq_cst)) return;
    writers_.fetch_sub(1, std::memory_order_seq_cst);
    // The flush holds the mutex until it opens the gate.
    mutex_.Lock();
    mutex_.Unlock();
  }
}

void WriteGate::Shut() {
  mutex_.Lock();
  shut_.store(true, std::memory_order_seq_cst);
  // A writer inside ends its operation soon: it waits for no lock the
  // flush holds.
  while (writers_.load(std::memory_order_seq_cst) != 0) Platform::YieldProcessor();
}

void WriteGate::Open() {
  shut_.store(false, std::memory_order_seq_cst);
  mutex_.Unlock();
}

}  // namespace kuvcore
