// The engine's version text, reported to callers.
#ifndef KUVCORE_BASE_VERSION_H_
#define KUVCORE_BASE_VERSION_H_
namespace kuvcore {
const char* EngineVersion();
}  // namespace kuvcore
#endif  // KUVCORE_BASE_VERSION_H_
