/*
 * Builds the bridge's settings from the host's configuration map, the environment and defaults,
 * then checks the addresses. normalizeConfig has no error result: lenient converters turn odd JSON
 * values into text or numbers, and blank or unusable ones give way to the next source.
 * Config::validate does the refusing, using parseURL to split the addresses and isLoopbackHost to
 * judge them. It belongs after normalizeConfig, which is where defaults are filled in.
 */
#include "bridge/config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "support/paths.h"
#include "support/text.h"

namespace dovrin::bridge {

namespace {

constexpr const char* kDefaultSocket = "~/.dovrin/run/dovrin-code.sock";
constexpr int64_t kDefaultHistoryLimit = 500;
constexpr int64_t kMaxHistoryLimit = 1000;

// An unset variable and a blank one both give "", so callers treat them alike.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? TrimSpaceCopy(v) : std::string();
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A number in its default text form: shortest digits, in exponent form when
// the decimal exponent is below -4 or at least 6 (1e+06, 1.5e-05).
std::string formatG(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char sci[64];
  // Without a precision, to_chars writes the shortest digits that read back as the same double.
  // The scientific form of a finite number always has an 'e', so the search below succeeds.
  // Copying into a string also supplies the terminating null that atoi needs.
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  size_t e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  // 0.0001 has exponent -4 and stays fixed; 0.00001 has -5 and becomes 1e-05. 500.0 has exponent 2
  // and prints as 500.
  if (exp < -4 || exp >= 6) {
    // At least two exponent digits: 1e+06, 1e-05.
    std::string mant = s.substr(0, e);
    char sign = exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    return mant + "e" + sign + (a < 10 ? "0" : "") + std::to_string(a);
  }
  char fixed[400];
  auto f = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed);
  return std::string(fixed, f.ptr);
}

// Appends to out and recurses into containers. {"b":[1,null],"a":true} gives map[a:true b:[1
// <nil>]]. Strings are not quoted, so the text cannot be parsed back reliably.
void defaultText(const json::Value& v, std::string& out) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "<nil>"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case boost::json::kind::double_: out += formatG(v.get_double()); return;
    case boost::json::kind::string: out.append(v.get_string().data(), v.get_string().size()); return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& x : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        defaultText(x, out);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      std::vector<std::pair<std::string, const json::Value*>> kv;
      for (const auto& e : v.get_object()) kv.emplace_back(std::string(e.key()), &e.value());
      // Sorting by key makes the text independent of the order in which members were inserted. The
      // stored pointers stay valid because the object is not modified meanwhile.
      std::sort(kv.begin(), kv.end(), [](auto& a, auto& b) { return a.first < b.first; });
      out += "map[";
      bool first = true;
      for (const auto& [k, x] : kv) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        defaultText(*x, out);
      }
      out += ']';
      return;
    }
  }
}

// Empty text counts as all digits, so parseURL accepts "host:" and reports an empty port.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Handles null before defaultText, which would print "<nil>" and make an absent setting look like
// a real value. A numeric token such as 12345 becomes "12345".
std::string stringValue(const json::Value* v) {
  if (v == nullptr || v->is_null()) return "";
  std::string out;
  defaultText(*v, out);
  return TrimSpaceCopy(out);
}

