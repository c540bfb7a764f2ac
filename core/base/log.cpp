// Log levels, producers and the registry of consumers.
#include "core/base/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>

#include "core/base/error.h"
#include "core/base/string.h"

namespace kuvcore {

const char* const LogLevel::DEBUG_STR = "DEBUG";
const char* const LogLevel::FINE_STR = "FINE";
const char* const LogLevel::CONFIG_STR = "CONFIG";
const char* const LogLevel::INFO_STR = "INFO";
const char* const LogLevel::WARNING_STR = "WARNING";
const char* const LogLevel::SEVERE_STR = "SEVERE";
const char* const LogLevel::OFF_STR = "OFF";

constexpr unsigned short LogLevel::kDebug;
constexpr unsigned short LogLevel::kFine;
constexpr unsigned short LogLevel::kConfig;
constexpr unsigned short LogLevel::kInfo;
constexpr unsigned short LogLevel::kWarning;
constexpr unsigned short LogLevel::kSevere;
constexpr unsigned short LogLevel::kOff;

const char* LogLevel::GetString(unsigned short level) {
  switch (level) {
    case kDebug: return DEBUG_STR;
    case kFine: return FINE_STR;
    case kConfig: return CONFIG_STR;
    case kInfo: return INFO_STR;
    case kWarning: return WARNING_STR;
    case kSevere: return SEVERE_STR;
    case kOff: return OFF_STR;
    default: return nullptr;
  }
}

bool LogLevel::FromString(const char* name, unsigned short* level) {
  static const unsigned short kLevels[] = {kDebug, kFine, kConfig, kInfo, kWarning, kSevere, kOff};
  if (!name) return false;
  for (unsigned short l : kLevels) {
    if (std::strcmp(name, GetString(l)) == 0) {
      *level = l;
      return true;
    }
  }
  return false;
}

LogConsumer::~LogConsumer() {}

namespace {
char kNoName[] = "";
}  // namespace

LogProducer::LogProducer(const char* name, LogConsumer* consumer)
    : name_(kNoName), consumer_(consumer) {
  if (name && *name) {
    size_t n = std::strlen(name);
    char* copy = new (std::nothrow) char[n + 1];
    if (copy) {
      std::memcpy(copy, name, n + 1);
      name_ = copy;
    }
  }
}

LogProducer::~LogProducer() {
  if (name_ != kNoName) delete[] name_;
}

void LogProducer::Log(unsigned short level, const char* message) const {
  if (consumer_) consumer_->NotifyLog(name_, level, message ? message : "");
}

void LogProducer::LogFormat(unsigned short level, const wchar_t* format, ...) const {
  if (!IsLoggable(level)) return;
  int saved = errno;  // a log line must not replace the caller's error code
  String text;
  va_list args;
  va_start(args, format);
  text.FormatV(format, args);
  va_end(args);
  String::MBString narrow = text.GetMBS();
  Log(level, narrow.c_str());
  errno = saved;
}

LogConsumer* LogMngr::def = nullptr;

namespace {
// Built on first use, so producers constructed during static
// initialisation find it ready; never destroyed, for the same reason at exit.
// The comparator is transparent: a lookup by C text builds no key, so a
// producer's construction allocates nothing here.
typedef std::map<std::string, LogConsumer*, std::less<>> ConsumerMap;
ConsumerMap& Registry() {
  alignas(ConsumerMap) static unsigned char storage[sizeof(ConsumerMap)];
  static ConsumerMap* m = new (storage) ConsumerMap();  // an empty map takes no memory
  return *m;
}
}  // namespace

LogConsumer* LogMngr::Get(const char* name) {
  ConsumerMap& m = Registry();
  if (m.empty() || !name) return def;
  auto it = m.find(name);
  return it == m.end() ? def : it->second;
}

LogConsumer* LogMngr::Set(const char* name, LogConsumer* consumer) {
  try {
    Registry()[name ? name : ""] = consumer;
  } catch (const std::bad_alloc&) {
    Error::Set(Error::kOutOfMemory);
    return nullptr;
  }
  return consumer;
}

void LogMngr::Clear() {
  Registry().clear();
  def = nullptr;
}

}  // namespace kuvcore
