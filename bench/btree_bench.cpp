// The B+ trees against public references, in one run, single-threaded, warm
// cache, no sync anywhere: the u64 -> u64 tree and the UTF-8 string tree
// against LMDB (MDB_NOSYNC, one write transaction per batch) and std::map.
// At 1M keys each benchmark is one pass over all keys: inserts ascending
// and random, point lookups, a full range scan and random deletes; the
// bytes per key of a random load are reported as a counter. At 10M keys
// (random load, untimed) the lookups (1M random probes) and the scan are
// timed, against LMDB only. Each row of a side runs next to the same row of
// the others; bench/bench_table.py gives the ratios against LMDB.
//
// The LMDB side is built where its header is installed and the build asks
// for it (KUV_BENCH_LMDB defined, the benchmark linked with -llmdb), so that
// a machine with the header but no link setting still builds the rest.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/base/string.h"
#include "core/base/utf8.h"
#include "core/index/bplus_tree.h"
#include "core/index/bplus_tree_utf8.h"
#include "core/storage/cache.h"
#include "core/storage/eraser_config.h"
#include "core/storage/file_storage.h"
#include "core/storage/pool_persistent.h"
#include "core/storage/segment_eraser_temporary.h"
#include "core/storage/storage_config.h"
#include "core/storage/storage_mngr.h"
#include "core/storage/structure_mngr_temp.h"

#if defined(KUV_BENCH_LMDB) && __has_include(<lmdb.h>)
#include <lmdb.h>
// Both the build flag and the header are needed for this macro. The LMDB classes and their rows in
// kRegistered test it alone, so a row cannot be registered without its class.
#define KUV_WITH_LMDB 1
#endif

namespace kuvcore {
namespace {

// Keys of a size argument: 1 for 1M, 10 for 10M; lookups probe at most 1M.
uint64_t KeysOf(int64_t millions) { return static_cast<uint64_t>(millions) * 1000000; }
constexpr uint64_t kMaxProbes = 1000000;
// Also a factor in the item count: at 1M keys a scan row reports 5 x 1M items.
constexpr int kScans = 5;

// Keys are 1, 9, 17 and so on, eight apart, so 10M keys end at 79,999,993. They are distinct,
// which the count checks in RunU64 rely on.
std::vector<uint64_t> AscendingKeys(uint64_t n) {
  std::vector<uint64_t> k(n);
  for (uint64_t i = 0; i < n; ++i) k[i] = i * 8 + 1;
  return k;
}
// The same key set as AscendingKeys in another order. The fixed seed gives every side the same
// sequence.
std::vector<uint64_t> RandomKeys(uint64_t n) {
  std::vector<uint64_t> k = AscendingKeys(n);
  std::shuffle(k.begin(), k.end(), std::mt19937_64(42));
  return k;
}
// Texts of 12 to 20 bytes with a two-byte character, in random order: the
// numbers are i times a unit modulo a prime, so they are distinct.
std::vector<std::string> RandomTexts(uint64_t n) {
  // Multiplying by a unit modulo a prime gives distinct residues only while i stays below the
  // prime, so the prime must be at least n. With 1000003, i = 1, 2, 3 give 427799, 855598 and
  // 283394. The product is computed in 64 bits and at 10M stays near 2.7e16, far from overflow.
  const unsigned long long prime = n <= 1000003u ? 1000003u : 10000019u;
  std::vector<std::string> t;
  t.reserve(n);
  char buf[32];
  for (uint64_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "k\xC3\xA9y-%llu", static_cast<unsigned long long>(i * 2654435761u % prime));
    t.push_back(buf);
  }
  // unique drops only neighbouring duplicates, hence the sort before it, and the shuffle
  // afterwards undoes the sorted order. RunText takes its key count from what is left, not from n.
  std::sort(t.begin(), t.end());
  t.erase(std::unique(t.begin(), t.end()), t.end());
  std::shuffle(t.begin(), t.end(), std::mt19937_64(43));
  return t;
}

// Bytes in use in the C heap. The map sides subtract a reading taken before they were built, so
// the shared key tables do not count towards them.
size_t HeapInUse() { return mallinfo2().uordblks; }

// The engine's side: a file storage in a scratch folder behind a cache whose
// pool holds everything (warm), records in memory.
class Engine {
 public:
  Engine() : eraser_(EraserConfig()), mngr_(&eraser_) {
    // mkdtemp overwrites the six X in place, so this has to be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/kuvbtree.XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Widening byte by byte is enough because the scratch path is plain ASCII.
    std::wstring wpath(dir_.begin(), dir_.end());
    wpath += L"/bench.db";
    storage_ = std::make_unique<FileStorage>(StorageConfig(), String(wpath.c_str()), true, false, 0);
    storage_->Init();
    storage_->SetExternalHolesManager(&holes_);
    CacheConfig cfg;
    cfg.SetPoolPersistentMinSize(1);
    cfg.SetPoolPersistentMaxSize(8192);
    // The cache holds raw pointers to the storage, which must therefore outlive it. The cast comes
    // before the shift because 8 << 30 does not fit in an int.
    cache_ = std::make_unique<Cache>(storage_.get(), storage_.get(), cfg, uint64_t{8} << 30);
    pool_.reset(cache_->CreatePersistentPool());
  }
  // Teardown runs from user to used: the pool came from the cache, and the cache works on the
  // storage. The file is unlinked only after the storage is gone, and rmdir needs the folder
  // empty.
  ~Engine() {
    pool_.reset();
    cache_.reset();
    storage_.reset();
    unlink((dir_ + "/bench.db").c_str());
    rmdir(dir_.c_str());
  }
  // Both accessors lend raw pointers that are good only as long as the Engine lives; the tree
  // classes keep to this by declaring engine_ before tree_.
  Pool* pool() { return pool_.get(); }
  StructureMngr* mngr() { return &mngr_; }

