// Timestamps.
//
// Time is an instant with nanosecond precision and the UTC offset it was
// written with. The zero Time is January 1 of year 1, 00:00:00 UTC. Text form
// is RFC 3339 with up to nine fraction digits, trailing zeros dropped:
//
//   FormatRFC3339(Now())            // "2026-12-15T03:21:31.123456789Z"
//   ParseRFC3339("2026-01-02T03:04:05+02:00")
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace dovrin {

struct Time {
  // Seconds since the Unix epoch of the instant (UTC).
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unix_sec = kZeroUnix;
  int32_t nsec = 0;        // 0..999999999
  int32_t offset_sec = 0;  // zone offset the instant is written with; 0 is "Z"

  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }
  // The same instant written in UTC.
  Time UTC() const { return Time{unix_sec, nsec, 0}; }
  // Nanoseconds since the Unix epoch (valid for years 1678..2262).
  int64_t UnixNano() const { return unix_sec * 1000000000 + nsec; }

  friend bool operator==(const Time& a, const Time& b) {
    return a.unix_sec == b.unix_sec && a.nsec == b.nsec;
  }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.unix_sec != b.unix_sec) return a.unix_sec <=> b.unix_sec;
    return a.nsec <=> b.nsec;
  }
};

// The current wall-clock time, in UTC.
Time Now();

std::string FormatRFC3339(const Time& t);
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace dovrin
