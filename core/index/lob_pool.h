// LOBPool: the store of large byte strings (the values of a text attribute),
// each named by a 64-bit key. A text is a chain of 256-byte blocks, each a
// u64 link to the next block and 248 data bytes, kept in an append-only
// sequence and numbered from 1; a B+ tree maps each key to the text's size
// and first and last block. Chains of removed or rewritten texts go to a
// free-block list from which new blocks are taken first.
//
// Stored header record (32 bytes, little-endian):
//   0 u64 block sequence sid    8 u64 key tree sid
//  16 u64 first free block     24 u64 last free block (0, 0: list empty)
//
// Chain rules: a text of s bytes has s / 248 + 1 blocks, every one but the
// last full (so a text of 0 bytes owns one empty block). The free list runs
// through the next links and ends with link 0.
//
// Cursors look their entry up by key at every call and remember the text's
// first block: a rewrite always gives a text a new first block, so a cursor
// whose text was rewritten or removed under it refuses to go on instead of
// reading blocks that may now belong to another text. Block ids read from
// the tree or from links are checked against the sequence before use.
//
// A damaged file must not make a chain read for ever or hand out a block a
// text still holds: a text claims no more blocks than the sequence has, a
// reader never leaves the text's last block and watches its chain for a
// link back to a block it read (a doubling mark), and before the first
// block is appended the key tree is checked against the sequence's count
// (every text's ends and the blocks all texts need lie within it).
//
// No lock: callers hold the transaction lock (exclusive for changes) or own
// the structure manager.
#ifndef KUVCORE_INDEX_LOB_POOL_H_
#define KUVCORE_INDEX_LOB_POOL_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/record.h"
#include "core/base/serialize/serialize_in.h"
#include "core/base/serialize/serialize_out.h"
#include "core/index/bplus_tree.h"
#include "core/index/sequence.h"
#include "core/storage/structure.h"