 private:
  std::string dir_;
  // Must stay declared before mngr_, whose constructor receives its address.
  SegmentEraserTemporary eraser_;
  StructureMngrTemp mngr_;
  StorageMngrTemporary holes_;
  std::unique_ptr<FileStorage> storage_;
  std::unique_ptr<Cache> cache_;
  std::unique_ptr<PoolPersistent> pool_;
};

using U64Tree = BPlusTree<unsigned long long, unsigned long long, Compare<unsigned long long>>;
using TextTree = BPlusTreeUTF8<unsigned long long>;

// ---- one interface over the three sides ---------------------------------------

class U64Side {
 public:
  virtual ~U64Side() = default;
  // Begin and Commit do nothing by default, since only LMDB needs a transaction around a batch.
  virtual void Begin() {}
  virtual void Commit() {}
  virtual void Insert(uint64_t k, uint64_t v) = 0;
  // v is written only on a hit; a miss returns false and leaves it as it was.
  virtual bool Find(uint64_t k, uint64_t& v) = 0;
  // Returns the number of entries visited, which the run compares with the number loaded.
  virtual uint64_t Scan() = 0;
  virtual void Remove(uint64_t k) = 0;
  // heapBefore is the heap reading from before the side was built. Only the map uses it; the trees
  // and LMDB know their own size.
  virtual double BytesPerKey(size_t heapBefore) = 0;
};

class TreeU64 : public U64Side {
 public:
  TreeU64() : tree_(engine_.pool(), engine_.mngr(), kNoSid) {}
  void Insert(uint64_t k, uint64_t v) override {
    unsigned long long value = v;
    tree_.Insert(k, &value);
  }
  bool Find(uint64_t k, uint64_t& v) override {
    Extent* e = nullptr;
    // A hit points into a page that stays pinned through e, so the value is loaded first and the
    // page unpinned after. A miss returns without an unpin.
    uint8_t* p = tree_.Lookup(k, false, e);
    if (p == nullptr) return false;
    v = U64Tree::LoadValue(p);
    tree_.UnpinPage(e);
    return true;
  }
  uint64_t Scan() override {
    uint64_t n = 0, sum = 0;
    for (U64Tree::Iterator it(&tree_); it.HasCurrent(); it.Scan()) sum += it.Current(), ++n;
    // Makes the sum count as used, so the compiler cannot drop the reads of the loop.
    benchmark::DoNotOptimize(sum);
    return n;
  }
  void Remove(uint64_t k) override { tree_.RemoveKey(k); }
  double BytesPerKey(size_t) override { return double(tree_.Allocated()) / double(tree_.Count()); }

