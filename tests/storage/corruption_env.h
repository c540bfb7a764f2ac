// Helpers of the corruption tests: a seeded corrupter of database images
// that aims at the words a reader follows (extent headers, the header
// record and area, records and directories in heap extents, any nonzero
// word) as well as at random bytes, a tally of operations that failed,
// each of which must leave a code, and the fixture that opens each damaged
// image (the seeded runs' counts, watchdog and counting log are
// common/case_runs.h).
#ifndef KUVCORE_TESTS_STORAGE_CORRUPTION_ENV_H_
#define KUVCORE_TESTS_STORAGE_CORRUPTION_ENV_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/case_runs.h"
#include "common/test_util.h"
#include "core/base/log.h"
#include "core/base/record.h"
#include "core/storage/extent.h"
#include "storage/db_env.h"

namespace kuvtest {

// Seeded damage to a database image. Each case applies one to three
// mutations; Describe tells what the last Apply did, for the failure text.
// Given a list of extents, the damage stays inside them (the others must
// then read back unchanged).
class Corrupter {
 public:
  explicit Corrupter(const std::vector<uint8_t>& image, const std::vector<uint32_t>* only = nullptr)
      : image_(image) {
    extents_ = static_cast<uint32_t>(image.size() / kuvcore::kExtentBytes);
    if (only != nullptr) {
      pick_ = *only;
    } else {
      for (uint32_t e = 0; e < extents_; ++e) pick_.push_back(e);
    }
    restricted_ = only != nullptr;
    for (uint32_t e : pick_) {
      size_t start = size_t{e} * kuvcore::kExtentBytes;
      uint32_t kind = kuvcore::rec::LoadU32(image.data(), start);
      for (size_t off = start + kuvcore::kExtentHeaderBytes; off < start + kuvcore::kExtentBytes; off += 4) {
        if (kuvcore::rec::LoadU32(image.data(), off) == 0) continue;
        words_.push_back(off);
        // The header record and area, and the heaps holding records and
        // directories, are where most of the file's addressing lives.
        if (restricted_ || e == 0 || kind == kuvcore::kKindBuddyHeap) meta_.push_back(off);
      }
    }
  }

  uint32_t Extents() const { return extents_; }
  const std::string& Describe() const { return what_; }

