// SerializeOutJSON: the writer of the backup document's JSON dialect. One
// member per line, no indentation, arrays on one line, numbers integers
// only; names and string values are quoted with the escapes the reader
// undoes. It keeps no state beyond the stream: the caller passes more = true
// for every member or element that has a sibling after it.
#ifndef KUVCORE_BASE_SERIALIZE_SERIALIZE_OUT_JSON_H_
#define KUVCORE_BASE_SERIALIZE_SERIALIZE_OUT_JSON_H_

#include <cstddef>
#include <cstdint>

#include "core/base/serialize/serialize_out.h"

namespace kuvcore {

class SerializeOutJSON : public SerializeOut {
 public:
  // Opens the stream and writes "{\n".
  explicit SerializeOutJSON(const wchar_t* path);
  // Finish when it has not run yet.
  ~SerializeOutJSON() override;

  using SerializeOut::AddAttribute;
  void BeginObject(const wchar_t* name) override;
  void EndObject(bool more) override;
  void AddAttribute(const wchar_t* name, const char* utf8, bool more) override;
  void AddAttribute(const wchar_t* name, const wchar_t* value, bool more) override;
  void AddAttribute(const wchar_t* name, uint32_t value, bool more) override;
  void AddAttribute(const wchar_t* name, unsigned long long value, bool more) override;
  void AddAttribute(const wchar_t* name, bool value, bool more) override;
  void AddAttributeHex(const wchar_t* name, uint64_t value, bool more) override;
  void BeginArray(const wchar_t* name) override;
  void EndArray(bool more) override;
  void AddElem(const unsigned char* bytes, unsigned length, bool more) override;
  void AddElem(uint64_t a, uint64_t b, bool more) override;
  void AddElem(uint64_t value, bool more) override;
  void AddElemHex(uint64_t value, bool more) override;

  // Writes "}\n" and ends the stream (SerializeOut::Finish).
  bool Finish() override;

  // Quotes bytes: a double quote, each byte with the dialect's escapes, a
  // double quote.
  void PutQuoted(const unsigned char* bytes, size_t length);
  // Quotes a wide text encoded as UTF-8 (code points that are never
  // encoded are left out).
  void PutQuoted(const wchar_t* text);

 private:
  void PutName(const wchar_t* name);  // the quoted name and ": "
  void PutEnd(bool more);             // "," when more, then "\n"
  void PutDecimal(uint64_t v);
  void PutHex(uint64_t v);
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_SERIALIZE_SERIALIZE_OUT_JSON_H_
