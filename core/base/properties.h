// Properties: an ordered table of named text settings, loaded from a file
// of name=value lines or filled by hand, read back as text, booleans or
// integers. The configuration parts read their keys from it.
#ifndef KUVCORE_BASE_PROPERTIES_H_
#define KUVCORE_BASE_PROPERTIES_H_

#include <cstdint>
#include <ostream>
#include <vector>

#include "core/base/log.h"
#include "core/base/string.h"

namespace kuvcore {

class Properties : public LogProducer {
 public:
  static const char* const LOGGER_NAME;  // "Properties"

  struct Property {
    Property(const wchar_t* n, const wchar_t* v) : name(n), value(v) {}
    String name;  // compared exactly, case matters
    String value;
  };

  Properties();
  ~Properties() override;
  Properties(const Properties&) = delete;
  Properties& operator=(const Properties&) = delete;

  // Replaces the value of an existing name (its position stays) or appends
  // a new property. False with errno 36 when memory runs out.
  bool Set(const wchar_t* name, const wchar_t* value);

  // The property of that name, or null.
  Property* Retrieve(const wchar_t* name);
  const Property* Scan(const wchar_t* name) const;

  // The value text, or def when the name is not set. The text stays valid
  // until that property is set again or the table is cleared or destroyed.
  const wchar_t* Get(const wchar_t* name, const wchar_t* def = nullptr) const;
  // "true"/"false" in any case; def when not set. Any other value logs at
  // SEVERE, sets errno 6 and gives false.
  bool GetBool(const wchar_t* name, bool def = false) const;
  // A base-10 32-bit integer (leading white space and a sign allowed, the
  // whole text read; an empty value is 0); def when not set. Anything else,
  // a number outside the 32-bit range included, logs at SEVERE, sets errno
  // 6 and gives INT32_MIN.
  int32_t GetInt(const wchar_t* name, int32_t def = INT32_MIN) const;

  // Removes every property.
  void Clear();
  // Writes name=value lines in table order, flushing after each.
  void Dump(std::wostream& out) const;
  // Sets every name=value line of the file on top of the table (lines
  // without "=" are skipped; nothing is trimmed). A file that cannot be
  // opened logs a WARNING and leaves the table unchanged.
  void Load(const wchar_t* path);

  size_t Size() const { return table_.size(); }
  const Property& At(size_t i) const { return *table_[i]; }

 private:
  // Logs "Error formatting the property ..." for kind and sets errno 6.
  void ReportFormat(const Property& p, const wchar_t* kind) const;

  // Pointers, so that a value text handed out stays put when the table
  // grows.
  std::vector<Property*> table_;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_PROPERTIES_H_
