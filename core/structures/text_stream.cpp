// TextStream: the chunked UTF-8 conversions and the binding lists.
#include "core/structures/text_stream.h"

#include <cstring>
#include <new>

#include "core/base/error.h"
#include "core/base/mutex.h"
#include "core/base/utf8.h"

namespace kuvcore {

namespace {

// Never destroyed: streams and sessions may outlive static destruction.
Mutex& BindingMutex() {
  alignas(Mutex) static unsigned char storage[sizeof(Mutex)];
  static Mutex* const mutex = new (storage) Mutex();
  return *mutex;
}

// Bytes of the sequence a byte starts: 1 for a byte that starts none.
unsigned SequenceLength(uint8_t lead) {
  unsigned extra = utf8::xtra_utf8_bytes[lead];
  return extra == utf8::kInvalidLead ? 1 : extra + 1;
}

}  // namespace

const char* const TextStream::LOGGER_NAME = "TextStream";

size_t TextStreamList::Size() const {
  MutexLock hold(BindingMutex());
  size_t n = 0;
  for (const TextStream* s = head_; s != nullptr; s = s->next_[slot_]) ++n;
  return n;
}

TextStreamManager::~TextStreamManager() { UnbindTextStreams(); }

void TextStreamManager::UnbindTextStreams() { TextStream::UnbindAll(streams_); }

TextStream::TextStream(Mode mode) : Stream(mode), LogProducer(LOGGER_NAME, LogMngr::Get(LOGGER_NAME)) {}

TextStream::~TextStream() { Close(); }

TextStreamManager* TextStream::GetManager() const {
  MutexLock hold(BindingMutex());
  return manager_;
}

void TextStream::Close() {
  Cursor* cursor;
  {
    MutexLock hold(BindingMutex());
    cursor = DetachLocked();
  }
  if (cursor != nullptr) cursor->Clear();
  delete cursor;
}

void TextStream::UnbindAll(TextStreamList& list) {
  MutexLock hold(BindingMutex());
  while (list.head_ != nullptr) delete list.head_->DetachLocked();
}

void TextStream::Bind(TextStreamList* link, TextStreamManager* session, Cursor* cursor) {
  TextStreamList* lists[2] = {link, session == nullptr ? nullptr : &session->streams_};
  Cursor* old;
  {
    MutexLock hold(BindingMutex());
    old = DetachLocked();
    cursor_ = cursor;
    manager_ = session;
    for (int slot = 0; slot < 2; ++slot) {
      TextStreamList* list = lists[slot];
      if (list == nullptr) continue;
      lists_[slot] = list;
      next_[slot] = list->head_;
      if (list->head_ != nullptr) list->head_->prev_[slot] = this;
      list->head_ = this;
    }
  }
  delete old;
}

TextStream::Cursor* TextStream::DetachLocked() {
  for (int slot = 0; slot < 2; ++slot) {
    TextStreamList* list = lists_[slot];
    if (list == nullptr) continue;
    if (prev_[slot] != nullptr) {
      prev_[slot]->next_[slot] = next_[slot];
    } else {
      list->head_ = next_[slot];
    }
    if (next_[slot] != nullptr) next_[slot]->prev_[slot] = prev_[slot];
    lists_[slot] = nullptr;
    prev_[slot] = next_[slot] = nullptr;
  }
  manager_ = nullptr;
  Cursor* cursor = cursor_;
  cursor_ = nullptr;
  return cursor;
}

bool TextStream::Write(const wchar_t* in, unsigned n) {
  if (cursor_ == nullptr) {
    if (IsLoggable(LogLevel::kSevere)) LogSevere("Write to string with a null pointer.");
    return Error::Fail(Error::kNullPointer);
  }
  if (n == 0) return cursor_->Write(nullptr, 0);  // still refuses a stale cursor
  if (in == nullptr) return Error::Fail(Error::kNullPointer);
  const size_t chunk = n < kChunk ? n : kChunk;
  uint8_t* buffer = new (std::nothrow) uint8_t[chunk * utf8::kMaxSequence];
  if (buffer == nullptr) return Error::Fail(Error::kOutOfMemory);
  bool ok = true;
  for (size_t done = 0; ok && done < n;) {
    size_t take = n - done < chunk ? n - done : chunk;
    size_t bytes = 0;
    for (size_t i = 0; i < take; ++i) {
      bytes += utf8::EncodeOne(static_cast<uint32_t>(in[done + i]), buffer + bytes);
    }
    done += take;
    ok = cursor_->Write(buffer, bytes);
  }
  int code = errno;
  delete[] buffer;
  errno = code;
  return ok;
}

unsigned TextStream::Read(wchar_t* out, unsigned n) const {
  if (cursor_ == nullptr || (out == nullptr && n != 0)) {
    Error::Set(Error::kNullPointer);
    return 0;
  }
  if (n == 0) return 0;
  const size_t chunk = n < kReadChunk ? n : kReadChunk;
  // A chunk behind the carried start of a cut sequence (at most 3 bytes).
  uint8_t* buffer = new (std::nothrow) uint8_t[chunk + utf8::kMaxSequence];
  if (buffer == nullptr) {
    Error::Set(Error::kOutOfMemory);
    return 0;
  }
  unsigned produced = 0;
  size_t carry = 0;  // bytes of a sequence the last chunk cut
  size_t left = n;   // of the n bytes, those not yet read
  bool ended = false;
  while (left > 0 && !ended) {
    size_t want = left < chunk ? left : chunk;
    size_t got = cursor_->Read(buffer + carry, want);
    left -= got;
    ended = got < want;
    size_t avail = carry + got;
    size_t p = 0;
    while (p < avail) {
      if (buffer[p] < 0x80) {
        // A run of ASCII, found a word at a time, widens in one loop.
        size_t run = p;
        for (uint64_t w; run + 8 <= avail; run += 8) {
          std::memcpy(&w, buffer + run, 8);
          if ((w & 0x8080808080808080ull) != 0) break;
        }
        while (run < avail && buffer[run] < 0x80) ++run;
        wchar_t* to = out + produced;
        for (size_t k = p; k < run; ++k) to[k - p] = static_cast<wchar_t>(buffer[k]);
        produced += static_cast<unsigned>(run - p);
        p = run;
        continue;
      }
      unsigned len = SequenceLength(buffer[p]);
      if (p + len > avail) break;
      uint32_t cp;
      utf8::DecodeStored(buffer + p, &cp);
      out[produced++] = static_cast<wchar_t>(cp);
      p += len;
    }
    carry = avail - p;
    std::memmove(buffer, buffer + p, carry);
  }
  if (carry > 0) {
    // The n-th byte cut the last sequence: its missing bytes (1 to 3) are
    // read now. Each code point starts within the n bytes, so at most n.
    unsigned len = SequenceLength(buffer[0]);
    if (!ended) carry += cursor_->Read(buffer + carry, len - carry);
    uint32_t cp = utf8::kReplacement;  // cut off by the end of the text
    if (carry == len) utf8::DecodeStored(buffer, &cp);
    out[produced++] = static_cast<wchar_t>(cp);
  }
  int code = errno;
  delete[] buffer;
  errno = code;
  return produced;
}

}  // namespace kuvcore