  std::vector<uint8_t> Apply(uint32_t seed) {
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + 1);
    std::vector<uint8_t> out = image_;
    what_.clear();
    int n = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < n; ++i) Mutate(rng, out);
    return out;
  }

 private:
  uint64_t Extreme(std::mt19937_64& rng, uint64_t old) {
    const uint64_t n = extents_;
    const uint64_t values[] = {0,          1,           ~uint64_t{0},       0xFFFFFFFFu,
                               0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu,        uint64_t{1} << 32,
                               uint64_t{1} << 63,        n - 1, n, n + 1,    n * 16384,
                               old + 1,    old - 1,     old ^ 0x80000000u,  65520,
                               65536,      4368,        rng() % 16,         old << 8,
                               n * 15,     n * 15 + 1,  n * 255};  // page numbers past the end
    return values[rng() % (sizeof values / sizeof values[0])];
  }

  void Store(std::vector<uint8_t>& out, size_t off, uint64_t v, bool wide) {
    if (wide && off + 8 <= out.size() && (off + 8 - 1) / kuvcore::kExtentBytes == off / kuvcore::kExtentBytes) {
      kuvcore::rec::StoreU64(out.data(), off, v);
    } else {
      kuvcore::rec::StoreU32(out.data(), off, static_cast<uint32_t>(v));
    }
  }

  void Note(const char* kind, size_t off, uint64_t v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s@%zu(extent %zu+%zu)=%llx ", kind, off,
                  off / kuvcore::kExtentBytes, off % kuvcore::kExtentBytes,
                  static_cast<unsigned long long>(v));
    what_ += buf;
  }

  size_t AnyExtent(std::mt19937_64& rng) const { return pick_[rng() % pick_.size()]; }
  const std::vector<size_t>& Words(std::mt19937_64& rng) const {
    return rng() % 2 && !meta_.empty() ? meta_ : words_;
  }

  void Mutate(std::mt19937_64& rng, std::vector<uint8_t>& out) {
    uint32_t what = static_cast<uint32_t>(rng() % 8);
    if (what == 4 && restricted_) what = 2;
    switch (what) {
      case 0: {  // a flipped byte
        size_t off = AnyExtent(rng) * kuvcore::kExtentBytes + rng() % kuvcore::kExtentBytes;
        uint8_t x = static_cast<uint8_t>(1 + rng() % 255);
        out[off] ^= x;
        Note("flip", off, x);
        break;
      }
      case 1: {  // an extent header: kind, marker or time
        size_t off = AnyExtent(rng) * kuvcore::kExtentBytes + 4 * (rng() % 4);
        uint64_t v = rng() % 2 ? Extreme(rng, kuvcore::rec::LoadU32(out.data(), off))
                               : kuvcore::kKindFreed - rng() % 10;
        Store(out, off, v, false);
        Note("xhdr", off, v);
        break;
      }
      case 2:
      case 3: {  // a word that addresses something
        const std::vector<size_t>& from = Words(rng);
        if (from.empty()) break;
        size_t off = from[rng() % from.size()];
        bool wide = rng() % 2 == 0;
        uint64_t old = wide && off + 8 <= out.size() ? kuvcore::rec::LoadU64(out.data(), off)
                                                     : kuvcore::rec::LoadU32(out.data(), off);
        uint64_t v = Extreme(rng, old);
        Store(out, off, v, wide);
        Note(wide ? "w64" : "w32", off, v);
        break;
      }
      case 4: {  // the header record and the start of the header area
        size_t off = 16 + 4 * (rng() % ((568 + 256) / 4));
        bool wide = rng() % 2 == 0;
        uint64_t v = Extreme(rng, kuvcore::rec::LoadU32(out.data(), off));
        Store(out, off, v, wide);
        Note("head", off, v);
        break;
      }
      case 5: {  // a word from elsewhere: a plausible but wrong reference
        if (words_.empty()) break;
        size_t off = words_[rng() % words_.size()];
        size_t from = words_[rng() % words_.size()];
        uint32_t v = kuvcore::rec::LoadU32(image_.data(), from);
        kuvcore::rec::StoreU32(out.data(), off, v);
        Note("take", off, v);
        break;
      }
      case 6: {  // a small step off the stored value
        const std::vector<size_t>& from = Words(rng);
        if (from.empty()) break;
        size_t off = from[rng() % from.size()];
        uint32_t v = kuvcore::rec::LoadU32(out.data(), off) + static_cast<uint32_t>(rng() % 33) - 16;
        kuvcore::rec::StoreU32(out.data(), off, v);
        Note("step", off, v);
        break;
      }
      default: {  // one extent written over another
        if (extents_ < 3) break;
        size_t a = 1 + rng() % (extents_ - 1), b = AnyExtent(rng);
        if (b == 0) break;
        std::memcpy(out.data() + b * kuvcore::kExtentBytes, image_.data() + a * kuvcore::kExtentBytes,
                    kuvcore::kExtentBytes);
        Note("copy", b * kuvcore::kExtentBytes, a);
        break;
      }
    }
  }

  const std::vector<uint8_t>& image_;
  uint32_t extents_ = 0;
  bool restricted_ = false;
  std::vector<uint32_t> pick_;
  std::vector<size_t> words_;
  std::vector<size_t> meta_;
  std::string what_;
};

// Every operation that reports failure must leave its code in errno.
// Callers clear errno before the operation and hand its outcome here.
class Tally {
 public:
  // strict: the file is undamaged and nothing may fail.
  explicit Tally(const std::string* context, bool strict = false)
      : context_(context), strict_(strict) {}
  // ok false: a failure, which must carry a code.
  bool Op(bool ok, const char* what) {
    int code = errno;
    ++ops;
    if (!ok) {
      ++failures;
      EXPECT_NE(0, code) << what << " failed without a code; case " << *context_;
      EXPECT_FALSE(strict_) << what << " failed with code " << code << "; case " << *context_;
    }
    return ok;
  }
  // A walk that went on longer than the file could hold: a cycle.
  void Runaway(const char* what) {
    ADD_FAILURE() << what << " yields more than the file can hold; case " << *context_;
  }
  // The same for a fault known and tracked by a disabled reduced case:
  // counted and shown, not failed, until its fix lands.
  void KnownRunaway(const char* what) {
    ++known;
    std::printf("known fault: %s; case %s\n", what, context_->c_str());
  }
  uint64_t ops = 0;
  uint64_t failures = 0;
  uint64_t known = 0;

