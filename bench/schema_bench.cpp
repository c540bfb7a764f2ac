// The catalogue and object allocation against their references, on the
// same data in one run:
//   NewObject for 10 million oids of one type, and of 100 types taken in
//   turn, against Bitmap::Set_NoLock of the same oids (the allocation's
//   bookkeeping on top of the set insertion);
//   FindType and FindAttribute over 100,000 names against
//   std::map<std::wstring, uint64_t>;
//   typing an oid and testing it alive against Bitmap::Test_NoLock alone;
//   opening a catalogue of 100,000 types: time, and stored bytes per entry.
// Every database lives in a scratch directory, in a persistent pool with
// frames to spare, so nothing is evicted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base/record.h"
#include "core/base/string.h"
#include "core/graph/schema_persistent.h"
#include "core/graph/schema_tx.h"
#include "core/index/bitmap.h"
#include "core/storage/buddy_mem.h"
#include "core/storage/cache_config.h"
#include "core/storage/database_storage.h"
#include "core/storage/db_header.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/pool_temporary.h"
#include "core/storage/structure_mngr_temp.h"
#include "core/storage/structure_mngr_dynamic.h"
#include "core/structures/oid_generator.h"

namespace {

using kuvcore::Schema;
using kuvcore::SchemaTx;
using TypeData = Schema::TypeData;

const uint64_t kObjects = 10000000;
const int kTypes = 100;
const int kNames = 100000;

// A database with the persistent schema in a slot the bench plays the
// graph with, and one session schema over it.
class Db {
 public:
  explicit Db(bool create = true) {
    char dir[] = "/tmp/kuvbench.XXXXXX";
    dir_ = mkdtemp(dir) ? dir : "/tmp";
    path_.Set((dir_ + "/schema.kuv").c_str());
    if (create) Open(true);
  }
  ~Db() {
    Close();
    std::string cmd = "rm -rf " + dir_;
    if (std::system(cmd.c_str()) != 0) std::abort();
  }

  void Open(bool create) {
    kuvcore::CacheConfig c;
    c.SetPoolPersistentMinSize(16);
    c.SetPoolPersistentMaxSize(16384);
    c.SetCacheMaxSize(2048);
    storage_.reset(new kuvcore::DatabaseStorage("Bench", kuvcore::StorageConfig(), c, kuvcore::EraserConfig()));
    storage_->SetMemoryForBudget(uint64_t{16} << 30);
    bool upgrading = false;
    if (!(create ? storage_->Create(path_) : storage_->Open(path_, false, upgrading))) std::abort();
    if (!storage_->Init(create, upgrading)) std::abort();
    kuvcore::StructureMngr* m = storage_->GetDynamicMngr();
    uint64_t sid = create ? m->Alloc(Schema::Slot::kBytes) : storage_->GetHeader()->GetGraphRoot();
    slot_ = static_cast<uint8_t*>(m->Lock(sid, lock_));
    if (slot_ == nullptr) std::abort();
    if (create) {
      for (uint32_t off = 0; off < Schema::Slot::kBytes; off += 8) kuvcore::rec::StoreU64(slot_, off, kuvcore::kNoSid);
      storage_->GetHeader()->SetGraphRoot(sid);
    }
    schema.reset(new kuvcore::SchemaPersistent(storage_->GetPool(), m, slot_));
    if (!schema->IsOk() || (!create && !schema->Init())) std::abort();
    m->MarkDirty(lock_);
    if (create) {
      storage_->FinishCreate(L"bench");
    } else {
      storage_->FinishOpen(upgrading);
    }
    if (!storage_->OpenSession(session_pool_, session_mngr_)) std::abort();
    tx.reset(new SchemaTx(schema.get(), session_pool_, session_mngr_));
  }

  void Close() {
    if (!storage_) return;
    tx.reset();
    storage_->CloseSession(session_pool_, session_mngr_);
    schema.reset();
    storage_->GetDynamicMngr()->Unlock(lock_);
    storage_->Close();
    storage_.reset();
  }

  kuvcore::Bitmap* Objects() const { return schema->GetOidGenerator()->GetObjectStore(); }
  kuvcore::StructureMngrDynamic* Mngr() const { return storage_->GetDynamicMngr(); }
  TypeData* NewType(const std::wstring& name) {
    uint64_t id = 0;
    TypeData* t = tx->AddType(name.c_str(), false, 0, id);
    if (t == nullptr) std::abort();
    return t;
  }

