// Requests and replies of the control API, and the table that routes them.
//
// Routes are written with "{}" for one path segment; the segment is matched
// while still escaped, then handed to the handler percent-decoded, so an id
// holding "/" (sent as %2F) stays one segment:
//
//   Router r;
//   r.Add("POST", "/api/chains/{}/resume", [](const RouteMatch& m, const ApiRequest&) {
//     return JSONReply(json::Object{{"id", m.segments[0]}});
//   });
//   ApiReply reply = r.Dispatch(request);
//
// Dispatch is safe from any thread once the table is built.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/json.h"

namespace dovrin::devhost {

struct ApiRequest {
  std::string method;
  std::string target;  // path and query as sent, still escaped
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header with this name, any letter case; "" when absent.
  std::string Header(std::string_view name) const;
};

struct ApiReply {
  int status = 200;
  std::string body;  // JSON
};

struct RouteMatch {
  std::vector<std::string> segments;         // the "{}" segments, decoded
  std::map<std::string, std::string> query;  // decoded; the first of repeated keys wins
};

using RouteHandler = std::function<ApiReply(const RouteMatch&, const ApiRequest&)>;

class Router {
 public:
  void Add(std::string method, std::string_view pattern, RouteHandler handler);
  // The handler's reply; 404 {"error": ...} for an unknown path and 405 for
  // a known path with another method.
  ApiReply Dispatch(const ApiRequest& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> pattern;  // "{}" matches any one segment
    RouteHandler handler;
  };
  std::vector<Route> routes_;
};

// %XX decoding; with plus_as_space, "+" becomes a blank (query components).
std::string PercentDecode(std::string_view s, bool plus_as_space);
std::map<std::string, std::string> ParseQuery(std::string_view query);

template <class T>
ApiReply JSONReply(const T& value, int status = 200) {
  return ApiReply{status, json::Encode(value)};
}
ApiReply ErrorReply(int status, std::string_view message);

// The body decoded into T; an empty body gives T{}. A body that does not
// decode gives the 400 reply to send instead.
template <class T>
tl::expected<T, ApiReply> DecodeBody(const ApiRequest& request) {
  T out{};
  if (request.body.find_first_not_of(" \t\r\n") == std::string::npos) return out;
  if (auto st = json::DecodeText(request.body, out); !st) {
    return tl::unexpected(ErrorReply(400, "invalid JSON body: " + st.error().message()));
  }
  return out;
}

}  // namespace dovrin::devhost
