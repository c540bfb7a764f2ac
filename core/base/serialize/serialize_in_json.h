// SerializeInJSON: the reader of the backup document. It tokenizes the
// inflated text and drives the listener stack: members whose value is an
// object or an array open and close a part, scalars reach the listener as
// attributes or array elements. The dialect: the top level is one object
// with at least one member, arrays hold only scalars, numbers are integers;
// strings may hold raw control characters, numbers may have leading zeros,
// and \u escapes name one byte (00 to FF). Character classes are ASCII.
//
// Run reads the whole document; success is the ok flag afterwards. When it
// stops with the flag false it pops every listener and deletes every Data,
// so a listener never deletes its Data after a failure.
#ifndef KUVCORE_BASE_SERIALIZE_SERIALIZE_IN_JSON_H_
#define KUVCORE_BASE_SERIALIZE_SERIALIZE_IN_JSON_H_

#include <cstdint>

#include "core/base/serialize/serialize_in.h"
#include "core/base/string.h"
#include "core/base/value.h"

namespace kuvcore {

class SerializeInJSON : public SerializeIn {
 public:
  // The longest string (decoded bytes), word or number.
  static const uint32_t kMaxToken = 65536;

  SerializeInJSON(const wchar_t* path, Pool* pool, StructureMngr* mngr,
                  Disposer* disposer = nullptr);
  ~SerializeInJSON() override;

  void Run() override;

 private:
  enum Token {
    kEnd,
    kBeginObject,
    kEndObject,
    kBeginArray,
    kEndArray,
    kColon,
    kComma,
    kString,
    kNumber,
    kTrue,
    kFalse,
    kNull,
    kError,
  };

  Token NextToken();
  Token ReadString();
  Token ReadNumber(int first);
  Token ReadWord(int first);
  // Makes the reader's value from the scalar token.
  bool LoadValue(Token t);
  // Applies a listener's result: the ok flag stays false once false.
  void Apply(bool result) { ok_ = ok_ && result; }

  unsigned char* token_ = nullptr;  // kMaxToken + 1
  uint32_t token_length_ = 0;
  String name_;
  Value value_;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_SERIALIZE_SERIALIZE_IN_JSON_H_
