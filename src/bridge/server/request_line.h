// Reading one client request line.
//
//   auto read = decodeRequestLine(line);
//   if (!read) answer("", invalid_json, read.error());
//   else dispatch(read->request);
//
// The line is read where it lies: its params stay text until the method that
// reads them decodes them into its parameters record, so params a method
// does not read cost nothing but a check of the line. A number in them no
// double can hold fails the method that reads it ("json: number out of range
// in field %s"), answered under the request's id; one never read is ignored.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "protocol/protocol.h"
#include "support/error.h"
#include "support/json.h"

namespace dovrin::bridge {

// A request whose params are left as text.
using RequestText = protocol::BasicRequest<json::TextValue>;

// A request read from a line. request.Params points into the line (and into
// doc): both must outlive it.
struct RequestLine {
  std::unique_ptr<json::TextDoc> doc;
  RequestText request;
};

// Fails when the line is not a JSON request: not JSON, or an envelope member
// of the wrong type (an id that is not text).
Result<RequestLine> decodeRequestLine(std::string_view line);

}  // namespace dovrin::bridge