 private:
  // Declared before tree_ so that the pool and manager exist when the tree is built and are still
  // there when it is destroyed.
  Engine engine_;
  U64Tree tree_;
};

class MapU64 : public U64Side {
 public:
  void Insert(uint64_t k, uint64_t v) override { map_.emplace(k, v); }
  bool Find(uint64_t k, uint64_t& v) override {
    auto it = map_.find(k);
    if (it == map_.end()) return false;
    v = it->second;
    return true;
  }
  uint64_t Scan() override {
    uint64_t n = 0, sum = 0;
    for (const auto& kv : map_) sum += kv.first, ++n;
    benchmark::DoNotOptimize(sum);
    return n;
  }
  void Remove(uint64_t k) override { map_.erase(k); }
  // Divides the heap growth by the entries, so the map's node overhead is included. The map must
  // not be empty.
  double BytesPerKey(size_t before) override { return double(HeapInUse() - before) / double(map_.size()); }

 private:
  std::map<uint64_t, uint64_t> map_;
};

#ifdef KUV_WITH_LMDB
// Wraps one environment with one database and a single current transaction in txn_. Put, Get, Del
// and Scan work inside that transaction, so they are valid only between Begin and Commit.
class Lmdb {
 public:
  explicit Lmdb(bool integerKeys) {
    char tmpl[] = "/tmp/kuvlmdb.XXXXXX";
    dir_ = mkdtemp(tmpl);
    mdb_env_create(&env_);
    // The map size is the upper limit of the database: once 4 GiB are used, further puts fail.
    mdb_env_set_mapsize(env_, size_t{4} << 30);
    mdb_env_open(env_, dir_.c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0644);
    MDB_txn* txn;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    // A null name selects the main database. MDB_INTEGERKEY compares keys as native integers;
    // bytewise on a little-endian machine 257 (01 01) would sort before 9 (09 00). The handle
    // becomes usable by later transactions through the commit below.
    mdb_dbi_open(txn, nullptr, integerKeys ? MDB_INTEGERKEY : 0, &dbi_);
    mdb_txn_commit(txn);
  }
  // An open transaction has to end before the environment closes. Commit clears txn_, so a
  // finished one is not aborted here.
  ~Lmdb() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
    mdb_env_close(env_);
    unlink((dir_ + "/data.mdb").c_str());
    unlink((dir_ + "/lock.mdb").c_str());
    rmdir(dir_.c_str());
  }
  void Begin(bool readOnly = false) { mdb_txn_begin(env_, nullptr, readOnly ? MDB_RDONLY : 0, &txn_); }
  // mdb_txn_commit frees the handle, so the pointer is cleared to keep the destructor off it.
  void Commit() {
    mdb_txn_commit(txn_);
    txn_ = nullptr;
  }
  void Put(MDB_val k, MDB_val v) { mdb_put(txn_, dbi_, &k, &v, 0); }
  // v points into LMDB's own memory and is valid only until the next write or the end of the
  // transaction, so the callers copy the value at once.
  bool Get(MDB_val k, MDB_val& v) { return mdb_get(txn_, dbi_, &k, &v) == 0; }
  void Del(MDB_val k) { mdb_del(txn_, dbi_, &k, nullptr); }
  uint64_t Scan() {
    MDB_cursor* c;
    mdb_cursor_open(txn_, dbi_, &c);
    MDB_val k, v;
    uint64_t n = 0, sum = 0;
    // On an empty database MDB_FIRST already returns an error code, so the loop does not run and
    // the count is 0.
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      sum += k.mv_size, ++n;
    }
    mdb_cursor_close(c);
    benchmark::DoNotOptimize(sum);
    return n;
  }
  // Page numbers start at 0, hence the + 1. The figure covers all pages up to the last one used,
  // not only those holding keys.
  double BytesPerKey() {
    MDB_envinfo info;
    MDB_stat st;
    mdb_env_info(env_, &info);
    mdb_env_stat(env_, &st);
    return double(info.me_last_pgno + 1) * st.ms_psize / double(Count());
  }
  // Opens a read transaction of its own, so it is to be called after Commit: LMDB allows a thread
  // one transaction at a time. Aborting is the plain way to end a read.
  uint64_t Count() {
    MDB_txn* t;
    mdb_txn_begin(env_, nullptr, MDB_RDONLY, &t);
    MDB_stat st;
    mdb_stat(t, dbi_, &st);
    mdb_txn_abort(t);
    return st.ms_entries;
  }

 private:
  std::string dir_;
  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  MDB_dbi dbi_ = 0;
};