  std::unique_ptr<kuvcore::SchemaPersistent> schema;
  std::unique_ptr<SchemaTx> tx;

 private:
  std::string dir_;
  kuvcore::String path_;
  std::unique_ptr<kuvcore::DatabaseStorage> storage_;
  uint8_t* slot_ = nullptr;
  kuvcore::Extent* lock_ = nullptr;
  kuvcore::PoolTemporary* session_pool_ = nullptr;
  kuvcore::StructureMngrTemp* session_mngr_ = nullptr;
};

void Rate(benchmark::State& state, uint64_t n) {
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

// ---- object allocation ------------------------------------------------------

void BM_NewObject_OneType(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Db db;
    TypeData* t = db.NewType(L"T");
    state.ResumeTiming();
    for (uint64_t i = 0; i < kObjects; ++i) benchmark::DoNotOptimize(db.tx->NewObject(t));
  }
  Rate(state, kObjects);
}

void BM_BitmapSet_OneTypesOids(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Db db;
    uint64_t bitmap = db.Objects()->Create();
    state.ResumeTiming();
    // One type's blocks follow each other: its oids run from 1024 on.
    for (uint64_t i = 0; i < kObjects; ++i) benchmark::DoNotOptimize(db.Objects()->Set_NoLock(bitmap, 1024 + i));
  }
  Rate(state, kObjects);
}

void BM_NewObject_100TypesInTurn(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Db db;
    std::vector<TypeData*> types;
    for (int i = 0; i < kTypes; ++i) types.push_back(db.NewType(L"T" + std::to_wstring(i)));
    state.ResumeTiming();
    for (uint64_t i = 0; i < kObjects; ++i) benchmark::DoNotOptimize(db.tx->NewObject(types[i % kTypes]));
  }
  Rate(state, kObjects);
}

void BM_BitmapSet_100TypesOids(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Db db;
    // The same oids in the same order: each type's block and used slots,
    // a full block taking the next block number of all.
    std::vector<uint64_t> bitmap(kTypes), block(kTypes), used(kTypes, 0);
    for (int t = 0; t < kTypes; ++t) {
      bitmap[t] = db.Objects()->Create();
      block[t] = t + 1;
    }
    uint64_t blocks = kTypes;
    state.ResumeTiming();
    for (uint64_t i = 0; i < kObjects; ++i) {
      int t = static_cast<int>(i % kTypes);
      if (used[t] == 1024) {
        block[t] = ++blocks;
        used[t] = 0;
      }
      benchmark::DoNotOptimize(db.Objects()->Set_NoLock(bitmap[t], block[t] * 1024 + used[t]++));
    }
  }
  Rate(state, kObjects);
}

// ---- look-ups by name -------------------------------------------------------

struct Names {
  std::vector<std::wstring> types, attributes, probes, attributeProbes;
  Names() {
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < kNames; ++i) {
      // Distinct, in no order: an odd multiplier permutes 32-bit numbers.
      uint32_t k = i * 2654435761u;
      types.push_back(L"type" + std::to_wstring(k));
      attributes.push_back(L"//person//attribute" + std::to_wstring(k));
    }
    for (int i = 0; i < kNames; ++i) {
      probes.push_back(types[rng() % kNames]);
      attributeProbes.push_back(attributes[rng() % kNames]);
    }
  }
};

const Names& TheNames() {
  static Names n;
  return n;
}

// The catalogue of the look-up benchmarks, built once.
Db& LookupDb() {
  static Db* db = [] {
    Db* d = new Db;
    for (const std::wstring& n : TheNames().types) {
      uint64_t id;
      if (d->schema->GetTypes()->Add(n.c_str(), id) == nullptr) std::abort();
    }
    for (const std::wstring& n : TheNames().attributes) {
      uint64_t id;
      if (d->schema->GetAttributes()->Add(n.c_str(), id) == nullptr) std::abort();
    }
    return d;
  }();
  return *db;
}

