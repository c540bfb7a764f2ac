// The engine's error codes and messages. A failing operation stores its
// code in the calling thread's errno and returns its failure value; the
// codes are the engine's own and only share the variable with the system's
// error numbers.
#ifndef KUVCORE_BASE_ERROR_H_
#define KUVCORE_BASE_ERROR_H_

#include <cerrno>
#include <cstddef>

#include "core/base/string.h"

namespace kuvcore {

class Error {
 public:
  enum Code : unsigned {
    kNotSupported = 1,
    kAlreadyOpen = 2,
    kCannotOpenFile = 3,
    kInvalidDatabaseFormat = 4,
    kTemporaryStillOpen = 5,
    kInvalidFormat = 6,
    kEmptyCollection = 7,
    kLastElement = 8,
    kInvalidSource = 9,
    kInvalidDestination = 10,
    kInvalidDataType = 11,
    kInvalidObject = 12,
    kInvalidNode = 13,
    kInvalidEdge = 14,
    kTypeExists = 15,
    kInvalidType = 16,
    kAttributeExists = 17,
    kInvalidAttribute = 18,
    kInvalidIndex = 19,
    kInvalidArgument = 20,
    kSystemCall = 21,
    kInherited = 22,
    kNullHandle = 23,
    kNullPointer = 24,
    kValueConversion = 25,
    kNotIndexed = 26,
    kUntitled = 27,  // has no text: its message is the prefix alone
    kIOError = 28,
    kOperationFailed = 29,
    kSessionActive = 30,
    kTxError = 34,
    kTxActive = 35,
    kOutOfMemory = 36,
    kIndexExists = 37,
    kIndexedCannotRemove = 38,
  };

  // System error numbers DumpSystemErrors walks (the C library keeps no
  // count of its texts); numbers without a text are skipped.
  static const unsigned kSystemErrorBound = 256;

  // Replaces out by "[KUV: %d] " with the code, followed by its text.
  static void GetMessage(unsigned int code, String& out);
  // The same message narrowed to one byte per character, written into buf
  // (cut to size - 1 bytes, always terminated when size > 0) without
  // allocating, for reports made while memory runs out. Returns the bytes
  // written before the terminator.
  static size_t GetMessage(unsigned int code, char* buf, size_t size);
  // The text of a code, or null for codes without one.
  static const wchar_t* GetText(unsigned int code);

  // Stores code in the thread's errno.
  static void Set(unsigned int code) { errno = static_cast<int>(code); }
  // The code the last failing call left in errno.
  static unsigned int Last() { return static_cast<unsigned int>(errno); }
  // Stores code and returns false, for "return Error::Fail(kInvalidType);".
  static bool Fail(unsigned int code) {
    Set(code);
    return false;
  }

  // Prints "Error #%3u: %s\n" with the system's text for the number to
  // standard output; returns what the print returned.
  static int DumpSystemError(unsigned int number);
  // DumpSystemError for every number the C library has a text for.
  static void DumpSystemErrors();
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_ERROR_H_
