// RestoreDisposer: the storage side of a restore's clean-up. The backup
// reader carries the restore's session pool and temporary structure manager
// without knowing their classes; when it goes, this hands them to the
// segment eraser, manager first (its structures live in the pool).
#ifndef KUVCORE_STORAGE_RESTORE_DISPOSER_H_
#define KUVCORE_STORAGE_RESTORE_DISPOSER_H_

#include "core/base/serialize/serialize_in.h"

namespace kuvcore {

class SegmentEraser;

class RestoreDisposer : public SerializeIn::Disposer {
 public:
  explicit RestoreDisposer(SegmentEraser* eraser) : eraser_(eraser) {}
  virtual ~RestoreDisposer() = default;

  void Dispose(Pool* pool, StructureMngr* mngr) override;

 private:
  SegmentEraser* eraser_;
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_RESTORE_DISPOSER_H_