 private:
  const std::string* context_;
  bool strict_;
};

// The fixture of a corruption suite: the pristine database is built once
// per suite, and every case writes its damaged image to one file and opens
// it with a pool of kFrames frames, so that pages are evicted and read back.
template <uint32_t kFrames>
class CorruptionTest : public ::testing::Test {
 protected:
  // A new database at path, filled by populate.
  static void Build(const std::string& path, void (*populate)(TestDb&)) {
    TestDb db;
    ASSERT_TRUE(db.Open(path, true, kFrames, L"damage"));
    populate(db);
  }

  // The database of the image; null when it is refused (the refusal goes
  // to the tally, which checks its code).
  std::unique_ptr<TestDb> OpenImage(const std::vector<uint8_t>& bytes, Tally& t) {
    std::string path = CasePath();
    EXPECT_TRUE(WriteBytes(path, bytes));
    std::unique_ptr<TestDb> db(new TestDb);
    errno = 0;
    if (!t.Op(db->Open(path, false, kFrames), "open")) return nullptr;
    return db;
  }

  // The case's file as its last opening left it, opened once more (size in
  // fileBytes), unless that opening put its new extents far past the
  // image's end: a damaged extent count leaves a hole the size of the
  // count. Null when it was not opened.
  std::unique_ptr<TestDb> ReopenCase(size_t imageBytes, Tally& t, uint64_t& fileBytes) {
    struct stat st;
    if (stat(CasePath().c_str(), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) >= imageBytes + 64 * uint64_t{kuvcore::kExtentBytes}) {
      return nullptr;
    }
    fileBytes = static_cast<uint64_t>(st.st_size);
    return OpenImage(ReadBytes(CasePath()), t);
  }

  std::string CasePath() const { return dir_.File("case.kuv"); }

  // What a run of seeded cases saw.
  struct Run {
    uint64_t refused = 0;   // damaged files the opening refused
    uint64_t failures = 0;  // failed operations, each with its code
    uint64_t known = 0;     // known faults counted, not failed
  };

  // Damages image with the cases' seeds (CaseCount(cases) from
  // FirstCase()), each under a watchdog of the given seconds. Each image
  // that opens goes to exercise(db, tally, file bytes, seed, reopened) and
  // is closed; every reopenEvery-th case then has what its opening wrote
  // back opened and exercised once more (reopened true). Stops at the
  // first failing case unless KeepGoing(); prints a line of counts.
  template <class Exercise>
  Run RunSeeds(const std::vector<uint8_t>& image, unsigned seconds, uint32_t cases, uint32_t reopenEvery,
               Exercise exercise) {
    Corrupter corrupter(image);
    Watchdog dog(seconds);
    const uint32_t n = CaseCount(cases);
    const uint32_t first = FirstCase();
    Run run;
    for (uint32_t seed = first; seed < first + n; ++seed) {
      std::vector<uint8_t> bytes = corrupter.Apply(seed);
      std::string context = "seed " + std::to_string(seed) + ": " + corrupter.Describe();
      SCOPED_TRACE(context);
      dog.Arm(context);
      Tally t(&context);
      {
        std::unique_ptr<TestDb> db = OpenImage(bytes, t);
        if (db == nullptr) {
          ++run.refused;
        } else {
          exercise(*db, t, bytes.size(), seed, false);
          errno = 0;
          db->Close();
        }
      }
      uint64_t written = 0;
      if (seed % reopenEvery == 0) {
        std::unique_ptr<TestDb> db = ReopenCase(bytes.size(), t, written);
        if (db != nullptr) exercise(*db, t, written, seed, true);
      }
      dog.Disarm();
      run.failures += t.failures;
      run.known += t.known;
      if (::testing::Test::HasFailure() && !KeepGoing()) break;
    }
    std::printf("%u cases: %llu files refused, %llu failed operations, %llu SEVERE lines, %llu known faults\n", n,
                static_cast<unsigned long long>(run.refused), static_cast<unsigned long long>(run.failures),
                static_cast<unsigned long long>(log_.severe.load()), static_cast<unsigned long long>(run.known));
    return run;
  }

  TempDir dir_;
  CountingLog log_;
};

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_STORAGE_CORRUPTION_ENV_H_
