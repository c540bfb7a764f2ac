// MapLink: creation and reopening, binding streams, removal of texts.
#include "core/structures/map_link.h"

#include <new>

#include "core/base/error.h"
#include "core/base/record.h"
#include "core/base/value.h"
#include "core/storage/structure_parts.h"
#include "core/structures/part_helpers.h"

namespace kuvcore {

// Keeps one text per oid for a link of type text and passes texts in and out as streams bound to
// cursors of its store. Set binds the caller's stream for writing or removes the text of a null
// value; Get binds a new stream for reading. Both register the stream in streams_, which the
// destructor unbinds before the store goes. For other data types store_ stays null and the link
// reads as empty.
const char* const MapLink::LOGGER_NAME = "MapLink";

MapLink::MapLink(Pool* pool, DataType type, StructureMngr* mngr, uint64_t sid)
    : RemovableStructure(mngr, sid), pool_(pool), type_(type) {
  if (type_ == kTextType) {
    header_ = parts::OpenStructure(pool_, mngr_, kHeaderBytes, sid_, lock_, LOGGER_NAME,
                                   parts::Part(store_, kOffStore, "text link pool"));
  } else {
    // Only text keeps a pool; the header says there is none.
    header_ = parts::OpenStructure(pool_, mngr_, kHeaderBytes, sid_, lock_, LOGGER_NAME,
                                   parts::Fill([](uint8_t* h) { rec::StoreU64(h, kOffStore, kNoSid); }));
  }
  if (header_ == nullptr) SetFailed();
}

MapLink::~MapLink() {
  // Bound streams hold cursors into the store, so they are cut loose before it is deleted.
  TextStream::UnbindAll(streams_);
  // The removed mark has to reach the store while it still exists.
  if (store_ != nullptr && IsRemoved()) store_->SetRemoved();
  delete store_;
  if (lock_ != nullptr) mngr_->Unlock(lock_);
}

bool MapLink::Set(Value& value, uint64_t oid, TextStreamManager* session) {
  if (store_ == nullptr) {
    value.SetNull();
    return false;
  }
  if (value.IsNull()) return store_->Remove(oid);
  TextStream* stream = value.GetTextStream();
  if (stream == nullptr) return Error::Fail(Error::kNullPointer);
  stream->Close();
  TextStream::Cursor* cursor = new (std::nothrow) TextStream::Cursor();
  if (cursor == nullptr) return Error::Fail(Error::kOutOfMemory);
  // A read stream given here appends, as an append stream does.
  Store::Cursor::Mode mode = stream->GetMode() == Stream::kRewrite ? Store::Cursor::kRewrite
                                                                   : Store::Cursor::kAppend;
  // Only prepares the write: the text itself goes through the stream after Set has returned.
  if (!store_->InitializeCursor(oid, *cursor, mode)) {
    // Deleting the cursor may change errno, so the code is carried across it.
    int code = errno;
    delete cursor;
    errno = code;
    return false;
  }
  stream->Bind(&streams_, session, cursor);
  return true;
}

bool MapLink::Get(Value& value, uint64_t oid, TextStreamManager* session) {
  if (store_ == nullptr) {
    value.SetNull();
    return false;
  }
  // An oid without a text is a success with a null value; false means a failure or a link without
  // texts.
  if (!store_->Exists(oid)) {
    value.SetNull();
    return true;
  }
  TextStream* stream = new (std::nothrow) TextStream(Stream::kRead);
  TextStream::Cursor* cursor = new (std::nothrow) TextStream::Cursor();
  // Both allocations are tested together, as deleting a null pointer on the shared failure path is
  // harmless.
  bool ok = stream != nullptr && cursor != nullptr;
  if (!ok) Error::Set(Error::kOutOfMemory);
  if (ok) ok = store_->InitializeCursor(oid, *cursor, Store::Cursor::kRead);
  if (!ok) {
    int code = errno;
    delete cursor;
    delete stream;
    value.SetNull();
    errno = code;
    return false;
  }
  stream->Bind(&streams_, session, cursor);
  value.SetTextStream(stream);
  return true;
}

uint64_t MapLink::Count() const { return store_ == nullptr ? 0 : store_->Count(); }

uint64_t MapLink::Bytes() const { return store_ == nullptr ? 0 : store_->Bytes(); }

uint64_t MapLink::Allocated() const { return store_ == nullptr ? 0 : store_->Allocated(); }

void MapLink::GetStructures(Structures& stats) const {
  if (store_ != nullptr) store_->GetStructures(stats);
}

}  // namespace kuvcore
