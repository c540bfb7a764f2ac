// Stream: the base of the engine's streams over stored values. Its mode
// uses the codes of the large-object pool's cursor: 0 read (made by reading
// a value), 1 rewrite, 2 append (made by the Java side for writing).
#ifndef KUVCORE_STRUCTURES_STREAM_H_
#define KUVCORE_STRUCTURES_STREAM_H_

#include <cstdint>

namespace kuvcore {

class Stream {
 public:
  enum Mode : uint32_t { kRead = 0, kRewrite = 1, kAppend = 2 };

  explicit Stream(Mode mode) : mode_(mode) {}
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Lets go of the stored value; a closed stream is left as it is.
  virtual void Close() = 0;

  Mode GetMode() const { return mode_; }

 protected:
  Mode mode_;
};

}  // namespace kuvcore

#endif  // KUVCORE_STRUCTURES_STREAM_H_
