// The bridge's configuration: where clients connect, where the host's control
// API is, its token and the default history size.
//
//   Config cfg = normalizeConfig(hostConfigMap);
//   if (auto st = cfg.validate(); !st) return st;
//
// A configuration key wins over its environment variable, which wins over the
// default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/json.h"

namespace dovrin::bridge {

struct Config {
  std::string SocketPath;  // a Unix socket path, or "tcp://" + loopback host:port
  std::string APIBase;     // without trailing "/"
  std::string APIToken;    // may be empty; never logged
  int64_t HistoryLimit = 0;

  // The first failing rule's exact message, or success.
  Status validate() const;
};

Config normalizeConfig(const json::Object& config);

// Any JSON value as trimmed text: null/absent give "", text is trimmed, other
// values are printed in their default text form.
std::string stringValue(const json::Value* v);
// Integers as they are, doubles truncated toward zero, text parsed as a
// base-10 integer (0 when it does not parse), anything else 0.
int64_t intValue(const json::Value* v);
// True for exactly "127.0.0.1", "localhost" and "::1".
bool isLoopbackHost(std::string_view host);

// The parts of a URL the bridge looks at.
struct URLParts {
  std::string scheme;
  std::string host;      // as written, with any port and brackets
  std::string hostname;  // without port and brackets
  std::string port;
};
// Parses an absolute or relative URL; fails on malformed authority parts
// (bad port, unclosed bracket) and on a colon in a scheme-less first segment.
Result<URLParts> parseURL(std::string_view url);

}  // namespace dovrin::bridge
