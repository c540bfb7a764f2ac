// LOBPool backup and restore: one array per text inside the object the
// caller opened, named by the key in hexadecimal, holding the text's bytes
// in string pieces of 65536 bytes.
#include <new>

#include "core/base/error.h"
#include "core/base/value.h"
#include "core/index/lob_pool.h"

namespace kuvcore {

using Pool64 = LOBPool<unsigned long long, unsigned char>;

void Pool64::Backup(SerializeOut* out) {
  if (!out->IsOk() || tree_ == nullptr || tree_->IsEmpty()) return;
  // One buffer for the whole backup; no text is ever held whole.
  unsigned char* buffer = new (std::nothrow) unsigned char[kBackupPiece];
  if (buffer == nullptr) {
    Error::Set(Error::kOutOfMemory);
    out->SetOk(false);
    return;
  }
  KeyTree::Iterator it(tree_);
  while (out->IsOk() && it.HasCurrent()) {
    const Key key = it.Current();
    it.Scan();
    const bool more_keys = it.HasCurrent();
    const uint64_t size = Size(key);
    out->BeginArray(out->ToHex(key));
    Cursor cursor;
    if (!InitializeCursor(key, cursor, Cursor::kRead)) {
      out->SetOk(false);
      break;
    }
    // Whether another piece follows is what the next read returns, so the
    // last piece never announces one that does not come.
    size_t have = Read(buffer, kBackupPiece, cursor);
    while (out->IsOk() && have > 0) {
      unsigned char next;
      const bool more = Read(&next, 1, cursor) == 1;
      out->AddElem(buffer, static_cast<unsigned>(have), more);
      if (!more) break;
      buffer[0] = next;
      have = 1 + Read(buffer + 1, kBackupPiece - 1, cursor);
    }
    // Blocks that could not be read leave the text short: the backup must
    // not look complete.
    if (cursor.GetPosition() != size) out->SetOk(false);
    cursor.Close();
    out->EndArray(more_keys);
  }
  if (it.Failed()) out->SetOk(false);
  delete[] buffer;
}

bool Pool64::Restore(SerializeIn* in) {
  SerializeInData* data = new (std::nothrow) SerializeInData(in);
  if (data == nullptr) {
    in->SetOk(false);
    return Error::Fail(Error::kOutOfMemory);
  }
  return in->Push(this, data);
}

bool Pool64::OnSerializeBeginArray(Data* data, const wchar_t* name) {
  uint64_t key;
  if (!SerializeIn::ExtractHex(name, key)) return false;
  // A key given twice keeps the text of its last array.
  return InitializeCursor(key, static_cast<SerializeInData*>(data)->cursor, Cursor::kRewrite);
}

bool Pool64::OnSerializeElement(Data* data, Value& value, const unsigned char* text,
                                unsigned length) {
  // Pieces are strings; a number's digits are no text.
  if (value.GetType() != kStringType) return false;
  return Write(text, length, static_cast<SerializeInData*>(data)->cursor);
}

bool Pool64::OnSerializeEndArray(Data* data) {
  static_cast<SerializeInData*>(data)->cursor.Close();
  return true;
}

bool Pool64::OnSerializeEndObject(Data* data) {
  data->GetIn()->Pop();  // deletes data
  return true;
}

bool Pool64::OnSerializeBeginObject(Data*, const wchar_t*) { return false; }

bool Pool64::OnSerializeAttribute(Data*, const wchar_t*, Value*) { return false; }

}  // namespace kuvcore