class LmdbU64 : public U64Side {
 public:
  LmdbU64() : db_(true) {}
  void Begin() override { db_.Begin(); }
  void Commit() override { db_.Commit(); }
  void Insert(uint64_t k, uint64_t v) override { db_.Put(Val(&k), Val(&v)); }
  bool Find(uint64_t k, uint64_t& v) override {
    MDB_val out;
    if (!db_.Get(Val(&k), out)) return false;
    // Copied with memcpy because LMDB does not promise that the data is aligned for a uint64_t.
    std::memcpy(&v, out.mv_data, sizeof v);
    return true;
  }
  uint64_t Scan() override { return db_.Scan(); }
  void Remove(uint64_t k) override { db_.Del(Val(&k)); }
  double BytesPerKey(size_t) override { return db_.BytesPerKey(); }

 private:
  // Refers to the caller's variable without copying; the parameters it is used on live until the
  // LMDB call returns.
  static MDB_val Val(uint64_t* p) { return MDB_val{sizeof *p, p}; }
  Lmdb db_;
};
#endif

// ---- the same for texts ------------------------------------------------------

class TextSide {
 public:
  virtual ~TextSide() = default;
  virtual void Begin() {}
  virtual void Commit() {}
  // stored: the text in the engine's stored form; plain: its UTF-8 bytes.
  virtual void Insert(const unsigned char* stored, const std::string& plain, uint64_t v) = 0;
  // Each side gets both forms and takes the one it needs, so that no conversion happens inside the
  // timed lookups.
  virtual bool Find(const unsigned char* stored, const std::string& plain, uint64_t& v) = 0;
  virtual uint64_t Scan() = 0;
  virtual void Remove(const unsigned char* stored, const std::string& plain) = 0;
  virtual double BytesPerKey(size_t heapBefore) = 0;
};

class TreeText : public TextSide {
 public:
  TreeText() : tree_(engine_.pool(), engine_.mngr(), kNoSid) {}
  void Insert(const unsigned char* stored, const std::string&, uint64_t v) override {
    unsigned long long value = v;
    tree_.Append(stored, nullptr, &value);
  }
  bool Find(const unsigned char* stored, const std::string&, uint64_t& v) override {
    Extent* e = nullptr;
    // The pointer is covered by the pin in e: load the value, then unpin, as in TreeU64::Find.
    uint8_t* p = tree_.GetDataByText(stored, false, e);
    if (p == nullptr) return false;
    v = TextTree::LoadValue(p);
    tree_.UnpinPage(e);
    return true;
  }
  uint64_t Scan() override {
    uint64_t n = 0, sum = 0;
    TextTree::Iterator it(&tree_);
    while (const unsigned char* t = it.Next()) sum += t[0], ++n;
    benchmark::DoNotOptimize(sum);
    return n;
  }
  void Remove(const unsigned char* stored, const std::string&) override { tree_.RemoveText(stored); }
  double BytesPerKey(size_t) override { return double(tree_.Allocated()) / double(tree_.Count()); }

 private:
  Engine engine_;
  TextTree tree_;
};

