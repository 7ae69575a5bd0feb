/*
 * Turns log calls into single text lines and hands them to a sink function or standard error. A
 * record passes the level check first, then has the logger's attributes joined with its own, is
 * formatted, and is written under one mutex. That mutex, the sink and the minimum level are
 * process-wide, each created on first use.
 */
#include "support/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "support/error.h"
#include "support/fd_io.h"
#include "support/mutex.h"
#include "support/text.h"

namespace dovrin {
namespace {

// Guards the sink, and keeps lines from interleaving on stderr.
Mutex& SinkMu() {
  // Allocated once and not deleted, so code that logs while static objects are being destroyed
  // still finds a live mutex; the sink and the level are kept the same way.
  static auto* mu = new Mutex();
  return *mu;
}
std::function<void(std::string_view)>& Sink() {
  static auto* s = new std::function<void(std::string_view)>();
  return *s;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    // A byte that does not decode shows up as U+FFFD with length 1; a real U+FFFD takes three
    // bytes in UTF-8 and passes this test.
    if (r == 0xFFFD && len == 1) return true;
    if (r == ' ' || r == '"' || r == '=' || r < 0x21 || r == 0x7f || IsSpaceRune(r)) return true;
    i += len;
  }
  return false;
}

const char* LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

void AppendAttr(std::string& out, const LogAttr& a) {
  out += ' ';
  out += a.key;
  out += '=';
  out += NeedsQuoting(a.value) ? Quote(a.value) : a.value;
}

// The lowest level written.
std::atomic<int>& MinLevel() {
  // Runs once, on the first record or SetLogLevel call; an unset or unknown DOVRIN_LOG_LEVEL
  // leaves info.
  static auto* level = [] {
    LogLevel l = LogLevel::kInfo;
    if (const char* env = std::getenv("DOVRIN_LOG_LEVEL")) l = ParseLogLevel(env).value_or(l);
    return new std::atomic<int>(static_cast<int>(l));
  }();
  return *level;
}

}  // namespace

std::optional<LogLevel> ParseLogLevel(std::string_view name) {
  std::string n = TrimSpaceCopy(name);
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "debug") return LogLevel::kDebug;
  if (n == "info") return LogLevel::kInfo;
  if (n == "warn" || n == "warning") return LogLevel::kWarn;
  if (n == "error") return LogLevel::kError;
  return std::nullopt;
}

void SetLogLevel(LogLevel level) { MinLevel().store(static_cast<int>(level)); }


Logger Logger::With(std::string key, std::string value) const {
  // Works on a copy, so the original logger is unchanged and chained calls add up in order. A
  // repeated key is kept twice.
  Logger l = *this;
  l.attrs_.push_back({std::move(key), std::move(value)});
  return l;
}

std::string FormatLogLine(LogLevel level, std::string_view event,
                          const std::vector<LogAttr>& attrs) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                LevelName(level));
  // The event goes out as it is; only attribute values are quoted.
  out += event;
  for (const auto& a : attrs) AppendAttr(out, a);
  return out;
}

void Logger::Log(LogLevel level, std::string_view event, const std::vector<LogAttr>& attrs) const {
  // Compares the enum's numbers: with the minimum at kInfo (0), kDebug (-4) is dropped before
  // anything is copied or formatted.
  if (static_cast<int>(level) < MinLevel().load(std::memory_order_relaxed)) return;
  std::vector<LogAttr> all = attrs_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  std::string line = FormatLogLine(level, event, all);
  MutexLock g(SinkMu());
  // The sink runs with the mutex held, so it must not log or call SetLogSink: the mutex is not
  // recursive.
  if (Sink()) {
    Sink()(line);
    return;
  }
  line += '\n';
  (void)WriteAll(STDERR_FILENO, line);  // nowhere left to report a failing stderr
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  MutexLock g(SinkMu());
  Sink() = std::move(sink);
}

}  // namespace dovrin
