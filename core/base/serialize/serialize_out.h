// SerializeOut: the byte-level writer of a backup file. Text is gathered in
// a 16 KiB buffer, compressed with deflate in the gzip wrapper and written
// to the file a block at a time. The fourteen writer operations through
// which every structure writes its part of the document are declared here
// and implemented by the JSON writer.
//
// Every deflate, write and close result is checked: a failure clears the ok
// flag, after which the writer adds nothing more. Finish ends the document
// and returns whether all of it reached the file; callers that care about
// the result (a backup always does) call it before the destructor would.
#ifndef KUVCORE_BASE_SERIALIZE_SERIALIZE_OUT_H_
#define KUVCORE_BASE_SERIALIZE_SERIALIZE_OUT_H_

#include <cstdint>
#include <cstdio>

#include <zlib.h>

#include "core/base/serialize/serialize.h"

namespace kuvcore {

class SerializeOut : public Serialize {
 public:
  static const unsigned kBufferSize = 16384;
  static const unsigned kPrintfBuffer = 1024;

  // Creates or truncates the file and starts the compressor; ok false (and
  // no file) when the path cannot be created.
  explicit SerializeOut(const wchar_t* path);
  // Finish when it has not run yet.
  virtual ~SerializeOut();

  // Writer operations; more tells that another sibling follows.
  virtual void BeginObject(const wchar_t* name) = 0;
  virtual void EndObject(bool more) = 0;
  virtual void AddAttribute(const wchar_t* name, const char* utf8, bool more) = 0;
  virtual void AddAttribute(const wchar_t* name, const wchar_t* value, bool more) = 0;
  virtual void AddAttribute(const wchar_t* name, uint32_t value, bool more) = 0;
  virtual void AddAttribute(const wchar_t* name, unsigned long long value, bool more) = 0;
  virtual void AddAttribute(const wchar_t* name, bool value, bool more) = 0;
  // An unsigned long (uint64_t on the 64-bit build) is written as the
  // 64-bit number, so neither width of caller meets an ambiguous call.
  void AddAttribute(const wchar_t* name, unsigned long value, bool more) {
    AddAttribute(name, static_cast<unsigned long long>(value), more);
  }
  virtual void AddAttributeHex(const wchar_t* name, uint64_t value, bool more) = 0;
  virtual void BeginArray(const wchar_t* name) = 0;
  virtual void EndArray(bool more) = 0;
  virtual void AddElem(const unsigned char* bytes, unsigned length, bool more) = 0;
  virtual void AddElem(uint64_t a, uint64_t b, bool more) = 0;
  virtual void AddElem(uint64_t value, bool more) = 0;
  virtual void AddElemHex(uint64_t value, bool more) = 0;

  // Ends the text with one blank, finishes the compressed stream, writes it
  // and closes the file. Returns the ok flag. Runs once; later calls only
  // return the flag. Derived writers add their closing text first.
  virtual bool Finish();

  // Compresses the buffered text and writes what the compressor produced;
  // finish ends the gzip stream.
  void Flush(bool finish);
  // Appends n bytes (any number; a negative count appends nothing).
  void Append(const void* bytes, int32_t n);
  // Appends the formatted text, formatted in the C locale. Output longer
  // than the 1024-byte buffer is formatted again in a buffer of its size, so
  // nothing is cut.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void PutChar(char c) {
    if (ok_ && file_ != nullptr && length_ < kBufferSize) {
      in_[length_++] = static_cast<unsigned char>(c);
    } else {
      Append(&c, 1);
    }
  }
  // Appends a zero-terminated text without its terminator (null: nothing).
  void PutString(const char* text);

  // "%llX" of v, in a buffer of the writer that the next call overwrites.
  const wchar_t* ToHex(uint64_t v);

  bool IsFinished() const { return finished_; }

 protected:
  // Whether the writer still accepts text.
  bool Writable() const { return ok_ && file_ != nullptr && !finished_; }

 private:
  void Fail();
  void CloseFile();

  FILE* file_ = nullptr;
  unsigned char* in_ = nullptr;   // kBufferSize + 1: the closing blank always fits
  unsigned length_ = 0;
  unsigned char* out_ = nullptr;  // kBufferSize
  z_stream stream_;
  bool deflating_ = false;
  bool finished_ = false;
  wchar_t hex_[20];
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_SERIALIZE_SERIALIZE_OUT_H_
