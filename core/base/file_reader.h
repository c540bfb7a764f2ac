// FileReader: reads a text file through the codec of a Locale into wide
// characters and hands them out one by one or line by line. The last 1024
// characters read stay in the buffer when it is refilled, so the reader can
// step back over them.
#ifndef KUVCORE_BASE_FILE_READER_H_
#define KUVCORE_BASE_FILE_READER_H_

#include <cstdio>

#include "core/base/locale.h"
#include "core/base/log.h"
#include "core/base/string.h"
#include "core/base/text_codec.h"

namespace kuvcore {

class FileReader : public LogProducer {
 public:
  static const char* const LOGGER_NAME;  // "FileReader"
  static const unsigned kByteBufferSize = 4096;
  static const unsigned kCharBufferSize = 4096;
  // Characters kept behind the read position across a refill.
  static const unsigned kKeepBehind = 1024;

  // Copies the path and makes the locale's codec; opens nothing.
  FileReader(const wchar_t* path, const Locale& locale);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Opens the file for reading; false with errno 28 when it is already open
  // or cannot be opened (36 when the reader has no buffers).
  bool Open();
  // Closes the file and empties the buffers; nothing when not open.
  void Close();
  // Back to the start of the file with empty buffers; false with errno 28
  // when the seek fails.
  bool Reset();

  // The next character; false at the end of the input (errno 28) or on a
  // read error.
  bool ReadChar(wchar_t& c);
  // The next line without its line feed and a carriage return right before
  // it, cut at its first U+0000; false with errno 28 when no character is
  // left, or on a read error.
  bool ReadLine(String& line);
  // Moves the read position by n characters: back over characters still
  // in the buffer, or forward (refilling as needed). False when that many
  // are not there, or when a forward step ends at the end of the input.
  bool Seek(int n);

  // The two refill steps (see file_reader.cpp).
  bool FillBytesBuffer();
  bool FillUnicodeBuffer();

  bool IsOpen() const { return stream_ != nullptr; }

 private:
  void EmptyBuffers();

  String path_;
  FILE* stream_;
  unsigned char* bytes_;
  unsigned byte_count_;    // valid bytes in bytes_
  unsigned byte_decoded_;  // of those, already decoded
  wchar_t* chars_;
  unsigned char_end_;  // characters in chars_
  unsigned char_pos_;  // next character to hand out
  bool warned_;        // invalid-characters warning given since Open/Reset
  TextCodec* codec_;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_FILE_READER_H_
