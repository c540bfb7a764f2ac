// WriteGate: keeps the writers of a database's persistent pages and its
// flush apart, so that no page reaches the file while a writer is changing
// it. Writers enter around each operation that changes persistent pages
// (they are already one at a time under the exclusive transaction lock;
// the gate lets several in at once all the same); the flush shuts the gate,
// waits for the writers inside to leave, writes, and opens it again.
// Readers, pins and evictions never pass it: an evicted extent is unpinned,
// so no writer is changing it.
//
// Lock order: the gate comes after the transaction lock and before a
// pool's mutex. A writer inside never flushes (it would wait for itself).
#ifndef KUVCORE_STORAGE_WRITE_GATE_H_
#define KUVCORE_STORAGE_WRITE_GATE_H_

#include <atomic>
#include <cstdint>

#include "core/base/mutex.h"

namespace kuvcore {

class WriteGate {
 public:
  WriteGate() = default;
  WriteGate(const WriteGate&) = delete;
  WriteGate& operator=(const WriteGate&) = delete;

  // Waits while a flush holds the gate shut.
  void EnterWriter();
  void LeaveWriter() { writers_.fetch_sub(1, std::memory_order_seq_cst); }
  // Keeps new writers out and waits for those inside to leave.
  void Shut();
  void Open();

  // Holds the gate as a writer for a scope.
  class Writer {
   public:
    explicit Writer(WriteGate& gate) : gate_(gate) { gate_.EnterWriter(); }
    ~Writer() { gate_.LeaveWriter(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

   private:
    WriteGate& gate_;
  };

 private:
  // Held by the flush from Shut to Open; a writer that finds the gate shut
  // waits on it.
  Mutex mutex_;
  std::atomic<uint32_t> writers_{0};
  std::atomic<bool> shut_{false};
};

}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_WRITE_GATE_H_
