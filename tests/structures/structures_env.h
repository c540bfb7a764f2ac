// Test environment of the edge and oid structures: an in-memory database
// (a cache whose pool holds few frames, records in memory) that can drop
// its pool so that everything is read back, and backup documents written
// and read as gzip text, with an owner listener that hands one member to
// the structure under test as the schema does.
#ifndef KUVCORE_TESTS_STRUCTURES_STRUCTURES_ENV_H_
#define KUVCORE_TESTS_STRUCTURES_STRUCTURES_ENV_H_

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "common/gzip_file.h"
#include "common/test_util.h"
#include "core/base/serialize/serialize_in_json.h"
#include "core/base/serialize/serialize_out_json.h"
#include "core/base/value.h"
#include "core/storage/structure_mngr.h"
#include "storage/storage_env.h"

namespace kuvtest {

using kuvcore::SerializeIn;
using kuvcore::SerializeInJSON;
using kuvcore::SerializeOut;
using kuvcore::SerializeOutJSON;

inline std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Pool and records of one database, in memory.
struct MemDb {
  explicit MemDb(uint32_t frames = 2) : env(frames), mngr(65516) {}
  kuvcore::Pool* pool() { return env.pool.get(); }
  PoolEnv env;
  MemMngr mngr;
};

// The text without blanks and line ends.
inline std::string Squeeze(const std::string& text) {
  std::string s;
  for (char c : text) {
    if (c != ' ' && c != '\n') s += c;
  }
  return s;
}

// A document holding one object (or array) named name, written by write;
// its squeezed text, or "<failed>" when the writer went bad.
inline std::string WriteMember(const std::string& path, const wchar_t* name, bool array,
                               const std::function<void(SerializeOut*)>& write) {
  bool ok;
  {
    SerializeOutJSON out(Wide(path).c_str());
    if (!out.IsOk()) return "<failed>";
    if (!array) out.BeginObject(name);
    write(&out);
    if (!array) out.EndObject(false);
    ok = out.Finish();
  }
  return ok ? Squeeze(ReadGzip(path)) : "<failed>";
}

// Hands the document's member (object or array) to start, the structure's
// restore; every other event fails the reading.
class MemberOwner : public SerializeIn::Listener {
 public:
  explicit MemberOwner(std::function<bool(SerializeIn*)> start) : start_(std::move(start)) {}
  bool OnSerializeBeginObject(Data* data, const wchar_t*) override { return start_(data->GetIn()); }
  bool OnSerializeBeginArray(Data* data, const wchar_t*) override { return start_(data->GetIn()); }
  bool OnSerializeEndObject(Data*) override { return false; }
  bool OnSerializeAttribute(Data*, const wchar_t*, kuvcore::Value*) override { return false; }
  bool OnSerializeEndArray(Data*) override { return false; }
  bool OnSerializeElement(Data*, kuvcore::Value&, const unsigned char*, unsigned) override { return false; }

 private:
  std::function<bool(SerializeIn*)> start_;
};

// Reads the document at path through start, with pool and mngr as the
// reader's temporary storage; whether the reader finished sound, with only
// the owner left on its stack.
inline bool ReadMember(const std::string& path, const std::function<bool(SerializeIn*)>& start,
                       kuvcore::Pool* pool = nullptr, kuvcore::StructureMngr* mngr = nullptr) {
  MemberOwner owner(start);
  SerializeInJSON in(Wide(path).c_str(), pool, mngr);
  if (!in.IsOk()) return false;
  in.Push(&owner, new SerializeIn::Listener::Data(&in));
  in.Run();
  if (in.IsOk()) {
    EXPECT_EQ(1u, in.Depth());
  }
  return in.IsOk();
}

inline bool ReadText(const std::string& path, const std::string& text,
                     const std::function<bool(SerializeIn*)>& start, kuvcore::Pool* pool = nullptr,
                     kuvcore::StructureMngr* mngr = nullptr) {
  WriteGzip(path, text);
  return ReadMember(path, start, pool, mngr);
}

// A manager that answers as one opening a file of format 9 being upgraded,
// and otherwise is the manager it wraps.
class UpgradingMngr : public kuvcore::StructureMngr {
 public:
  explicit UpgradingMngr(kuvcore::StructureMngr* inner) : inner_(inner) {}
  uint64_t Alloc(uint32_t size) override { return inner_->Alloc(size); }
  void* Resize(uint64_t& sid, kuvcore::Extent*& h, uint32_t size) override { return inner_->Resize(sid, h, size); }
  void* Lock(uint64_t sid, kuvcore::Extent*& h) override { return inner_->Lock(sid, h); }
  void MarkDirty(kuvcore::Extent* h) override { inner_->MarkDirty(h); }
  void Unlock(kuvcore::Extent*& h) override { inner_->Unlock(h); }
  void Release(uint64_t sid) override { inner_->Release(sid); }
  bool IsTemp() const override { return inner_->IsTemp(); }
  uint32_t MaxSize() const override { return inner_->MaxSize(); }
  void ReleaseSegment(uint64_t sid, kuvcore::BasicSegment* s, bool removed) override {
    inner_->ReleaseSegment(sid, s, removed);
  }
  bool IsEmpty() const override { return inner_->IsEmpty(); }
  bool IsUpgrading(uint32_t& version) const override {
    version = 9;
    return true;
  }
  uint32_t GetRecordCapacity(uint64_t sid) override { return inner_->GetRecordCapacity(sid); }

 private:
  kuvcore::StructureMngr* inner_;
};

}  // namespace kuvtest

#endif  // KUVCORE_TESTS_STRUCTURES_STRUCTURES_ENV_H_