class MapText : public TextSide {
 public:
  void Insert(const unsigned char*, const std::string& plain, uint64_t v) override { map_.emplace(plain, v); }
  bool Find(const unsigned char*, const std::string& plain, uint64_t& v) override {
    auto it = map_.find(plain);
    if (it == map_.end()) return false;
    v = it->second;
    return true;
  }
  uint64_t Scan() override {
    uint64_t n = 0, sum = 0;
    for (const auto& kv : map_) sum += kv.first.size(), ++n;
    benchmark::DoNotOptimize(sum);
    return n;
  }
  void Remove(const unsigned char*, const std::string& plain) override { map_.erase(plain); }
  double BytesPerKey(size_t before) override { return double(HeapInUse() - before) / double(map_.size()); }

 private:
  std::map<std::string, uint64_t> map_;
};

#ifdef KUV_WITH_LMDB
class LmdbText : public TextSide {
 public:
  // Without the integer flag LMDB compares keys bytewise, the same order RunText sorts by for the
  // ascending load.
  LmdbText() : db_(false) {}
  void Begin() override { db_.Begin(); }
  void Commit() override { db_.Commit(); }
  void Insert(const unsigned char*, const std::string& plain, uint64_t v) override {
    db_.Put(Key(plain), MDB_val{sizeof v, &v});
  }
  bool Find(const unsigned char*, const std::string& plain, uint64_t& v) override {
    MDB_val out;
    if (!db_.Get(Key(plain), out)) return false;
    std::memcpy(&v, out.mv_data, sizeof v);
    return true;
  }
  uint64_t Scan() override { return db_.Scan(); }
  void Remove(const unsigned char*, const std::string& plain) override { db_.Del(Key(plain)); }
  double BytesPerKey(size_t) override { return db_.BytesPerKey(); }

