/*
 * Converts between RFC 3339 text and Time, doing the calendar arithmetic itself with no time zone
 * data. Formatting shifts the instant by its offset, splits it into days and seconds of the day,
 * and turns the days into a date; parsing runs the same path backwards. The two civil-date helpers
 * are inverses and count years from March, which puts the leap day at the end of the year.
 * FloorDiv keeps the splits correct for instants before 1970.
 */
#include "support/time.h"

#include <chrono>

namespace dovrin {
namespace {

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the previous year. For 1970-01-01: y = 1969,
  // era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // An era is 400 years, or 146097 days. The adjustment for negative z rounds the division down,
  // so doe stays within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: without it, 146096 would give year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds toward negative infinity where / truncates toward zero: FloorDiv(-1, 86400) is -1, which
// leaves second 86399 of the day before. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Accepts digits only, with no sign or space. On failure out may hold a partial value, so use it
// only after true.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Flooring keeps nsec within 0..999999999 even for a clock set before 1970.
  return Time{FloorDiv(ns, 1000000000), static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000), 0};
}

namespace {

// Writes v as exactly n decimal digits (0 <= v < 10^n).
char* PutDigits(char* p, int64_t v, int n) {
  // Fills from the right, so short values get leading zeros; the returned pointer is where the
  // next field goes.
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + n;
}

}  // namespace

std::string FormatRFC3339(const Time& t) {
  int64_t local = t.unix_sec + t.offset_sec;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  const int off_abs = t.offset_sec < 0 ? -t.offset_sec : t.offset_sec;
  // Guards the digit widths that PutDigits relies on below. Within these limits the longest text
  // is 19 + 10 + 6 = 35 characters, which fits buf.
  if (y < 0 || y > 9999 || off_abs / 3600 > 99 || t.nsec < 0 || t.nsec > 999999999) {
    // Outside the fixed-width form every timestamp here has.
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, secs / 3600,
                                  (secs / 60) % 60, secs % 60);
    if (t.nsec != 0) {
      std::string frac = fmt::format("{:09d}", t.nsec);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += '.';
      out += frac;
    }
    if (t.offset_sec == 0) {
      out += 'Z';
    } else {
      out += fmt::format("{}{:02d}:{:02d}", t.offset_sec < 0 ? '-' : '+', off_abs / 3600,
                         (off_abs / 60) % 60);
    }
    return out;
  }
  // Timestamps are written for every record; formatting by hand keeps that
  // cheap.
  char buf[40];
  char* p = PutDigits(buf, y, 4);
  *p++ = '-';
  p = PutDigits(p, m, 2);
  *p++ = '-';
  p = PutDigits(p, d, 2);
  *p++ = 'T';
  p = PutDigits(p, secs / 3600, 2);
  *p++ = ':';
  p = PutDigits(p, (secs / 60) % 60, 2);
  *p++ = ':';
  p = PutDigits(p, secs % 60, 2);
  if (t.nsec != 0) {
    *p++ = '.';
    char* frac = p;
    // Nine digits are written and the trailing zeros then dropped: 120000000 ends as ".12". As
    // nsec is not zero, at least one digit stays after the point.
    p = PutDigits(p, t.nsec, 9);
    while (p > frac && p[-1] == '0') --p;
  }
  if (t.offset_sec == 0) {
    *p++ = 'Z';
  } else {
    *p++ = t.offset_sec < 0 ? '-' : '+';
    p = PutDigits(p, off_abs / 3600, 2);
    *p++ = ':';
    p = PutDigits(p, (off_abs / 60) % 60, 2);
  }
  return std::string(buf, p);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {}: not an RFC 3339 timestamp", Quote(s)); };
  int year, mon, day, hh, mm, ss;
  // The length test comes before the direct indexing: 19 characters of date and time plus at least
  // a "Z" make 20.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mon) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hh) || s[13] != ':' || !Digits(s, 14, 2, mm) || s[16] != ':' ||
      !Digits(s, 17, 2, ss)) {
    return bad();
  }
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 59) {
    return Failf("parsing time {}: field out of range", Quote(s));
  }
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is truncated, not rounded.
      // ".12" adds 100000000 and 20000000.
      if (pos - start < 9) {
        nsec += static_cast<int32_t>((s[pos] - '0') * scale);
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // pos is still at the sign, and the bounds test must come before s[pos + 3] is read.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day));
  int64_t local = days * 86400 + hh * 3600 + mm * 60 + ss;
  // Local time minus offset is UTC: 03:04:05+02:00 is stored as 01:04:05 with offset 7200, so
  // formatting restores the original text. "-00:00" gives offset 0 and is written back as "Z".
  return Time{local - offset, nsec, offset};
}

}  // namespace dovrin
