// SerializeIn: the byte-level reader of a backup file. It reads the file,
// inflates it (gzip or zlib wrapper, told apart by the stream itself) and
// serves the text one character at a time with one character of push-back
// and a line count. It also carries what restoring structures need: the
// session pool and temporary structure manager of the restore, and the two
// stacks through which the document reader calls them (SerializeIn::Listener
// and its Data), plus the parsers for the hexadecimal forms structures write.
//
// The foundation does not know the storage classes. The pool and structure
// manager it carries are deleted, when the reader is destroyed, through the
// Disposer the caller gives (the storage side implements it); without one
// they are only carried.
#ifndef KUVCORE_BASE_SERIALIZE_SERIALIZE_IN_H_
#define KUVCORE_BASE_SERIALIZE_SERIALIZE_IN_H_

#include <cstddef>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <zlib.h>

#include "core/base/serialize/serialize.h"

namespace kuvcore {

class Pool;
class StructureMngr;
class Value;

class SerializeIn : public Serialize {
 public:
  static const unsigned kBufferSize = 16384;

  // The callbacks through which a structure reads its part of a document.
  // Each returns false to stop the reading. The reader calls the listener on
  // top of its listener stack with the Data on top of its data stack.
  class Listener {
   public:
    // The state a listener keeps while it reads its part; each structure
    // derives its own.
    class Data {
     public:
      explicit Data(SerializeIn* in) : in_(in) {}
      virtual ~Data() = default;
      Data(const Data&) = delete;
      Data& operator=(const Data&) = delete;
      SerializeIn* GetIn() const { return in_; }

     protected:
      SerializeIn* in_;
    };

    // A member whose value is an object, and its closing brace.
    virtual bool OnSerializeBeginObject(Data* data, const wchar_t* name) = 0;
    virtual bool OnSerializeEndObject(Data* data) = 0;
    // A member whose value is a scalar.
    virtual bool OnSerializeAttribute(Data* data, const wchar_t* name, Value* value) = 0;
    // A member whose value is an array, and its closing bracket.
    virtual bool OnSerializeBeginArray(Data* data, const wchar_t* name) = 0;
    virtual bool OnSerializeEndArray(Data* data) = 0;
    // Each scalar of an array; text and length are the token's bytes (for a
    // string its unescaped bytes, zero bytes included).
    virtual bool OnSerializeElement(Data* data, Value& value, const unsigned char* text,
                                    unsigned length) = 0;

   protected:
    // Listeners are owned and deleted as what they are, never through here.
    ~Listener() = default;
  };

  // Deletes the restore's pool and structure manager when the reader goes.
  class Disposer {
   public:
    virtual void Dispose(Pool* pool, StructureMngr* mngr) = 0;

   protected:
    ~Disposer() = default;
  };

  // Opens the file read-only and starts the decompressor; ok false when the
  // file cannot be opened. The pool and manager are kept (and handed to the
  // disposer, when given, at destruction).
  SerializeIn(const wchar_t* path, Pool* pool, StructureMngr* mngr, Disposer* disposer = nullptr);
  // Deletes every Data still on the data stack (top first), disposes of the
  // pool and the manager, ends the decompressor and closes the file.
  virtual ~SerializeIn();

  // Reads the whole document; success is the ok flag afterwards.
  virtual void Run() = 0;

  // The next character (0 to 255); 0 at the end of the input or after a
  // failure (AtEnd then tells it from a zero byte of the text).
  int Get() {
    if (pushed_) {
      pushed_ = false;
      if (current_ == '\n') ++line_;
      return current_;
    }
    if (position_ >= length_ && !Refill()) {
      current_ = 0;
      return 0;
    }
    current_ = text_[position_++];
    if (current_ == '\n') ++line_;
    return current_;
  }
  // Gives c back: the next Get returns it.
  void Unget(int c) {
    pushed_ = true;
    current_ = static_cast<unsigned char>(c);
    if (current_ == '\n') --line_;
  }
  // Whether the input is used up (or failed): a 0 from Get is then no byte
  // of the text.
  bool AtEnd() const { return end_ && !pushed_; }
  unsigned GetLine() const { return line_; }

