// Reading one client request line.
//
//   auto read = decodeRequestLine(line);
//   if (!read) answer("", invalid_json, read.error());
//   else if (read->params_error) answer(read->request.ID, request_failed, *read->params_error);
//   else dispatch(read->request);
#pragma once

#include <optional>
#include <string_view>

#include "protocol/protocol.h"
#include "support/error.h"

namespace dovrin::bridge {

// A request read from a line. A number in its params beyond the range of a
// double does not spoil the line: the request (its id and method) still
// reads, and params_error names the parameter that cannot be held, so the
// request fails alone, answered under its id. Such params must not be used.
struct RequestLine {
  protocol::Request request;
  std::optional<Error> params_error;
};

// Fails when the line is not a JSON request: not JSON, or an envelope member
// of the wrong type (an id that is not text).
Result<RequestLine> decodeRequestLine(std::string_view line);

}  // namespace dovrin::bridge
