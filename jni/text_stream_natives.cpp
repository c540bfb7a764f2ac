// Natives of the Java class TextStream: the text value of one object read
// or written character by character. The Java object owns its native stream
// (made by init_ for writing, or by a read of a text attribute) and frees it
// with release_.
//
// A call on a bound stream runs under the transaction lock of the session
// that bound it, shared to read and exclusive to write. Both directions
// work through buffers of a fixed number of characters, whatever the count,
// and check the array region before anything is read or written: a region
// outside the array raises the virtual machine's index exception with the
// stream untouched.
#include <jni.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "core/base/error.h"
#include "core/structures/text_stream.h"
#include "edu_brv_nolt_kuv_core_TextStream.h"
#include "jni/boundary.h"
#include "jni/class_table.h"
#include "jni/exceptions.h"
#include "jni/handles.h"

using namespace kuvcore;

namespace {

// Characters converted per step.
constexpr unsigned kStep = TextStream::kChunk;

// Whether [start, start + count) lies in the array; else the exception the
// virtual machine raises for such a region.
bool CheckRegion(JNIEnv* env, jcharArray buffer, jint start, jint count) {
  if (buffer == nullptr) {
    Throw(env, Exception::kNullPointer, "%s", "buffer");
    return false;
  }
  const jsize length = env->GetArrayLength(buffer);
  if (start >= 0 && count >= 0 && start <= length && count <= length - start) return true;
  jclass index = env->FindClass("java/lang/ArrayIndexOutOfBoundsException");
  if (index == nullptr) return false;  // its own exception is pending
  char message[96];
  std::snprintf(message, sizeof message, "Array region %d..%lld out of bounds for length %d", static_cast<int>(start),
                static_cast<long long>(start) + count, static_cast<int>(length));
  env->ThrowNew(index, message);
  env->DeleteLocalRef(index);
  return false;
}

// The bound session's lock for one call; a stream bound without a session
// is used as it is.
class StreamLock {
 public:
  StreamLock(TextStream* stream, bool exclusive) : manager_(stream->GetManager()) {
    if (manager_ != nullptr && !manager_->LockTextStream(exclusive)) {
      ok_ = false;
      manager_ = nullptr;
    }
  }
  ~StreamLock() {
    if (manager_ == nullptr) return;
    const int code = errno;
    manager_->UnlockTextStream();
    errno = code;
  }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;
  bool ok() const { return ok_; }

 private:
  TextStreamManager* manager_;
  bool ok_ = true;
};

// UTF-8 bytes a code point takes in the stored text.
unsigned StoredBytes(wchar_t c) {
  const uint32_t v = static_cast<uint32_t>(c);
  return v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
}

struct Buffers {
  explicit Buffers(unsigned n) : units(new (std::nothrow) jchar[n]), wide(new (std::nothrow) wchar_t[n]) {}
  bool ok() const { return units != nullptr && wide != nullptr; }
  std::unique_ptr<jchar[]> units;
  std::unique_ptr<wchar_t[]> wide;
};

TextStream* StreamOf(JNIEnv* env, jobject self) { return GetObject<TextStream>(env, self, clsTextStream); }

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_edu_brv_nolt_kuv_core_TextStream_init_1(JNIEnv* env, jclass, jboolean append) {
  return RunNative(env, [&]() -> jlong {
    TextStream* stream = new (std::nothrow) TextStream(append == JNI_TRUE ? Stream::kAppend : Stream::kRewrite);
    if (stream == nullptr) {
      ThrowFromError(env, Error::kOutOfMemory);
      return 0;
    }
    return ToHandle(stream);
  });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_TextStream_write_1(JNIEnv* env, jobject self, jcharArray buffer,
                                                                    jint start, jint count) {
  RunNative(env, [&] {
    TextStream* stream = StreamOf(env, self);
    if (stream == nullptr || !CheckRegion(env, buffer, start, count)) return;
    const unsigned total = static_cast<unsigned>(count);
    Buffers b(total < kStep ? (total == 0 ? 1 : total) : kStep);
    if (!b.ok()) return ThrowFromError(env, Error::kOutOfMemory);
    bool ok;
    {
      StreamLock lock(stream, true);
      // Nothing to write still tells an unbound stream.
      ok = lock.ok() && (total != 0 || stream->Write(b.wide.get(), 0));
      for (unsigned done = 0; ok && done < total;) {
        const unsigned take = total - done < kStep ? total - done : kStep;
        env->GetCharArrayRegion(buffer, start + static_cast<jint>(done), static_cast<jsize>(take), b.units.get());
        if (env->ExceptionCheck()) return;  // the region was checked: only the machine itself fails here
        // Each unit is a character of its own, a surrogate included.
        for (unsigned i = 0; i < take; ++i) b.wide[i] = static_cast<wchar_t>(b.units[i]);
        ok = stream->Write(b.wide.get(), take);
        done += take;
      }
    }
    // Whatever refused it (no binding, a closed stream, the pool), the
    // caller hears of an I/O error.
    if (!ok) ThrowFromError(env, Error::kIOError);
  });
}

JNIEXPORT jint JNICALL Java_edu_brv_nolt_kuv_core_TextStream_read_1(JNIEnv* env, jobject self, jcharArray buffer,
                                                                   jint start, jint count) {
  return RunNative(env, [&]() -> jint {
    TextStream* stream = StreamOf(env, self);
    if (stream == nullptr || !CheckRegion(env, buffer, start, count)) return 0;
    // A stream with no cursor has no text to reach.
    if (count == 0 || !stream->IsBound()) return 0;
    const unsigned total = static_cast<unsigned>(count);
    Buffers b(total < kStep ? total : kStep);
    if (!b.ok()) {
      ThrowFromError(env, Error::kOutOfMemory);
      return 0;
    }
    StreamLock lock(stream, false);
    if (!lock.ok()) return RaiseLast(env);
    // At most count bytes of the text, as one read of count would take
    // them: a step of kStep bytes at a time while the budget lasts, each
    // giving at most as many characters as it reads bytes.
    unsigned budget = total;
    jint produced = 0;
    while (budget > 0) {
      const unsigned take = budget < kStep ? budget : kStep;
      const int saved = errno;
      errno = 0;
      const unsigned n = stream->Read(b.wide.get(), take);
      if (n == 0) {
        // The end of the text, or a binding lost meanwhile; a text
        // rewritten or removed under the stream is refused.
        const int code = errno;
        if (code != 0 && code != static_cast<int>(Error::kNullPointer)) {
          ThrowFromError(env, static_cast<unsigned>(code));
          return 0;
        }
        errno = saved;
        break;
      }
      unsigned used = 0;
      for (unsigned i = 0; i < n; ++i) {
        b.units[i] = static_cast<jchar>(static_cast<uint32_t>(b.wide[i]) & 0xFFFF);
        used += StoredBytes(b.wide[i]);
      }
      env->SetCharArrayRegion(buffer, start + produced, static_cast<jsize>(n), b.units.get());
      if (env->ExceptionCheck()) return 0;
      produced += static_cast<jint>(n);
      if (take < kStep || used >= budget) break;
      budget -= used;
    }
    return produced;
  });
}

JNIEXPORT void JNICALL Java_edu_brv_nolt_kuv_core_TextStream_release_1(JNIEnv* env, jobject self) {
  RunNative(env, [&] {
    TextStream* stream = StreamOf(env, self);
    if (stream == nullptr) return;
    stream->Close();
    delete stream;
    ClearHandle(env, self, clsTextStream);
  });
}

}  // extern "C"
