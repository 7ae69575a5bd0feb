// Invariant checks shared by the fuzz targets. A violated invariant prints
// what differed and aborts, which libFuzzer reports as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/json.h"

namespace dovrin::fuzz {

[[noreturn]] inline void Violation(std::string_view what, std::string_view a = {},
                                   std::string_view b = {}) {
  std::fprintf(stderr, "invariant violated: %.*s\n  first:  %.*s\n  second: %.*s\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

// Two texts our writer produced that must mean the same JSON value. Compared
// as parsed values, so "\ufffd" and the character itself count as equal.
inline void ExpectSameJSON(std::string_view what, const std::string& a, const std::string& b) {
  if (a == b) return;
  auto va = json::Parse(a);
  auto vb = json::Parse(b);
  if (!va) Violation(std::string(what) + ": written text does not parse", a, va.error().message());
  if (!vb) Violation(std::string(what) + ": written text does not parse", b, vb.error().message());
  if (*va != *vb) Violation(what, a, b);
}

// What the writer made of rec reads back into an equal record: decode ->
// encode -> decode -> encode gives the same JSON. Returns the first encoding.
template <class T>
std::string ExpectRoundTrip(std::string_view what, const T& rec) {
  std::string first = json::Encode(rec);
  T again{};
  if (auto st = json::DecodeText(first, again); !st) {
    Violation(std::string(what) + ": written record does not decode", first, st.error().message());
  }
  ExpectSameJSON(std::string(what) + ": record changed on a round trip", first,
                 json::Encode(again));
  return first;
}

}  // namespace dovrin::fuzz
