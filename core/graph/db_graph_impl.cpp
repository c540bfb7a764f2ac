// DbGraphImpl: the root record of a database's graph.
#include "core/graph/db_graph_impl.h"

#include "core/base/record.h"
#include "core/graph/cached_collection.h"
#include "core/storage/structure_mngr.h"
#include "core/storage/structure_parts.h"

namespace kuvcore {

DbGraphImpl::DbGraphImpl(Cache* cache, StructureMngr* mngr, uint64_t rootSid, Pool* pool)
    : DbGraph(cache, 0, pool), root_mngr_(mngr), root_sid_(rootSid) {
  const bool creating = rootSid == kNoSid;
  // A stored sid comes from the file's header: checked before it is followed.
  root_ = parts::LockHeader(mngr, creating, Root::kBytes, root_sid_, root_lock_, catalogue::kLoggerName,
                            "graph root");
  if (root_ == nullptr) return;
  if (creating) {
    rec::StoreU64(root_, Root::kOffSlot, kNoSid);
    mngr->MarkDirty(root_lock_);
  }
  const uint64_t slot = rec::LoadU64(root_, Root::kOffSlot);
  // A stored graph without its slot would reopen empty.
  if (!creating && slot == kNoSid) {
    catalogue::Damaged("graph slot", slot);
    return;
  }
  if (!Init(mngr, slot)) return;
  if (creating) {
    rec::StoreU64(root_, Root::kOffSlot, GetSlotSid());
    mngr->MarkDirty(root_lock_);
  }
  ok_ = true;
}

DbGraphImpl::~DbGraphImpl() {
  if (root_ != nullptr) root_mngr_->Unlock(root_lock_);
  if (root_sid_ != kNoSid && root_mngr_->IsTemp()) root_mngr_->Release(root_sid_);
}

}  // namespace kuvcore
