// Sessions in threads over one persistent schema, under the database's
// transaction lock: readers find, list and type oids under the shared lock
// while writers add types and objects under the exclusive one. Afterwards
// every oid handed out is distinct, typed as its type and in its set.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/base/record.h"
#include "core/graph/graph_pool.h"
#include "core/graph/kuv_config.h"
#include "core/graph/schema_persistent.h"
#include "core/graph/schema_tx.h"
#include "core/graph/session.h"
#include "core/index/bitmap.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/structure_mngr_dynamic.h"
#include "core/structures/oid_generator.h"
#include "graph/graph_env.h"

namespace {

using kuvcore::GraphPool;
using kuvcore::kNoSid;
using kuvcore::Schema;
using kuvcore::SchemaTx;
using kuvcore::Session;
using TypeData = Schema::TypeData;

// Three writers run 40 rounds of 30 objects each, so a complete run hands out 1200 oids per writer
// and 3600 in all.
constexpr int kWriters = 3;
constexpr int kReaders = 5;
constexpr int kRounds = 40;

// Holds an oid together with the id of the type it was asked for, so the checks after the join can
// compare both with the schema.
struct Made {
  uint64_t oid;
  uint64_t type;
};

// The main thread does all the set-up and all the final checks without taking the transaction
// lock; only between thread start and join do several threads touch the schema, and there each
// access sits between a lock call and Unlock.
TEST(SchemaThreadsTest, SessionsReadWhileOthersAddTypesAndObjects) {
  kuvtest::TempDir dir;
  kuvcore::KUVConfig config = kuvtest::SmallConfig(8);
  GraphPool db(nullptr, config);
  ASSERT_TRUE(db.Create(kuvtest::Wide(dir.File("threads.kuv")), L"threads"));
  // The test plays the graph: the schema slot in the dynamic manager.
  kuvcore::StructureMngr* mngr = db.GetStorage().GetDynamicMngr();
  kuvcore::Pool* pool = db.GetStorage().GetPool();
  uint64_t slotSid = mngr->Alloc(Schema::Slot::kBytes);
  kuvcore::Extent* slotLock = nullptr;
  auto* slot = static_cast<uint8_t*>(mngr->Lock(slotSid, slotLock));
  ASSERT_NE(slot, nullptr);
  // The slot is filled with kNoSid, which marks each of its entries as absent, so the schema built
  // on it makes new structures instead of opening old ones.
  for (uint32_t off = 0; off < Schema::Slot::kBytes; off += 8) kuvcore::rec::StoreU64(slot, off, kNoSid);
  // The schema is handed the raw slot pointer, so slotLock stays held until the schema has been
  // destroyed at the end of the test.
  auto schema = std::make_unique<kuvcore::SchemaPersistent>(pool, mngr, slot);
  ASSERT_TRUE(schema->IsOk());

  std::vector<Session*> sessions;
  std::vector<std::unique_ptr<SchemaTx>> txs;
  // Indexes 0 to 2 belong to the writers and 3 to 7 to the readers. Each SchemaTx is built on its
  // own session's pool and manager but shares the one persistent schema.
  for (int i = 0; i < kWriters + kReaders; ++i) {
    Session* s = db.NewSession();
    ASSERT_NE(s, nullptr);
    sessions.push_back(s);
    txs.emplace_back(new SchemaTx(schema.get(), s->GetSessionPool(), s->GetStructureMngr()));
    ASSERT_TRUE(txs.back()->IsOk());
  }
  const wchar_t* shared[] = {L"T0", L"T1", L"T2", L"T3"};
  for (const wchar_t* name : shared) {
    uint64_t id = 0;
    ASSERT_NE(txs[0]->AddType(name, false, 0, id), nullptr);
  }

  // One list per writer, sized before the threads start: a writer appends only to its own list, so
  // the lists need no lock of their own.
  std::vector<std::vector<Made>> made(kWriters);
  std::atomic<int> readerFaults{0};
  std::atomic<bool> writing{true};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Session* s = sessions[w];
      SchemaTx* tx = txs[w].get();
      std::mt19937 rng(w);
      for (int round = 0; round < kRounds; ++round) {
        // The session is in autocommit mode, so the Unlock at the end of the round really gives
        // the lock back. A refused lock ends the writer early, and its short list then fails the
        // size check.
        if (!s->LockX()) return;
        TypeData* t = nullptr;
        // Rounds 0, 8, 16, 24 and 32 add a type, and 0, 16 and 32 make it an edge type. Writer and
        // round are both in the name, so no AddType meets a name in use.
        if (round % 8 == 0) {
          uint64_t id = 0;
          std::wstring name = L"W" + std::to_wstring(w) + L"_" + std::to_wstring(round);
          t = tx->AddType(name.c_str(), false, round % 16 == 0 ? Schema::TYPE_EDGE : 0, id);
        } else {
          t = tx->GetType(tx->FindType(shared[rng() % 4]));
        }
        for (int k = 0; t != nullptr && k < 30; ++k) {
          uint64_t oid = tx->NewObject(t);
          // A failed NewObject returns 0 and is left out, so it too shows up as a list shorter
          // than 1200.
          if (oid != 0) made[w].push_back({oid, t->GetId()});
        }
        s->Unlock();
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      Session* s = sessions[kWriters + r];
      SchemaTx* tx = txs[kWriters + r].get();
      kuvcore::OidGenerator* g = schema->GetOidGenerator();
      kuvcore::Bitmap* store = g->GetObjectStore();
      std::mt19937 rng(100 + r);
      while (writing.load()) {
        if (!s->LockS()) return;
        // Every listed type is found under its name.
        SchemaTx::Iterator<TypeData> walk(tx->GetTypes(), schema->GetTypes());
        kuvcore::String name;
        uint64_t id = 0;
        // The walk and the look-ups stay under one shared lock, so no writer can add a type
        // between listing a name and finding it.
        while (TypeData* t = walk.Next(id, &name)) {
          if (tx->FindType(name.c_str()) != id || t->GetId() != id) readerFaults++;
        }
        // An oid's owner names a type, and a member of its set is of it.
        uint64_t blocks = g->Count();
        for (int k = 0; k < 20 && blocks > 0; ++k) {
          // Block numbers start at 1, so the first 1024 oids are skipped. With 2 blocks the range
          // is 1024 to 3071, which is exactly blocks 1 and 2.
          uint64_t oid = 1024 + rng() % (blocks * 1024);
          uint64_t owner = g->TypeOf(oid);
          TypeData* t = tx->GetType(owner);
          if (owner != 0 && t == nullptr) readerFaults++;
          if (t != nullptr) store->Test_NoLock(t->GetObjects(), oid);
        }
        s->Unlock();
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  // Cleared only after the last writer has joined, so readers keep running for as long as types
  // and objects are being added.
  writing = false;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();

  EXPECT_EQ(readerFaults.load(), 0);
  std::map<uint64_t, uint64_t> all;
  kuvcore::Bitmap* store = schema->GetOidGenerator()->GetObjectStore();
  for (const auto& list : made) {
    EXPECT_EQ(list.size(), static_cast<size_t>(kRounds * 30));
    for (const Made& m : list) {
      EXPECT_TRUE(all.emplace(m.oid, m.type).second) << "oid " << m.oid << " handed out twice";
      EXPECT_EQ(schema->GetOidGenerator()->TypeOf(m.oid), m.type);
      EXPECT_TRUE(store->Test_NoLock(schema->GetTypes()->Get(m.type)->GetObjects(), m.oid));
    }
  }
  uint64_t nodes = 0, edges = 0;
  schema->CountObjects(nodes, edges);
  // Equal totals mean the schema counts no object that the writers did not record. The sum is
  // needed because some of the new types are edge types.
  EXPECT_EQ(nodes + edges, all.size());

  // The order matters: each SchemaTx uses its session's pool and manager, so it goes before the
  // session, and the schema goes before its slot is unlocked.
  txs.clear();
  for (Session* s : sessions) delete s;
  schema.reset();
  mngr->Unlock(slotLock);
}

}  // namespace
