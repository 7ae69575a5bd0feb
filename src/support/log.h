// The process logger: one line per record on standard error.
//
//   2026/12/15 03:21:31 INFO dovrin_code.ready component=pluginsdk socket_path=/tmp/x.sock
//
// Local date and time, the level, the event name, then key=value attributes
// (the logger's own first, then the record's). Values that hold blanks, quotes,
// "=" or control characters are quoted. Records below info are dropped, or
// below the level that DOVRIN_LOG_LEVEL names (debug, info, warn, error; read
// at the first record).
//
//   Logger log = Logger().With("component", "pluginbus.conn");
//   log.Warn("pluginsdk.emit_failed", {{"err", err.message()}});
//
// Safe to use from any thread; each record is written whole.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovrin {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct LogAttr {
  std::string key;
  std::string value;
};

class Logger {
 public:
  Logger() = default;
  // A logger that adds this attribute to every record.
  Logger With(std::string key, std::string value) const;

  void Log(LogLevel level, std::string_view event, const std::vector<LogAttr>& attrs = {}) const;
  void Debug(std::string_view event, const std::vector<LogAttr>& attrs = {}) const {
    Log(LogLevel::kDebug, event, attrs);
  }
  void Info(std::string_view event, const std::vector<LogAttr>& attrs = {}) const {
    Log(LogLevel::kInfo, event, attrs);
  }
  void Warn(std::string_view event, const std::vector<LogAttr>& attrs = {}) const {
    Log(LogLevel::kWarn, event, attrs);
  }

 private:
  std::vector<LogAttr> attrs_;
};

// The level a name stands for ("debug", "info", "warn" or "warning", "error",
// in any case); none for another name.
std::optional<LogLevel> ParseLogLevel(std::string_view name);
// Replaces the lowest level written (for tests; programs use DOVRIN_LOG_LEVEL).
void SetLogLevel(LogLevel level);

// Formats one record (without the trailing line feed); exposed for tests.
std::string FormatLogLine(LogLevel level, std::string_view event,
                          const std::vector<LogAttr>& attrs);

// Replaces where lines go (default: standard error); an empty function
// restores the default. For tests.
void SetLogSink(std::function<void(std::string_view line)> sink);

}  // namespace dovrin
