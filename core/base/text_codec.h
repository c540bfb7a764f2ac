// Text codecs: conversion between bytes of one coding (UTF-8 or ISO-8859-1)
// and 32-bit code points, in chunks. The codecs hold no state: a sequence
// cut by the end of a chunk is left unconsumed so the caller can hand it in
// again with the bytes that follow, and one codec object serves any number
// of conversions.
#ifndef KUVCORE_BASE_TEXT_CODEC_H_
#define KUVCORE_BASE_TEXT_CODEC_H_

namespace kuvcore {

class TextCodec {
 public:
  // Decodes up to src_len bytes into at most dst_len characters. On return
  // src_len holds the bytes consumed, dst_len the characters written and
  // *invalid (when given) the number of invalid input units skipped.
  virtual bool ToUnicode(const unsigned char* src, unsigned& src_len, wchar_t* dst,
                         unsigned& dst_len, unsigned* invalid) const = 0;
  // Encodes src_len characters into at most dst_len bytes. On return dst_len
  // holds the bytes written and *dropped (when given) the characters the
  // coding cannot hold. True when every character was consumed; otherwise
  // src_len holds the number consumed.
  virtual bool FromUnicode(const wchar_t* src, unsigned& src_len, unsigned char* dst,
                           unsigned& dst_len, unsigned* dropped) const = 0;
  virtual ~TextCodec() {}
};

// UTF-8 with the engine's tables. Decoding checks that continuation bytes
// are 80-BF but not overlong forms, surrogates or values above U+10FFFF;
// encoding leaves out code points above U+10FFFE.
class TextCodecUTF8 : public TextCodec {
 public:
  bool ToUnicode(const unsigned char* src, unsigned& src_len, wchar_t* dst, unsigned& dst_len,
                 unsigned* invalid) const override;
  bool FromUnicode(const wchar_t* src, unsigned& src_len, unsigned char* dst, unsigned& dst_len,
                   unsigned* dropped) const override;
};

// ISO-8859-1: every byte is the character of the same number; characters
// above 255 are skipped when encoding.
class TextCodecISO88591 : public TextCodec {
 public:
  bool ToUnicode(const unsigned char* src, unsigned& src_len, wchar_t* dst, unsigned& dst_len,
                 unsigned* invalid) const override;
  bool FromUnicode(const wchar_t* src, unsigned& src_len, unsigned char* dst, unsigned& dst_len,
                   unsigned* dropped) const override;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_TEXT_CODEC_H_
