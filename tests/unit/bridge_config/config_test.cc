// The bridge configuration: how the host's map, the environment and the
// defaults combine, and which configurations are refused.
#include "bridge/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dovrin::bridge {
namespace {

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Sets (or, for none, unsets) variables for a scope and restores them after.
class ScopedEnv {
 public:
  // Saves and applies one variable at a time, so a name listed twice is saved twice, the second
  // time with the value the first entry just set. The destructor relies on this order.
  explicit ScopedEnv(const Env& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = ::getenv(name.c_str());
      // The value is copied before setenv or unsetenv runs, because those calls may invalidate the
      // pointer getenv returned. An unset variable is kept as nullopt, which is distinct from one
      // set to the empty string.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnv() {
    // Restoring in reverse makes the oldest saved value win. With A=1 outside and entries A=2,
    // A=3, the list holds 1 then 2; going backwards sets 2 and then 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env saved_;
};

// Every variable the configuration reads, cleared, with a known home.
const Env kCleanEnv = {{"HOME", "/home/dev"},
                       {"API_PORT", std::nullopt},
                       {"DOVRIN_CODE_SOCKET", std::nullopt},
                       {"DOVRIN_API_BASE", std::nullopt},
                       {"DOVRIN_API_TOKEN", std::nullopt}};

// The host's map as it arrives over the bus: numbers are doubles.
json::Object Map(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  // EXPECT_TRUE only records a failure and carries on, so this check keeps the next line from
  // reading a missing or non-object value.
  if (!v || !v->is_object()) return {};
  // Converts after parsing so the configuration code sees the host's number type: 1000 in the text
  // reaches it as the double 1000.0.
  return json::ToGeneric(*v).as_object();
}

// The default socket path with ~ expanded to the HOME of kCleanEnv; the case without HOME expects
// the ~ to stay.
constexpr const char* kSock = "/home/dev/.dovrin/run/dovrin-code.sock";
constexpr const char* kBase = "http://127.0.0.1:8000";

// Each row runs normalizeConfig and then validate, and states the fields even for refused
// configurations, since normalizing fills them in first. A key in the map beats its variable,
// which beats the default, and blank text counts as not set. An api_base of "/" is not blank, so
// it beats DOVRIN_API_BASE, and only then loses its slash and ends up empty and refused.
TEST(Config, NormalizeAndValidate) {
  struct Case {
    std::string name;
    std::string map;
    Env env;  // applied over kCleanEnv
    std::string socket;
    std::string base;
    std::string token;
    // Zero, negative or unreadable values give 500, values above 1000 give 1000, and fractions are
    // dropped: 12.9 gives 12.
    int64_t limit;
    std::string err;  // "" when valid
    // clang-format off
  } cases[] = {
      // name, map, env, socket, base, token, limit, error
      {"empty map, no variables", "{}", {}, kSock, kBase, "", 500, ""},
      {"API_PORT with blanks", "{}", {{"API_PORT", " 9123 "}},
       kSock, "http://127.0.0.1:9123", "", 500, ""},
      {"blank API_PORT", "{}", {{"API_PORT", "  "}}, kSock, kBase, "", 500, ""},
      {"history above the cap", R"({"history_limit":1001})", {}, kSock, kBase, "", 1000, ""},
      {"history at the cap", R"({"history_limit":1000})", {}, kSock, kBase, "", 1000, ""},
      {"history zero", R"({"history_limit":0})", {}, kSock, kBase, "", 500, ""},
      {"history negative", R"({"history_limit":-1})", {}, kSock, kBase, "", 500, ""},
      {"history null", R"({"history_limit":null})", {}, kSock, kBase, "", 500, ""},
      {"history not a number", R"({"history_limit":"abc"})", {}, kSock, kBase, "", 500, ""},
      {"history number as text", R"({"history_limit":"42"})", {}, kSock, kBase, "", 42, ""},
      {"history fraction", R"({"history_limit":12.9})", {}, kSock, kBase, "", 12, ""},
      {"history of one", R"({"history_limit":1})", {}, kSock, kBase, "", 1, ""},
      {"trailing slashes", R"({"api_base":"http://127.0.0.1:9000///"})", {},
       kSock, "http://127.0.0.1:9000", "", 500, ""},
      {"slash only counts as set", R"({"api_base":"/"})",
       {{"DOVRIN_API_BASE", "http://127.0.0.1:7000"}},
       kSock, "", "", 500, "api_base must be an absolute HTTP URL"},
      {"host and port without scheme", R"({"api_base":"127.0.0.1:8000"})", {},
       kSock, "127.0.0.1:8000", "", 500, "api_base must be an absolute HTTP URL"},
      {"name and port without scheme", R"({"api_base":"localhost:8000"})", {},
       kSock, "localhost:8000", "", 500, "api_base must be an absolute HTTP URL"},
      {"scheme is not examined", R"({"api_base":"ftp://127.0.0.1:21"})", {},
       kSock, "ftp://127.0.0.1:21", "", 500, ""},
      {"API base from the variable, slashes dropped", "{}",
       {{"DOVRIN_API_BASE", " http://127.0.0.1:9999// "}},
       kSock, "http://127.0.0.1:9999", "", 500, ""},
      {"blank api_base falls back to the variable", R"({"api_base":"  "})",
       {{"DOVRIN_API_BASE", "http://localhost:1"}},
       kSock, "http://localhost:1", "", 500, ""},
      {"key wins over variable", R"({"api_base":"http://[::1]:2"})",
       {{"DOVRIN_API_BASE", "http://localhost:1"}},
       kSock, "http://[::1]:2", "", 500, ""},
      {"blank socket_path uses the variable", R"({"socket_path":"   "})",
       {{"DOVRIN_CODE_SOCKET", " /tmp/dc.sock "}},
       "/tmp/dc.sock", kBase, "", 500, ""},
      {"socket variable is expanded", "{}", {{"DOVRIN_CODE_SOCKET", "~/x/dc.sock"}},
       "/home/dev/x/dc.sock", kBase, "", 500, ""},
      {"socket key wins over variable", R"({"socket_path":" ~/a.sock "})",
       {{"DOVRIN_CODE_SOCKET", "/tmp/b.sock"}},
       "/home/dev/a.sock", kBase, "", 500, ""},
      {"no home leaves the marker", "{}", {{"HOME", std::nullopt}},
       "~/.dovrin/run/dovrin-code.sock", kBase, "", 500, ""},
      {"tcp 127.0.0.1", R"({"socket_path":"tcp://127.0.0.1:7777"})", {},
       "tcp://127.0.0.1:7777", kBase, "", 500, ""},
      {"tcp localhost", R"({"socket_path":"tcp://localhost:7777"})", {},
       "tcp://localhost:7777", kBase, "", 500, ""},
      {"tcp bracketed ::1", R"({"socket_path":"tcp://[::1]:7777"})", {},
       "tcp://[::1]:7777", kBase, "", 500, ""},
      {"tcp without port", R"({"socket_path":"tcp://127.0.0.1"})", {},
       "tcp://127.0.0.1", kBase, "", 500, ""},
      {"tcp all interfaces", R"({"socket_path":"tcp://0.0.0.0:7777"})", {},
       "tcp://0.0.0.0:7777", kBase, "", 500, "tcp socket_path must use a loopback host"},
      {"tcp other loopback-looking host", R"({"socket_path":"tcp://127.0.0.2:7777"})", {},
       "tcp://127.0.0.2:7777", kBase, "", 500, "tcp socket_path must use a loopback host"},
      {"bare tcp", R"({"socket_path":"tcp://"})", {},
       "tcp://", kBase, "", 500, "tcp socket_path must include an address"},
      {"tcp with a bad port", R"({"socket_path":"tcp://127.0.0.1:abc"})", {},
       "tcp://127.0.0.1:abc", kBase, "", 500, "tcp socket_path must include an address"},
      {"upper-case prefix is a file path", R"({"socket_path":"TCP://0.0.0.0:1"})", {},
       "TCP://0.0.0.0:1", kBase, "", 500, ""},
      {"remote api without token", R"({"api_base":"http://192.168.1.5:8000"})", {},
       kSock, "http://192.168.1.5:8000", "", 500,
       "api_base must use a loopback host unless api_token is set"},
      {"remote api with token", R"({"api_base":"http://192.168.1.5:8000","api_token":" s3 "})", {},
       kSock, "http://192.168.1.5:8000", "s3", 500, ""},
      {"remote api with a blank token",
       R"({"api_base":"http://192.168.1.5:8000","api_token":"  "})", {},
       kSock, "http://192.168.1.5:8000", "", 500,
       "api_base must use a loopback host unless api_token is set"},
      {"remote api with the token variable", R"({"api_base":"http://example.com"})",
       {{"DOVRIN_API_TOKEN", " envtok "}},
       kSock, "http://example.com", "envtok", 500, ""},
      {"token key wins over variable", R"({"api_token":"key"})", {{"DOVRIN_API_TOKEN", "env"}},
       kSock, kBase, "key", 500, ""},
      {"loopback names are case-sensitive", R"({"api_base":"http://LOCALHOST:8000"})", {},
       kSock, "http://LOCALHOST:8000", "", 500,
       "api_base must use a loopback host unless api_token is set"},
      {"socket check comes first", R"({"socket_path":"tcp://","api_base":"/"})", {},
       "tcp://", "", "", 500, "tcp socket_path must include an address"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Order matters: the clean set goes in first and the row's variables over it. Destruction runs
    // the other way, so env puts the clean values back before clean restores the ones from outside
    // the test.
    ScopedEnv clean(kCleanEnv);
    ScopedEnv env(c.env);
    Config cfg = normalizeConfig(Map(c.map));
    EXPECT_EQ(cfg.SocketPath, c.socket);
    EXPECT_EQ(cfg.APIBase, c.base);
    EXPECT_EQ(cfg.APIToken, c.token);
    EXPECT_EQ(cfg.HistoryLimit, c.limit);
    // Validation looks at the socket before the API base, so a row with both wrong expects only
    // the socket error.
    Status st = cfg.validate();
    EXPECT_EQ(st ? "" : st.error().message(), c.err);
  }
}

// Builds Config directly, in the order socket, base, token, limit, because normalizeConfig would
// trim blanks and fill in defaults before validate saw them. validate therefore has to treat blank
// text as absent by itself: a token of space and newline does not unlock a remote host.
TEST(Config, ValidateRefusesBlankSocketAndWhitespaceToken) {
  struct Case {
    std::string name;
    Config cfg;
    std::string err;
  } cases[] = {
      {"empty socket", {"", kBase, "", 500}, "socket_path is required"},
      {"blank socket", {" \t", kBase, "", 500}, "socket_path is required"},
      {"blank token with a remote api",
       {kSock, "http://10.0.0.1", " \n", 500},
       "api_base must use a loopback host unless api_token is set"},
      {"empty api base", {kSock, "", "", 500}, "api_base must be an absolute HTTP URL"},
      {"relative api base", {kSock, "/api", "", 500}, "api_base must be an absolute HTTP URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.cfg.validate();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
  }
}

// Text is trimmed at both ends, including the Unicode spaces U+00A0 and U+3000; booleans and
// numbers are turned into text, while null and an absent value both give the empty string.
TEST(Config, StringValue) {
  struct Case {
    std::optional<std::string> json;  // none: absent
    std::string want;
  } cases[] = {
      {std::nullopt, ""},
      {"null", ""},
      {R"("  /run/dc.sock  ")", "/run/dc.sock"},
      {R"("\u00a0tok\u3000")", "tok"},
      {R"("")", ""},
      {"true", "true"},
      {"false", "false"},
      {"8000", "8000"},
      {"-3", "-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.value_or("absent"));
    if (!c.json) {
      // An absent value is a null pointer, distinct from a pointer to a JSON null; both rows
      // expect the same result.
      EXPECT_EQ(stringValue(nullptr), c.want);
      continue;
    }
    auto v = json::Parse(*c.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(stringValue(&*v), c.want);
  }
  // Numbers arrive from the host as doubles; whole ones print without a
  // fraction, others in their shortest form.
  struct Num {
    double d;
    std::string want;
  } nums[] = {{8000, "8000"}, {12.5, "12.5"},  {-0.25, "-0.25"}, {123456, "123456"},
              {1e6, "1e+06"}, {1e21, "1e+21"}, {1e-5, "1e-05"},  {0, "0"}};
  // Each number is built as a double directly, so parsing cannot give it an integer type. Exponent
  // form appears where it is shorter: 1e+06 takes five characters against seven for 1000000, while
  // 123456 stays plain.
  for (const auto& n : nums) {
    json::Value v(n.d);
    EXPECT_EQ(stringValue(&v), n.want) << n.d;
  }
}

// Fractions are cut toward zero, so -12.9 gives -12 and not -13. Text must be a whole integer once
// trimmed, with an optional sign: "12.9" and "42abc" give 0. Text too large for int64_t also gives
// 0 instead of the nearest limit. Callers cannot tell these results from a real 0.
TEST(Config, IntValue) {
  struct Case {
    std::optional<std::string> json;  // none: absent
    int64_t want;
  } cases[] = {
      {std::nullopt, 0}, {"null", 0},       {"42", 42},        {"-7", -7},
      {"42.0", 42},      {"12.9", 12},      {"-12.9", -12},    {R"("42")", 42},
      {R"(" 42 ")", 42}, {R"("+5")", 5},    {R"("-5")", -5},   {R"("abc")", 0},
      {R"("12.9")", 0},  {R"("42abc")", 0}, {R"("")", 0},      {R"("99999999999999999999")", 0},
      {"true", 0},       {"[1]", 0},        {R"({"n":1})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.value_or("absent"));
    if (!c.json) {
      EXPECT_EQ(intValue(nullptr), c.want);
      continue;
    }
    auto v = json::Parse(*c.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(intValue(&*v), c.want);
    // Repeats the check on the converted value, because an integer in the text turns into a double
    // here and must give the same result.
    json::Value generic = json::ToGeneric(*v);
    EXPECT_EQ(intValue(&generic), c.want) << "as the host sends it";
  }
}

TEST(Config, LoopbackHosts) {
  struct Case {
    std::string host;
    bool want;
  } cases[] = {{"127.0.0.1", true},  {"localhost", true},  {"::1", true},
               {"LOCALHOST", false}, {"127.0.0.2", false}, {"0.0.0.0", false},
               {"[::1]", false},     {"", false},          {"localhost.", false}};
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace dovrin::bridge