namespace kuvcore {

class Extent;
class Pool;
class StructureMngr;
class Value;

template <class K, class E>
class LOBPool;

template <>
class LOBPool<unsigned long long, unsigned char> : public RemovableStructure,
                                                   public SerializeIn::Listener {
 public:
  using Key = unsigned long long;
  using BlockData = LOBBlockData;
  using KeyTree = BPlusTree<Key, LOBBlockData, Compare<Key>>;

  static constexpr uint32_t kSlotBytes = 32;
  static constexpr uint32_t kBlockBytes = 256;
  static constexpr uint32_t kBlockData = 248;
  static constexpr uint32_t kBlocksPerPage = 255;
  static constexpr uint64_t kNotFound = ~uint64_t{0};
  // Piece size of the backup document's strings.
  static constexpr uint32_t kBackupPiece = 65536;

  // The header record's layout.
  struct Slot {
    static constexpr size_t kOffSequence = 0;
    static constexpr size_t kOffTree = 8;
    static constexpr size_t kOffFirstFree = 16;
    static constexpr size_t kOffLastFree = 24;
    // All ones, all ones, 0, 0.
    static void Init(uint8_t* slot);
  };

  // One element of the block sequence: the next link at 0, data at 8.
  using Block = ByteRecord<kBlockBytes>;
  using BlockSequence = Sequence<Block>;
  static uint64_t BlockNext(const uint8_t* block) { return rec::LoadU64(block, 0); }
  static void SetBlockNext(uint8_t* block, uint64_t id) { rec::StoreU64(block, 0, id); }
  static uint8_t* BlockBytes(uint8_t* block) { return block + 8; }

  class Cursor {
   public:
    enum Mode : uint32_t { kRead = 0, kRewrite = 1, kAppend = 2 };

    Cursor() { Clear(); }
    ~Cursor() = default;
    void Close() { Clear(); }
    void Clear();
    bool IsOpen() const { return pool_ != nullptr; }

    size_t Read(unsigned char* buffer, size_t n);
    bool Write(const unsigned char* bytes, size_t n);

    Key GetKey() const { return key_; }
    uint64_t GetPosition() const { return position_; }
    uint64_t GetBlock() const { return block_; }
    uint64_t GetOffset() const { return offset_; }
    Mode GetMode() const { return mode_; }

   private:
    friend class LOBPool;
    LOBPool* pool_;
    Key key_;
    uint64_t block_;
    uint64_t offset_;    // in the current block's data, 0 to 247
    uint64_t first_;     // the text's first block when the cursor opened
    uint64_t position_;  // bytes read, or the text's size for a writer
    Mode mode_;
    // A reader's loop watch: a block it passed, and the links followed
    // since (the mark moves on each time hops_ reaches span_).
    uint64_t mark_;
    uint64_t hops_;
    uint64_t span_;
  };

  // Ascending keys. Keeps one leaf of the key tree pinned while it lives;
  // the keys must not change meanwhile.
  class Iterator {
   public:
    explicit Iterator(LOBPool* pool);
    ~Iterator();
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;
    bool HasNext() const;
    // The next key, made current.
    const Key& Next();
    bool Failed() const;

   private:
    KeyTree::Iterator* it_;
    Key current_ = 0;
  };

  // The listener data of one restore.
  class SerializeInData : public SerializeIn::Listener::Data {
   public:
    explicit SerializeInData(SerializeIn* in) : Data(in) {}
    Cursor cursor;
  };

  // sid kNoSid creates the pool; any other sid reopens it. Test IsOk().
  LOBPool(Pool* pool, StructureMngr* mngr, uint64_t sid);
  ~LOBPool() override;

  uint64_t Count() const override;
  uint64_t Bytes() const override;
  uint64_t Allocated() const override;
  void GetStructures(Structures& stats) const override;

  // Opens the cursor on the key's text. Mode 0 (read) and 2 (append) need
  // a text (false otherwise, nothing changed); mode 1 (rewrite) starts the
  // text anew, inserting the key when it is new. False also when a page or
  // a block cannot be had (errno).
  bool InitializeCursor(const Key& key, Cursor& cursor, Cursor::Mode mode);
  // Appends n bytes at the cursor. False when the cursor is closed, its
  // text was removed or rewritten under it, or a page cannot be had; the
  // size then grows by the bytes actually written.
  bool Write(const unsigned char* bytes, size_t n, Cursor& cursor);
  // Copies up to n bytes from the cursor on; fewer only at the end of the
  // text. 0 on a closed or stale cursor and on failure.
  size_t Read(unsigned char* buffer, size_t n, Cursor& cursor) const;

  // Pops the head of the free-block list; 0 when it is empty.
  uint64_t GetFirstFreeBlock();
  // Puts the key's chain on the free-block list and leaves the key without
  // a chain (size 0), so that a second call has nothing to free. The caller
  // rewrites or removes the key.
  void LinkToFreeBlocks(Key key);
  bool Remove(const Key& key);
  bool Exists(const Key& key) const;
  // The text's size; all ones when the key is absent.
  uint64_t Size(const Key& key) const;
  // Sum of the sizes of all texts.
  uint64_t GetBytesString() const;

  // Writes one array per text, named by its key in hexadecimal, of the
  // text's bytes in pieces of 65536, into the object the caller opened.
  void Backup(SerializeOut* out);
  // Makes the pool the reader's listener until the enclosing object ends.
  bool Restore(SerializeIn* in);

  bool OnSerializeBeginObject(Data* data, const wchar_t* name) override;
  bool OnSerializeEndObject(Data* data) override;
  bool OnSerializeAttribute(Data* data, const wchar_t* name, Value* value) override;
  bool OnSerializeBeginArray(Data* data, const wchar_t* name) override;
  bool OnSerializeEndArray(Data* data) override;
  bool OnSerializeElement(Data* data, Value& value, const unsigned char* text,
                          unsigned length) override;

  // Walks every text's chain and the free-block list: each block taken is
  // reached exactly once, chains have the length their sizes give and end
  // at their last block, the list ends at its last block. False with a
  // description of the first fault.
  bool Check(std::string* problem) const;

  // Free-block list ends (for checks and statistics).
  uint64_t FirstFreeBlock() const;
  uint64_t LastFreeBlock() const;
  // Blocks ever taken.
  uint64_t CountBlocks() const;
  KeyTree* GetKeyTree() const { return tree_; }

 private:
  // A reopened header's free-list ends against the sequence's blocks;
  // false (damage, errno 4) when they cannot be.
  bool CheckFreeList(const uint8_t* header) const;
  // A block: the free list's head, else a new element of the sequence.
  uint64_t TakeBlock();
  // Puts one block in front of the free list.
  bool PushFreeBlock(uint64_t id);
  // The block's 256 bytes, its page pinned; null (nothing pinned) for an id
  // that is no block or a page that cannot be had.
  uint8_t* PinBlock(uint64_t id, bool write, Extent*& extent) const;
  void UnpinBlock(Extent* extent) const;
  bool LoadEntry(const Key& key, BlockData& entry) const;
  bool StoreEntry(const Key& key, const BlockData& entry);
  // The cursor's entry, when the cursor is open on this pool and its text
  // is still the one it opened.
  bool CursorEntry(const Cursor& cursor, BlockData& entry) const;
  // Whether a text's entry fits the sequence: its ends are blocks and it
  // needs no more blocks than exist. False with errno 4 and a SEVERE line.
  bool CheckEntry(const Key& key, const BlockData& entry) const;
  // Before the first block is appended: the key tree against the
  // sequence's count, once per opening.
  bool CheckBlockCount();
  void SetFree(uint64_t first, uint64_t last);
  void MarkSlotDirty();

  uint8_t* slot_ = nullptr;
  Pool* pool_;
  KeyTree* tree_ = nullptr;
  BlockSequence* blocks_ = nullptr;
  enum class CountCheck { kPending, kSound, kDamaged };
  CountCheck count_check_ = CountCheck::kPending;
};

}  // namespace kuvcore

#endif  // KUVCORE_INDEX_LOB_POOL_H_
