// Hands a finished restore's manager and pool to the segment eraser.
#include "core/storage/restore_disposer.h"

#include "core/storage/segment_eraser.h"

namespace kuvcore {

void RestoreDisposer::Dispose(Pool* pool, StructureMngr* mngr) {
  if (eraser_ == nullptr) return;
  eraser_->ReleaseStructureMngr(mngr);
  eraser_->ReleasePool(pool);
}

}  // namespace kuvcore