void BM_FindType(benchmark::State& state) {
  Db& db = LookupDb();
  const auto& probes = TheNames().probes;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.tx->FindType(probes[i].c_str()));
    if (++i == probes.size()) i = 0;
  }
}

void BM_FindAttribute(benchmark::State& state) {
  Db& db = LookupDb();
  const auto& probes = TheNames().attributeProbes;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.tx->FindAttribute(probes[i].c_str()));
    if (++i == probes.size()) i = 0;
  }
}

void FindInMap(benchmark::State& state, const std::vector<std::wstring>& names,
               const std::vector<std::wstring>& probes) {
  std::map<std::wstring, uint64_t> map;
  for (size_t k = 0; k < names.size(); ++k) map.emplace(names[k], k + 2);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(probes[i]));
    if (++i == probes.size()) i = 0;
  }
}

void BM_StdMap_FindType(benchmark::State& state) { FindInMap(state, TheNames().types, TheNames().probes); }
void BM_StdMap_FindAttribute(benchmark::State& state) {
  FindInMap(state, TheNames().attributes, TheNames().attributeProbes);
}

// ---- typing an oid and testing it alive -------------------------------------

// 1 million objects of 10 types taken in turn, and random oids among them.
struct Typed {
  Db db;
  std::vector<TypeData*> types;
  std::vector<uint64_t> probes;
  Typed() {
    for (int i = 0; i < 10; ++i) types.push_back(db.NewType(L"T" + std::to_wstring(i)));
    std::vector<uint64_t> oids;
    for (int i = 0; i < 1000000; ++i) oids.push_back(db.tx->NewObject(types[i % 10]));
    std::mt19937 rng(3);
    for (int i = 0; i < 100000; ++i) probes.push_back(oids[rng() % oids.size()]);
  }
};

Typed& TheTyped() {
  static Typed* t = new Typed;
  return *t;
}

void BM_TypeAndTestAlive(benchmark::State& state) {
  Typed& t = TheTyped();
  kuvcore::OidGenerator* g = t.db.schema->GetOidGenerator();
  kuvcore::Bitmap* store = t.db.Objects();
  size_t i = 0;
  for (auto _ : state) {
    uint64_t oid = t.probes[i];
    TypeData* type = t.db.tx->GetType(g->TypeOf(oid));
    benchmark::DoNotOptimize(type != nullptr && store->Test_NoLock(type->GetObjects(), oid));
    if (++i == t.probes.size()) i = 0;
  }
}

void BM_BitmapTest_Alone(benchmark::State& state) {
  Typed& t = TheTyped();
  kuvcore::Bitmap* store = t.db.Objects();
  // The type is known: one set of the ten, as the oid's own.
  std::vector<uint64_t> sets;
  for (uint64_t oid : t.probes) sets.push_back(t.db.tx->GetType(t.db.schema->GetOidGenerator()->TypeOf(oid))->GetObjects());
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->Test_NoLock(sets[i], t.probes[i]));
    if (++i == t.probes.size()) i = 0;
  }
}

// ---- opening a catalogue ----------------------------------------------------

void BM_Open_100000Types(benchmark::State& state) {
  Db db;
  const uint64_t before = db.Mngr()->GetHeap()->Bytes();
  for (int i = 0; i < kNames; ++i) db.NewType(L"type" + std::to_wstring(i));
  // Records and position tree, without the oid generator's share.
  const uint64_t stored = db.Mngr()->GetHeap()->Bytes() - before + db.schema->GetTypes()->Allocated();
  db.Close();
  for (auto _ : state) {
    db.Open(false);
    state.PauseTiming();
    db.Close();
    state.ResumeTiming();
  }
  state.counters["stored_bytes_per_entry"] = static_cast<double>(stored) / kNames;
}

}  // namespace

BENCHMARK(BM_NewObject_OneType)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BitmapSet_OneTypesOids)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NewObject_100TypesInTurn)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BitmapSet_100TypesOids)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FindType);
BENCHMARK(BM_StdMap_FindType);
BENCHMARK(BM_FindAttribute);
BENCHMARK(BM_StdMap_FindAttribute);
BENCHMARK(BM_TypeAndTestAlive);
BENCHMARK(BM_BitmapTest_Alone);
BENCHMARK(BM_Open_100000Types)->Unit(benchmark::kMillisecond)->Iterations(3);