 private:
  // MDB_val has no const pointer, hence the cast; LMDB does not write to the key in these calls.
  // The length excludes the terminating zero.
  static MDB_val Key(const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
  Lmdb db_;
};
#endif

// ---- the passes --------------------------------------------------------------

enum Pass { kInsertAscending, kInsertRandom, kLookup, kScan, kDelete };

struct U64Keys {
  explicit U64Keys(uint64_t n) : ascending(AscendingKeys(n)), random(RandomKeys(n)) {}
  std::vector<uint64_t> ascending, random;
};
// Function statics are built on first use, so the 10M set (two vectors of 80 MB) costs nothing
// until a 10M row runs. Any argument other than 1 selects it.
const U64Keys& U64KeysOf(int64_t millions) {
  static const U64Keys one(KeysOf(1));
  if (millions == 1) return one;
  static const U64Keys ten(KeysOf(10));
  return ten;
}

// One iteration builds a fresh side, loads it, runs the pass and destroys the side. For the insert
// passes the load itself is timed; for the others the clock starts after an untimed random load.
// Setup, checks and teardown stay outside the clock.
template <class Side>
void RunU64(benchmark::State& state) {
  const Pass pass = static_cast<Pass>(state.range(1));
  const U64Keys& keys = U64KeysOf(state.range(0));
  const uint64_t kKeys = keys.ascending.size();
  const std::vector<uint64_t>& load = pass == kInsertAscending ? keys.ascending : keys.random;
  for (auto _ : state) {
    state.PauseTiming();
    // Has to be read before the side is built, or the map's own memory would be missing from the
    // difference.
    size_t heap = HeapInUse();
    auto side = std::make_unique<Side>();
    bool timedLoad = pass == kInsertAscending || pass == kInsertRandom;
    if (timedLoad) state.ResumeTiming();
    side->Begin();
    for (uint64_t k : load) side->Insert(k, k ^ 0x55);
    // The commit falls inside the clock on a timed load, so its cost belongs to the inserts.
    side->Commit();
    if (timedLoad) {
      state.PauseTiming();
      state.counters["bytes_per_key"] = side->BytesPerKey(heap);
    } else {
      std::vector<uint64_t> probe = keys.random;
      // A second shuffle with another seed, so that probes do not follow the order in which the
      // keys were inserted.
      std::shuffle(probe.begin(), probe.end(), std::mt19937_64(7));
      uint64_t want = kKeys;
      // Sets want and cuts the probes in one go: at 10M both drop to 1,000,000, at 1M nothing
      // changes. Only lookups are cut; a scan must still find all keys.
      if (pass == kLookup && probe.size() > kMaxProbes) probe.resize(want = kMaxProbes);
      side->Begin();
      state.ResumeTiming();
      uint64_t found = 0, v = 0;
      if (pass == kLookup) {
        // Find's bool adds 1 for a hit, so found equals want only if every probe was present.
        for (uint64_t k : probe) found += side->Find(k, v);
      } else if (pass == kScan) {
        // A scan is short: several, so that one row is not one sample.
        for (int r = 0; r < kScans; ++r) found = side->Scan();
      } else {
        for (uint64_t k : probe) side->Remove(k);
        // Remove reports nothing, so found is set to the expected number and the check below says
        // nothing about deletes.
        found = kKeys;
      }
      side->Commit();
      state.PauseTiming();
      if (found != want) state.SkipWithError("wrong number of keys");
      if (pass == kLookup) state.SetItemsProcessed(static_cast<int64_t>(want));
    }
    // Destroyed while the clock is paused: freeing the tree or removing the scratch files is not
    // part of the row.
    side.reset();
    state.ResumeTiming();
  }
  if (pass != kLookup) {
    // Items are keys handled: a scan row at 1M counts 5,000,000, an insert or delete row
    // 1,000,000. Lookups set their own number above because their probes are capped.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeys * (pass == kScan ? kScans : 1)));
  }
}

// The texts in both forms, made once, packed: 10M of them in separate
// strings would take more memory than the trees.
class Texts {
 public:
  explicit Texts(uint64_t n) {
    std::vector<std::string> t = RandomTexts(n);
    for (const std::string& s : t) {
      // The stored form is some count bytes followed by the UTF-8 bytes. The difference in size
      // gives the length of that prefix, which PlainBytes skips to reach the same text without a
      // second copy.
      UTF8 u(s.c_str());
      start_.push_back(bytes_.size());
      prefix_.push_back(static_cast<uint8_t>(u.Size() - s.size()));  // count prefix bytes
      bytes_.append(reinterpret_cast<const char*>(u.GetData()), static_cast<size_t>(u.Size()));
      bytes_.push_back('\0');
    }
  }
  size_t size() const { return start_.size(); }
  const unsigned char* Stored(size_t i) const {
    return reinterpret_cast<const unsigned char*>(bytes_.data() + start_[i]);
  }
  // The UTF-8 bytes, zero-terminated.
  const char* PlainBytes(size_t i) const { return bytes_.data() + start_[i] + prefix_[i]; }
  std::string Plain(size_t i) const { return std::string(PlainBytes(i)); }

