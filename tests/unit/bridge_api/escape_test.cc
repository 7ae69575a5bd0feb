/*
 * Checks two percent-encoders against tables of exact output, one for a URL path segment and one
 * for a query value.
 */
#include <gtest/gtest.h>

#include "bridge/api/api_client.h"

namespace dovrin::bridge {
namespace {

// Bytes are escaped one by one, so é becomes %C3%A9. The NUL case needs its explicit length.
TEST(EscapePathSegment, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"c1", "c1"},
      {"a/b c", "a%2Fb%20c"},
      {"AZaz09-_.~$&+:=@", "AZaz09-_.~$&+:=@"},
      {";,?#%/", "%3B%2C%3F%23%25%2F"},
      {"\"<>!'()*[]^`{|}", "%22%3C%3E%21%27%28%29%2A%5B%5D%5E%60%7B%7C%7D"},
      {"\xc3\xa9\n\x7f", "%C3%A9%0A%7F"},
      {"..", ".."},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePathSegment(c.in), c.want) << Quote(c.in);
}

// Space becomes + here, so a literal + must turn into %2B to stay distinct.
TEST(EscapeQuery, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"chat-1_a.b~", "chat-1_a.b~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"x/y?z&w=1#f", "x%2Fy%3Fz%26w%3D1%23f"},
      {"$:@", "%24%3A%40"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeQuery(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace dovrin::bridge