  // Hexadecimal digits (0-9, a-f, A-F) of [first, last), at most 16; an
  // empty range gives true and 0. False at any other character (out keeps
  // the digits before it) and for more than 16 digits.
  static bool ExtractHex(const char* first, const char* last, unsigned long long& out);
  // The same for a wide text.
  static bool ExtractHex(const wchar_t* text, unsigned long long& out);
  // The pair form A:B of a zero-terminated text: A empty gives 0 and "+"
  // all ones; B empty gives 0 and "*" all ones; else hexadecimal. False
  // without a colon or when a part does not parse.
  static bool Extract(const char* text, unsigned long long& a, unsigned long long& b);
  // The same for [first, last).
  static bool Extract(const char* first, const char* last, unsigned long long& a,
                      unsigned long long& b);
#if ULONG_MAX == ULLONG_MAX
  // Where uint64_t is unsigned long, callers holding one compile too.
  static bool ExtractHex(const char* first, const char* last, unsigned long& out) {
    unsigned long long v;
    bool ok = ExtractHex(first, last, v);
    out = v;
    return ok;
  }
  static bool ExtractHex(const wchar_t* text, unsigned long& out) {
    unsigned long long v;
    bool ok = ExtractHex(text, v);
    out = v;
    return ok;
  }
  static bool Extract(const char* first, const char* last, unsigned long& a, unsigned long& b) {
    unsigned long long x = 0, y = 0;
    bool ok = Extract(first, last, x, y);
    a = x;
    b = y;
    return ok;
  }
  static bool Extract(const char* text, unsigned long& a, unsigned long& b) {
    unsigned long long x = 0, y = 0;
    bool ok = Extract(text, x, y);
    a = x;
    b = y;
    return ok;
  }
#endif

  // Conversions for listeners that read numbers, refusing what does not
  // fit rather than wrapping: decimal digits only (no sign), at most max.
  static bool ParseUnsigned(const char* text, uint64_t max, uint64_t& out);
  // A double value that is a whole number from 0 to max and at most 2^53
  // (above it a double may be a rounded form of the digits; use LastNumber);
  // false for other types, fractions, negatives.
  static bool ToUnsigned(const Value& value, uint64_t max, uint64_t& out);
  // The last number the document reader read, exactly, from its digits;
  // false when the last scalar was no number or does not fit.
  bool LastNumber(uint64_t max, uint64_t& out) const;

  Pool* GetPool() const { return pool_; }
  StructureMngr* GetStructureMngr() const { return mngr_; }

  // Makes listener, with data, the receiver of the callbacks. The reader
  // owns data from here on: when the push fails (memory) it deletes data at
  // once, clears the ok flag and returns false.
  bool Push(Listener* listener, Listener::Data* data);
  // Removes the top listener and deletes and removes the top Data.
  void Pop();
  Listener* TopListener() const { return listeners_.empty() ? nullptr : listeners_.back(); }
  Listener::Data* TopData() const { return data_.empty() ? nullptr : data_.back(); }
  size_t Depth() const { return listeners_.size(); }

 protected:
  // Pops every listener and deletes every Data, top first.
  void PopAll();

  // Digits of the last number token (null when the last scalar was none);
  // set by the document reader.
  const char* number_text_ = nullptr;

 private:
  bool Refill();

  FILE* file_ = nullptr;
  Pool* pool_;
  StructureMngr* mngr_;
  Disposer* disposer_;
  std::vector<Listener*> listeners_;
  std::vector<Listener::Data*> data_;
  z_stream stream_;
  bool inflating_ = false;
  bool ended_ = false;  // the compressed stream is complete
  bool end_ = false;    // no more text: ended, exhausted or failed
  unsigned char* compressed_ = nullptr;
  unsigned char* text_ = nullptr;
  uint32_t position_ = 0;
  uint32_t length_ = 0;
  bool pushed_ = false;
  unsigned char current_ = 0;
  uint32_t line_ = 1;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_SERIALIZE_SERIALIZE_IN_H_
