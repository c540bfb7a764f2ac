// Value: the typed value that crosses every attribute operation, with the
// data types of data_type.h. A string value owns its String; a text value
// only refers to a TextStream, which its creator releases. Copying a value
// copies a string's characters and a text stream's pointer.
//
// ConvertTo changes the value in place into another data type. A failed
// conversion leaves the value exactly as it was; most failures log at
// SEVERE through the producer "Value" and leave code 1 (not supported) or
// 25 (out of range, unreadable) in errno. Conversions to or from text, a
// string that matches no timestamp form and double to oid fail silently,
// leaving errno as it was.
#ifndef KUVCORE_BASE_VALUE_H_
#define KUVCORE_BASE_VALUE_H_

#include <cstdint>
#include <iosfwd>

#include "core/base/data_type.h"
#include "core/base/date_time.h"
#include "core/base/log.h"
#include "core/base/string.h"

namespace kuvcore {

class TextStream;

class Value : public LogProducer {
 public:
  static const char* const LOGGER_NAME;  // "Value"

  // A null value.
  Value();
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  // Frees an owned string; a text stream is left alone.
  ~Value() override;

  DataType GetType() const { return type_; }
  bool IsNull() const { return type_ == kNullType; }

  // Releases the payload (frees a string, forgets a text stream) and sets
  // the type. A string value gets a new empty string; the other payloads
  // are left for the caller to write. False only when the string cannot be
  // allocated: the value is then null (errno 36). A type outside 0..8 stops
  // the process.
  bool Clear(DataType type);

  // Payload readers; each is valid for its own type only.
  int32_t GetInt() const { return payload_.i; }
  bool GetBool() const { return payload_.b != 0; }
  double GetDouble() const { return payload_.d; }
  int64_t GetLong() const { return payload_.l; }
  uint64_t GetOid() const { return payload_.oid; }
  // Milliseconds of a timestamp, also copied into *out when given.
  int64_t GetTimestamp(DateTime* out = nullptr) const;
  // The owned string of a string value (never null for type 2; null for
  // every other type).
  const String* GetString() const { return type_ == kStringType ? payload_.s : nullptr; }
  String* GetString() { return type_ == kStringType ? payload_.s : nullptr; }
  TextStream* GetTextStream() const { return type_ == kTextType ? payload_.t : nullptr; }

  // Payload writers: each makes the value of its type.
  void SetNull() { Clear(kNullType); }
  void SetInt(int32_t v);
  void SetBool(bool v);
  void SetDouble(double v);
  void SetLong(int64_t v);
  void SetOid(uint64_t v);
  void SetTimestamp(const DateTime* t);
  void SetTimestampMillis(int64_t ms);
  void SetTextStream(TextStream* stream);
  // A string value holding a copy of the wide text (null: empty). False
  // with the value unchanged when memory runs out (errno 36).
  bool SetString(const wchar_t* text);
  // A string value holding the characters of a stored text (UTF8 form,
  // trusted: written by the engine). False as above.
  bool SetString(const unsigned char* stored);
  // The same for a stored text read from a file: it must be well formed
  // within avail bytes, else false with errno 4 and the value unchanged.
  bool SetStoredString(const unsigned char* stored, size_t avail);

  // The payload's bytes and their number (null/0 for null; a string's
  // characters without terminator). A text value stops the process.
  const void* GetBuffer(unsigned& size) const;
  // Makes the value of type from raw payload bytes (for a string: a
  // zero-terminated wide text, copied). A text type stops the process.
  // False only when a string cannot be allocated (errno 36).
  bool SetBuffer(DataType type, const void* bytes);

  // Three-way order of two values, both read as the receiver's type.
  int compare(const Value* other) const;

  // The text form: "#NULL#", "#TRUE#", local date-time for timestamps,
  // "%llx" for oids, ... (see value.cpp). Returns out.
  String& ToString(String& out) const;
  // The print form for messages and dumps (narrow).
  friend std::ostream& operator<<(std::ostream& os, const Value& v);

  // The name of a data type ("null" ... "oid"); a code outside 0..8 stops
  // the process.
  static const wchar_t* GetTypeName(DataType type);

  // Conversion in place; true when the value now holds the target type.
  bool ConvertTo(DataType target);
  // One member per source type; ConvertTo calls the one of the current
  // type. Each returns false for its own type and for text.
  bool ConvertIntTo(DataType target);
  bool ConvertStringTo(DataType target);
  bool ConvertDoubleTo(DataType target);
  bool ConvertBoolTo(DataType target);
  bool ConvertTimestampTo(DataType target);
  bool ConvertLongTo(DataType target);
  bool ConvertOIDTo(DataType target);

 private:
  union Payload {
    int32_t i;
    uint8_t b;
    double d;
    int64_t l;  // long and timestamp
    uint64_t oid;
    String* s;
    TextStream* t;
  };

  // Frees an owned string; the type becomes null.
  void Release();
  // Takes ownership of s (non-null) as the new string payload.
  void AdoptString(String* s);
  // Replaces the value by a string holding text; unchanged on failure.
  bool BecomeString(const wchar_t* text);
  // Replaces the value by a string holding its own text form.
  bool BecomeTextForm();
  // Logs a conversion failure at SEVERE (when accepted) and sets the code.
  bool FailConversion(unsigned code, const char* message) const;
  template <typename T>
  bool FailRange(const char* head, T number, const char* tail) const;

  Payload payload_;
  DataType type_;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_VALUE_H_
