/*
 * Parses JSON literals for tests, reporting bad text without stopping the test.
 */
#include "kit/json_text.h"

#include <gtest/gtest.h>

namespace dovrin::testkit {

json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

}  // namespace dovrin::testkit
