/*
 * Turns a request target into a handler call. A route pattern and a request path go through the
 * same splitter, so matching is a comparison of two segment lists. Percent-decoding comes after
 * the split, for captured segments and for query parts, which keeps an escaped separator inside
 * its segment or value. Adding routes changes the table without a lock, so it must be finished
 * before requests are dispatched.
 */
#include "devhost/router.h"

#include <strings.h>

namespace dovrin::devhost {

namespace {

// Drops one leading slash and keeps empty segments: "/api/chains" gives {"api", "chains"}, "/api/"
// gives {"api", ""}, and both "/" and "" give {""}.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  if (!path.empty() && path.front() == '/') start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ApiRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The sizes are compared first because the bounded compare alone would accept a mere prefix.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

std::string PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two hex digits after the percent sign: "%2F" gives 2 * 16 + 15 = 47, a
    // slash. A cut-off or malformed one such as "%4" or "%zz" is copied through as it stands.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(start, amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string key = PercentDecode(pair.substr(0, eq), true);
      std::string value =
          eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
      // emplace leaves an existing key alone, so "a=1&a=2&b" gives a = "1" and b = "".
      out.emplace(std::move(key), std::move(value));
    }
    start = amp + 1;
  }
  return out;
}

ApiReply ErrorReply(int status, std::string_view message) {
  return JSONReply(json::Object{{"error", message}}, status);
}

void Router::Add(std::string method, std::string_view pattern, RouteHandler handler) {
  routes_.push_back(Route{std::move(method), splitPath(pattern), std::move(handler)});
}

ApiReply Router::Dispatch(const ApiRequest& request) const {
  std::string_view target = request.target;
  std::string_view raw_query;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    raw_query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  const std::vector<std::string> segments = splitPath(target);
  // Remembers a route that fits the path but not the method, which makes the final answer 405
  // instead of 404.
  bool path_known = false;
  for (const auto& route : routes_) {
    if (route.pattern.size() != segments.size()) continue;
    RouteMatch m;
    bool ok = true;
    for (size_t i = 0; ok && i < segments.size(); ++i) {
      if (route.pattern[i] == "{}") {
        // An empty segment never fills a placeholder, so "/api/chains/" does not reach
        // "/api/chains/{}".
        if (segments[i].empty())
          ok = false;
        else
          m.segments.push_back(PercentDecode(segments[i], false));
      } else {
        ok = route.pattern[i] == segments[i];
      }
    }
    if (!ok) continue;
    path_known = true;
    if (route.method != request.method) continue;
    m.query = ParseQuery(raw_query);
    // Routes are tried in the order they were added; the first fit of path and method wins.
    return route.handler(m, request);
  }
  if (path_known) return ErrorReply(405, "method not allowed: " + request.method);
  return ErrorReply(404, "not found: " + request.method + " " + std::string(target));
}

}  // namespace dovrin::devhost
