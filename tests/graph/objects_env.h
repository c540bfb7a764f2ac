// Test environment for object sets: a real database with one persistent
// bitmap store of its own (standing for what types and edge links own),
// real sessions over it, and helpers that read members as std::set.
#ifndef KUVCORE_TESTS_GRAPH_OBJECTS_ENV_H_
#define KUVCORE_TESTS_GRAPH_OBJECTS_ENV_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv_config.h"
#include "core/graph/objects.h"
#include "core/graph/session.h"
#include "core/index/bitmap.h"
#include "core/storage/database_storage.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/structure_mngr_dynamic.h"
#include "core/storage/structure.h"
#include "graph/graph_env.h"

namespace kuvtest {

using Members = std::set<uint64_t>;

// A new database and a bitmap store on its persistent pool; sessions made
// through it are freed before the store, the store before the database.
class ObjectsDb {
 public:
  explicit ObjectsDb(uint32_t frames = 64) : config_(SmallConfig(frames)), db_(nullptr, config_) {
    ok_ = db_.Create(Wide(dir_.File("objects.kuv")), L"objects");
    if (!ok_) return;
    kuvcore::DatabaseStorage& st = db_.GetStorage();
    stored_.reset(new kuvcore::Bitmap(st.GetPool(), st.GetDynamicMngr(), kuvcore::kNoSid));
    ok_ = stored_->IsOk();
  }
  ~ObjectsDb() {
    for (kuvcore::Session* s : sessions_) delete s;
  }
  bool ok() const { return ok_; }
  kuvcore::Session* NewSession() {
    kuvcore::Session* s = db_.NewSession();
    if (s != nullptr) sessions_.push_back(s);
    return s;
  }
  kuvcore::Bitmap* stored() { return stored_.get(); }
  kuvcore::GraphPool& db() { return db_; }

  // A new stored bitmap holding members, written under the exclusive lock
  // as a graph operation would.
  uint64_t Stored(kuvcore::Session* s, const Members& members) {
    EXPECT_TRUE(s->LockX());
    uint64_t id = stored()->Create();
    for (uint64_t x : members) EXPECT_TRUE(stored()->Set_NoLock(id, x));
    EXPECT_TRUE(s->Unlock());
    return id;
  }

 private:
  TempDir dir_;
  kuvcore::KUVConfig config_;
  kuvcore::GraphPool db_;
  std::unique_ptr<kuvcore::Bitmap> stored_;
  bool ok_ = false;
  std::vector<kuvcore::Session*> sessions_;
};

inline Members BitmapMembers(kuvcore::Bitmap* store, uint64_t id) {
  Members out;
  if (id == kuvcore::Bitmap::kNone) return out;
  kuvcore::Bitmap::Iterator it(store, id);
  while (it.NextBit_NoLock()) out.insert(it.Current());
  return out;
}

// The members as the set's own iterator yields them; fails the test when
// they do not come in ascending order.
inline Members SetMembers(kuvcore::Objects* set) {
  Members out;
  kuvcore::Objects::Iterator* it = set->GetIterator();
  EXPECT_NE(it, nullptr);
  if (it == nullptr) return out;
  uint64_t last = 0;
  while (it->HasNext()) {
    uint64_t x = it->Next();
    EXPECT_TRUE(out.empty() || x > last) << x << " after " << last;
    out.insert(x);
    last = x;
  }
  EXPECT_EQ(it->Next(), kuvcore::Bitmap::kNone);
  delete it;
  return out;
}

// A new temporary set of session s holding members (as the binding adds
// single oids).
inline kuvcore::Objects* TempSet(kuvcore::Session* s, const Members& members) {
  kuvcore::Objects* set = new kuvcore::Objects(s);
  for (uint64_t x : members) EXPECT_TRUE(set->GetStore()->Set_NoLock(set->GetBitmap(), x));
  return set;
}

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_GRAPH_OBJECTS_ENV_H_
