// String: the engine's owned wide text, a growable array of 32-bit code
// points always followed by a zero character. Every change goes through
// Reserve, which grows the buffer to exactly the length asked for.
// String::MBString is the narrow copy (low 8 bits of each character) that
// reaches the operating system and the log.
#ifndef KUVCORE_BASE_STRING_H_
#define KUVCORE_BASE_STRING_H_

#include <cstdarg>
#include <cstddef>

namespace kuvcore {

class String {
 public:
  // Characters of the buffer Format formats into (terminator included).
  static const unsigned MaxFormatBuffer = 2048;

  // Owned zero-terminated narrow text, one byte per character.
  class MBString {
   public:
    MBString(MBString&& other) noexcept;
    ~MBString();
    MBString(const MBString&) = delete;
    MBString& operator=(const MBString&) = delete;
    MBString& operator=(MBString&&) = delete;

    const char* c_str() const { return text_; }
    operator const char*() const { return text_; }
    size_t Length() const { return length_; }

   private:
    friend class String;
    MBString(char* owned, size_t length);
    char* text_;  // never null; the shared empty text when nothing is owned
    size_t length_;
  };

  String();
  // Copies text (null allowed); a non-zero max_length keeps at most that
  // many characters.
  String(const wchar_t* text, unsigned max_length = 0);  // NOLINT: implicit by design
  String(const String& other);
  String(String&& other) noexcept;
  ~String();

  // (Re)initialises the content as the constructor does.
  void Init(const wchar_t* text, unsigned max_length = 0);

  // Sets the length to new_length and returns the characters for the caller
  // to fill. Grows the buffer to exactly new_length + 1 characters when it
  // is too small (copying the old text when keep). Returns null and leaves
  // the string unchanged when memory runs out (errno 36).
  wchar_t* Reserve(unsigned new_length, bool keep);

  // Replaces the content by the code points decoded from UTF-8 input.
  String& Set(const char* utf8);

  String& operator=(const String& other);
  String& operator=(String&& other) noexcept;
  String& operator=(const wchar_t* text);
  String& Append(const wchar_t* text);
  String& Append(const String& other) { return Append(other.chars_); }
  void operator+=(const wchar_t* text) { Append(text); }
  void operator+=(const String& other) { Append(other.chars_); }

  // Replaces the content by the formatted text (C library wide printf
  // directives: "%s" narrow, "%S"/"%ls" wide), at most MaxFormatBuffer - 1
  // characters. Runs in the C locale. Arguments may point into this string.
  String& Format(const wchar_t* format, ...);
  String& FormatV(const wchar_t* format, va_list args);
  // Appends formatted text (same rules; the appended part is cut at
  // MaxFormatBuffer - 1 characters).
  String& AppendFormat(const wchar_t* format, ...);

  // ASCII case mapping: only a-z and A-Z are affected.
  void MakeUpper();
  // Three-way comparison with a-z folded to A-Z: -1, 0 or 1.
  int CompareNoCase(const wchar_t* text) const;
  bool StartsWith(const wchar_t* text) const;
  bool EndsWith(const wchar_t* text) const;
  bool EndsWith(wchar_t c) const;
  // First occurrence of text, or null.
  const wchar_t* FindFirst(const wchar_t* text) const;

  // Narrow copy: the low 8 bits of each character.
  MBString GetMBS() const;

  // Decodes zero-terminated UTF-8 into dst, at most capacity characters, no
  // terminator; returns the characters written. A capacity equal to the
  // input's byte length always suffices.
  static unsigned MultiByteToWideCharString(wchar_t* dst, const char* utf8, unsigned capacity);

  const wchar_t* c_str() const { return chars_; }
  operator const wchar_t*() const { return chars_; }
  wchar_t* Data() { return chars_; }
  unsigned Length() const { return length_; }
  unsigned Capacity() const { return capacity_; }
  bool IsEmpty() const { return length_ == 0; }
  void Clear() { Reserve(0, false); }

  bool operator==(const wchar_t* text) const;
  bool operator==(const String& other) const;
  bool operator!=(const wchar_t* text) const { return !(*this == text); }
  bool operator!=(const String& other) const { return !(*this == other); }

 private:
  bool Owns(const wchar_t* p) const;
  void Release();
  String& AssignChars(const wchar_t* text, size_t n);

  wchar_t* chars_;
  unsigned length_;
  unsigned capacity_;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_STRING_H_