 private:
  std::string bytes_;
  // Offsets and not pointers, because bytes_ moves as it grows during construction.
  std::vector<size_t> start_;
  std::vector<uint8_t> prefix_;
};
const Texts& TextsOf(int64_t millions) {
  static const Texts one(KeysOf(1));
  if (millions == 1) return one;
  static const Texts ten(KeysOf(10));
  return ten;
}

template <class Side>
void RunText(benchmark::State& state) {
  const Pass pass = static_cast<Pass>(state.range(1));
  const Texts& texts = TextsOf(state.range(0));
  const size_t n = texts.size();
  // Sorting indices leaves the packed texts in place. The identity order is already random, since
  // RandomTexts shuffles its result.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  if (pass == kInsertAscending) {
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return std::strcmp(texts.PlainBytes(a), texts.PlainBytes(b)) < 0; });
  }
  for (auto _ : state) {
    state.PauseTiming();
    size_t heap = HeapInUse();
    auto side = std::make_unique<Side>();
    bool timedLoad = pass == kInsertAscending || pass == kInsertRandom;
    if (timedLoad) state.ResumeTiming();
    side->Begin();
    // The value is the index of the text. Plain builds a string for each insert, on every side
    // alike, the tree included, which ignores it.
    for (size_t i : order) side->Insert(texts.Stored(i), texts.Plain(i), i);
    side->Commit();
    if (timedLoad) {
      state.PauseTiming();
      state.counters["bytes_per_key"] = side->BytesPerKey(heap);
    } else {
      std::vector<size_t> probe = order;
      std::shuffle(probe.begin(), probe.end(), std::mt19937_64(7));
      size_t want = n;
      if (pass == kLookup && probe.size() > kMaxProbes) probe.resize(want = kMaxProbes);
      // Both forms of the probes made before the clock runs, each read in
      // order: neither side pays a miss to find its probe.
      std::vector<std::string> plain;
      std::vector<std::unique_ptr<UTF8>> stored;
      plain.reserve(probe.size());
      stored.reserve(probe.size());
      for (size_t i : probe) {
        plain.push_back(texts.Plain(i));
        // Converted from the plain copy, so slot k of both vectors holds the same text; the loops
        // below depend on that pairing.
        stored.emplace_back(new UTF8(plain.back().c_str()));
      }
      side->Begin();
      state.ResumeTiming();
      uint64_t found = 0, v = 0;
      if (pass == kLookup) {
        for (size_t k = 0; k < probe.size(); ++k) found += side->Find(stored[k]->GetData(), plain[k], v);
      } else if (pass == kScan) {
        // A scan is short: several, so that one row is not one sample.
        for (int r = 0; r < kScans; ++r) found = side->Scan();
      } else {
        for (size_t k = 0; k < probe.size(); ++k) side->Remove(stored[k]->GetData(), plain[k]);
        found = n;
      }
      side->Commit();
      state.PauseTiming();
      if (found != want) state.SkipWithError("wrong number of keys");
      if (pass == kLookup) state.SetItemsProcessed(static_cast<int64_t>(want));
    }
    side.reset();
    state.ResumeTiming();
  }
  if (pass != kLookup) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n * (pass == kScan ? kScans : 1)));
  }
}

// Each pass of a size for every side in turn: the rows to compare run side
// by side under the same load.
using Body = void (*)(benchmark::State&);
// The argument order is a contract with the bodies, which read the size from range(0) and the pass
// from range(1). One iteration is fixed because each one loads a whole side again.
void Row(const char* name, Body body, int64_t millions, int64_t pass) {
  benchmark::RegisterBenchmark(name, body)
      ->Args({millions, pass})
      ->ArgNames({"M", "pass"})
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

// The value is unused; its initialiser runs at program start and registers the rows. Rows run in
// the order of registration, so the sides of one pass are neighbours.
const bool kRegistered = [] {
  for (int64_t m : {1, 10}) {
    // Counts through the enum, so Pass must stay contiguous with kInsertAscending first and
    // kDelete last.
    for (int64_t pass = kInsertAscending; pass <= kDelete; ++pass) {
      if (m != 1 && pass != kLookup && pass != kScan) continue;
      Row("RunU64<TreeU64>", RunU64<TreeU64>, m, pass);
#ifdef KUV_WITH_LMDB
      Row("RunU64<LmdbU64>", RunU64<LmdbU64>, m, pass);
#endif
      // The map takes part at 1M only. With LMDB built in, the integer keys give 15 rows at 1M and
      // 4 at 10M.
      if (m == 1) Row("RunU64<MapU64>", RunU64<MapU64>, m, pass);
    }
    for (int64_t pass = kInsertAscending; pass <= kDelete; ++pass) {
      if (m != 1 && pass != kLookup && pass != kScan) continue;
      Row("RunText<TreeText>", RunText<TreeText>, m, pass);
#ifdef KUV_WITH_LMDB
      Row("RunText<LmdbText>", RunText<LmdbText>, m, pass);
#endif
      if (m == 1) Row("RunText<MapText>", RunText<MapText>, m, pass);
    }
  }
  return true;
}();

}  // namespace
}  // namespace kuvcore
