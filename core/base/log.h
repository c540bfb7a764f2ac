// Named logging. A LogProducer takes, when it is constructed, the consumer
// that LogMngr has registered under its name (else the default consumer)
// and keeps it for its lifetime; it hands each message with its level to
// that consumer. Levels are numbers, higher is more severe; a consumer
// accepts messages at or above its own level. Messages are narrow, one byte
// per character.
#ifndef KUVCORE_BASE_LOG_H_
#define KUVCORE_BASE_LOG_H_

#include <cwchar>

namespace kuvcore {

class LogLevel {
 public:
  static constexpr unsigned short kDebug = 0;
  static constexpr unsigned short kFine = 20;
  static constexpr unsigned short kConfig = 30;
  static constexpr unsigned short kInfo = 40;
  static constexpr unsigned short kWarning = 50;
  static constexpr unsigned short kSevere = 60;
  static constexpr unsigned short kOff = 100;

  static const char* const DEBUG_STR;    // "DEBUG"
  static const char* const FINE_STR;     // "FINE"
  static const char* const CONFIG_STR;   // "CONFIG"
  static const char* const INFO_STR;     // "INFO"
  static const char* const WARNING_STR;  // "WARNING"
  static const char* const SEVERE_STR;   // "SEVERE"
  static const char* const OFF_STR;      // "OFF"

  // The name of a named level; null for every other number.
  static const char* GetString(unsigned short level);
  // The level whose name is exactly name (bytes, case-sensitive); false
  // when there is none.
  static bool FromString(const char* name, unsigned short* level);
};

// Abstract sink of log messages.
class LogConsumer {
 public:
  LogConsumer() : level_(LogLevel::kInfo) {}
  virtual ~LogConsumer();
  LogConsumer(const LogConsumer&) = delete;
  LogConsumer& operator=(const LogConsumer&) = delete;

  // Sets the level; returns true.
  bool Init(unsigned short level) {
    level_ = level;
    return true;
  }
  unsigned short GetLevel() const { return level_; }
  // Whether a message at level passes this consumer.
  bool Accepts(unsigned short level) const { return level >= level_; }

  // Receives one message of the named producer.
  virtual void NotifyLog(const char* producer, unsigned short level, const char* message) = 0;

 private:
  unsigned short level_;
};

// Base of every engine class that reports anything. The name and consumer
// never change after construction, so logging takes no lock here.
class LogProducer {
 public:
  // Copies name and keeps consumer (not owned, may be null). Engine classes
  // pass their LOGGER_NAME and LogMngr::Get of it.
  LogProducer(const char* name, LogConsumer* consumer);
  virtual ~LogProducer();
  LogProducer(const LogProducer&) = delete;
  LogProducer& operator=(const LogProducer&) = delete;

  const char* GetLoggerName() const { return name_; }
  LogConsumer* GetLogConsumer() const { return consumer_; }
  // The test every log site makes before it builds a message.
  bool IsLoggable(unsigned short level) const {
    return consumer_ != nullptr && consumer_->Accepts(level);
  }

  // Hands the message to the consumer, if any; does not test the level.
  void Log(unsigned short level, const char* message) const;
  void LogSevere(const char* message) const { Log(LogLevel::kSevere, message); }
  // Tests the level, then formats (wide printf rules: "%s" narrow, "%S" and
  // "%ls" wide), narrows to one byte per character and logs.
  void LogFormat(unsigned short level, const wchar_t* format, ...) const;

 private:
  char* name_;
  LogConsumer* consumer_;
};

// Process-wide registry from producer names to consumers, with a default.
// It owns no consumer and has no lock: it changes only at engine start and
// release, while no other thread constructs producers.
class LogMngr {
 public:
  // The consumer registered under exactly name (null when null was
  // registered), else the default.
  static LogConsumer* Get(const char* name);
  // Registers consumer under name, replacing an earlier registration;
  // returns consumer (null with errno 36 when memory ran out).
  static LogConsumer* Set(const char* name, LogConsumer* consumer);
  static void SetDefault(LogConsumer* consumer) { def = consumer; }
  static LogConsumer* GetDefault() { return def; }
  // Removes every registration and the default.
  static void Clear();

 private:
  static LogConsumer* def;
};

}  // namespace kuvcore

#endif  // KUVCORE_BASE_LOG_H_
