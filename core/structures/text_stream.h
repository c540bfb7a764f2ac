// TextStream: reads and writes one object's stored text as 32-bit code
// points, converting from and to the UTF-8 bytes the text link keeps in its
// large-object pool. A stream made for writing is bound by a set of a text
// value (MapLink::Set); a stream made by reading a text value is bound at
// creation (MapLink::Get). Whoever created a stream owns it; a Value that
// holds it never frees it.
//
// Read and Write work through a buffer of a fixed number of code points
// (kChunk) whatever n is, so memory stays bounded; the result equals that
// of one call with a buffer for all n.
//
// Binding: a bound stream is on two lists, that of its text link and that
// of the session that bound it (TextStreamManager, implemented by the
// session). Destroying a link or closing a session unbinds every stream on
// its list, so no stream keeps a cursor into a pool that is gone. The lists
// and each stream's binding are guarded by one small mutex, innermost: no
// other lock is taken while it is held. Read and Write run without it,
// under the transaction lock of the session that bound the stream (shared
// to read, exclusive to write), which also keeps link and session alive
// meanwhile; their callers take that lock through GetManager().
#ifndef KUVCORE_STRUCTURES_TEXT_STREAM_H_
#define KUVCORE_STRUCTURES_TEXT_STREAM_H_

#include <cstddef>
#include <cstdint>

#include "core/base/log.h"
#include "core/index/lob_pool.h"
#include "core/structures/stream.h"

namespace kuvcore {

class TextStream;

// The streams bound to one text link, or bound by one session.
class TextStreamList {
 public:
  enum Slot : int { kLink = 0, kSession = 1 };

  explicit TextStreamList(Slot slot) : slot_(slot) {}
  TextStreamList(const TextStreamList&) = delete;
  TextStreamList& operator=(const TextStreamList&) = delete;

  size_t Size() const;

 private:
  friend class TextStream;
  const Slot slot_;
  TextStream* head_ = nullptr;
};

// What a session gives the text streams it binds. The session passes
// itself to MapLink::Set and MapLink::Get, and calls UnbindTextStreams when
// it closes.
class TextStreamManager {
 public:
  // Takes the session's transaction lock for one stream call: shared to
  // read, exclusive to write. False with errno when it cannot be had.
  virtual bool LockTextStream(bool exclusive) = 0;
  // Ends what LockTextStream took.
  virtual void UnlockTextStream() = 0;

  // Unbinds every stream this session bound; they stay alive, unbound.
  void UnbindTextStreams();
  size_t CountTextStreams() const { return streams_.Size(); }

 protected:
  TextStreamManager() : streams_(TextStreamList::kSession) {}
  // Unbinds what is still bound.
  ~TextStreamManager();

 private:
  friend class MapLink;
  friend class TextStream;
  TextStreamList streams_;
};

class TextStream : public Stream, public LogProducer {
 public:
  using Cursor = LOBPool<unsigned long long, unsigned char>::Cursor;

  static const char* const LOGGER_NAME;  // "TextStream"
  // Code points a Write encodes per step, and bytes a Read decodes per
  // step: 16 KiB of buffer either way.
  static constexpr unsigned kChunk = 4096;
  static constexpr unsigned kReadChunk = 4 * kChunk;

  explicit TextStream(Mode mode);
  // Unbinds a stream still bound.
  ~TextStream() override;

  // Reads up to n bytes of the text and decodes them into at most n code
  // points at out; a character cut by the n-th byte is completed from the
  // text. A byte that starts no sequence gives U+FFFD; so does a sequence
  // cut off by the end of the text. 0 at the end of the text; 0 with
  // errno 24 on an unbound stream (storage untouched), 29 when the text was
  // rewritten or removed under the stream.
  unsigned Read(wchar_t* out, unsigned n) const;
  // Appends the UTF-8 form of n code points at the stream's position; code
  // points above 0x10FFFE store nothing. An unbound stream logs "Write to
  // string with a null pointer." at SEVERE and fails with 24; a text
  // rewritten or removed under the stream fails with 29; 36 when the
  // buffer cannot be had.
  bool Write(const wchar_t* in, unsigned n);
  // Frees the cursor and leaves both lists.
  void Close() override;

  bool IsBound() const { return cursor_ != nullptr; }
  // The session that bound the stream; null when unbound or bound
  // without one.
  TextStreamManager* GetManager() const;

  // Unbinds every stream on the list.
  static void UnbindAll(TextStreamList& list);

 private:
  friend class MapLink;
  friend class TextStreamList;

  // Binds the stream through cursor (owned from here on), on link's list
  // and, when given, on the session's; a binding it had is dropped.
  void Bind(TextStreamList* link, TextStreamManager* session, Cursor* cursor);
  // Takes the stream off its lists; returns its cursor for the caller to
  // free. Binding mutex held.
  Cursor* DetachLocked();

  Cursor* cursor_ = nullptr;
  TextStreamManager* manager_ = nullptr;
  TextStreamList* lists_[2] = {nullptr, nullptr};
  TextStream* prev_[2] = {nullptr, nullptr};
  TextStream* next_[2] = {nullptr, nullptr};
};

}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_TEXT_STREAM_H_