int64_t intValue(const json::Value* v) {
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) {
    double d = std::trunc(v->get_double());
    // Casting a double outside the int64 range is undefined, so the range is checked first. The
    // bound is 2^63: the positive value no longer fits, hence >=, while the negative one does,
    // hence <. NaN needs its own test because it fails both comparisons.
    if (std::isnan(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (v->is_string()) {
    std::string_view s = TrimSpace(std::string_view(v->get_string().data(), v->get_string().size()));
    // from_chars does not accept a leading '+', so it is dropped here.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    int64_t n = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    // The end pointer must reach the end of the text, so "500ms" gives 0 rather than 500; a number
    // too large for int64 also gives 0.
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
    return n;
  }
  return 0;
}

// Expects a host without port or brackets, as parseURL leaves it in hostname; "[::1]" does not
// match.
bool isLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

Result<URLParts> parseURL(std::string_view url) {
  URLParts out;
  std::string_view rest = url;
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view sch = rest.substr(0, colon);
    bool ok = std::isalpha(static_cast<unsigned char>(sch[0])) != 0;
    for (char c : sch) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') ok = false;
    }
    if (ok) {
      out.scheme = std::string(sch);
      rest.remove_prefix(colon + 1);
    } else {
      size_t slash = rest.find('/');
      if (slash == std::string_view::npos || slash > colon) {
        return Failf("parse {}: first path segment in URL cannot contain colon", Quote(url));
      }
    }
  } else if (colon == 0) {
    return Failf("parse {}: missing protocol scheme", Quote(url));
  }
  if (rest.substr(0, 2) != "//") return out;  // no authority
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  // User information ends at the last '@'. Dropping it first keeps a user name or password from
  // being taken for the host.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  out.host = std::string(auth);
  // An IPv6 address contains colons itself, so the port is looked for only after the bracket:
  // "[::1]:8000" gives hostname "::1" and port "8000".
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return Failf("parse {}: missing ']' in host", Quote(url));
    out.hostname = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':' || !allDigits(after.substr(1))) {
        return Failf("parse {}: invalid port {} after host", Quote(url), Quote(after));
      }
      out.port = std::string(after.substr(1));
    }
    return out;
  }
  // Without brackets the last colon starts the port, so a bare "::1" splits into hostname ":" and
  // port "1" and is not recognized as loopback.
  size_t pc = auth.rfind(':');
  if (pc != std::string_view::npos) {
    std::string_view port = auth.substr(pc + 1);
    if (!allDigits(port)) return Failf("parse {}: invalid port {} after host", Quote(url), Quote(auth.substr(pc)));
    out.port = std::string(port);
    out.hostname = std::string(auth.substr(0, pc));
  } else {
    out.hostname = std::string(auth);
  }
  return out;
}

Config normalizeConfig(const json::Object& config) {
  // Affects only the default base URL. The text is not checked here; a port such as "abc" makes
  // parseURL fail later in validate.
  std::string port = envTrimmed("API_PORT");
  if (port.empty()) port = "8000";
  Config c;
  c.SocketPath = kDefaultSocket;
  c.APIBase = "http://127.0.0.1:" + port;
  c.HistoryLimit = kDefaultHistoryLimit;

  // The fields already hold defaults, so these flags record whether the map supplied a value. A
  // blank value leaves its flag false, and the environment still counts.
  bool have_socket = false, have_base = false, have_token = false;
  if (auto s = stringValue(config.if_contains("socket_path")); !s.empty()) {
    c.SocketPath = s;
    have_socket = true;
  }
  if (auto s = stringValue(config.if_contains("api_base")); !s.empty()) {
    c.APIBase = trimTrailingSlashes(s);
    have_base = true;
  }
  if (auto s = stringValue(config.if_contains("api_token")); !s.empty()) {
    c.APIToken = s;
    have_token = true;
  }
  if (int64_t n = intValue(config.if_contains("history_limit")); n > 0) {
    // 5000 is cut to 1000; zero, negative or unparsable values keep the default of 500.
    c.HistoryLimit = std::min(n, kMaxHistoryLimit);
  }
  if (!have_socket) {
    if (auto s = envTrimmed("DOVRIN_CODE_SOCKET"); !s.empty()) c.SocketPath = s;
  }
  if (!have_base) {
    if (auto s = envTrimmed("DOVRIN_API_BASE"); !s.empty()) c.APIBase = trimTrailingSlashes(s);
  }
  if (!have_token) {
    if (auto s = envTrimmed("DOVRIN_API_TOKEN"); !s.empty()) c.APIToken = s;
  }
  // Done last, so that one call covers the path whichever source it came from, including the
  // default with its "~".
  c.SocketPath = expandUser(c.SocketPath);
  return c;
}

Status Config::validate() const {
  if (TrimSpace(SocketPath).empty()) return Failf("socket_path is required");
  // A prefix test. Any other non-blank text is taken as a Unix socket path and not examined
  // further.
  if (SocketPath.rfind("tcp://", 0) == 0) {
    auto u = parseURL(SocketPath);
    if (!u || u->host.empty()) return Failf("tcp socket_path must include an address");
    if (!isLoopbackHost(u->hostname)) return Failf("tcp socket_path must use a loopback host");
  }
  auto api = parseURL(APIBase);
  // "localhost:8000" is refused here: parseURL reads "localhost" as the scheme and leaves the host
  // empty.
  if (!api || api->scheme.empty() || api->host.empty()) {
    return Failf("api_base must be an absolute HTTP URL");
  }
  // A loopback host passes without a token; for any other host a token of blanks counts as none.
  if (isLoopbackHost(api->hostname) || !TrimSpace(APIToken).empty()) return Ok();
  return Failf("api_base must use a loopback host unless api_token is set");
}

}  // namespace dovrin::bridge
