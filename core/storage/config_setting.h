// Reading and printing one setting of the configuration parts (cache,
// storage, eraser): a number under its key, and "key=value<unit>" with the
// key one byte per character and the number never grouped by a locale.
#ifndef KUVCORE_STORAGE_CONFIG_SETTING_H_
#define KUVCORE_STORAGE_CONFIG_SETTING_H_

#include <cstdint>
#include <ostream>

namespace kuvcore {

class Properties;

namespace setting {

// The number under key; current when the key is absent or its text is not
// a number (logged by the properties).
int32_t LoadInt(const Properties& props, const wchar_t* key, int32_t current);
// The same for an unsigned setting, where any negative number keeps
// current as well.
uint32_t LoadUnsigned(const Properties& props, const wchar_t* key, uint32_t current);

// Writes text one byte per character (keys are ASCII).
void PutText(std::ostream& out, const wchar_t* text);
// Writes key, "=", value and unit.
void Put(std::ostream& out, const wchar_t* key, uint32_t value, const char* unit);
void Put(std::ostream& out, const wchar_t* key, int32_t value, const char* unit);

}  // namespace setting
}  // namespace kuvcore

#endif  // KUVCORE_STORAGE_CONFIG_SETTING_H_
