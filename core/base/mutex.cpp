// Out-of-line part of Mutex.
#include "core/base/mutex.h"

namespace kuvcore {

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

}  // namespace kuvcore
