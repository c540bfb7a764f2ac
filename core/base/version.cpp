// The engine's version text.
#include "core/base/version.h"

namespace kuvcore {
const char* EngineVersion() { return "4.5.1"; }
}  // namespace kuvcore
