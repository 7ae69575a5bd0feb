#include "bridge/server/request_line.h"

namespace dovrin::bridge {

Result<RequestLine> decodeRequestLine(std::string_view line) {
  // Numbers out of range are marked rather than fatal, so that they cost the
  // request its parameter, not its id.
  auto v = json::Parse(line, json::OutOfRange::kMark);
  if (!v) return Fail(v.error());
  RequestLine read;
  if (auto st = json::DecodeTaking(std::move(*v), read.request); !st) return Fail(st.error());
  if (auto at = json::FindOutOfRange(read.request.Params.v)) {
    read.params_error = at->empty() ? Errorf("json: number out of range")
                                    : Errorf("json: number out of range in field {}", *at);
  }
  return read;
}

}  // namespace dovrin::bridge
