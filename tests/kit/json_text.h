// JSON written as text in tests.
//
//   s.host.Respond(req, J(R"({"found":true})"));
#pragma once

#include <string_view>

#include "support/json.h"

namespace dovrin::testkit {

// The value a JSON text holds; a test failure, and null, when it does not parse.
json::Value J(std::string_view text);

}  // namespace dovrin::testkit
