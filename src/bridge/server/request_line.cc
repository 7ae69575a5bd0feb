#include "bridge/server/request_line.h"

namespace dovrin::bridge {

Result<RequestLine> decodeRequestLine(std::string_view line) {
  // Numbers out of range are marked rather than fatal, so that they cost the
  // request its parameter, not its id.
  bool marked = false;
  auto v = json::Parse(line, json::OutOfRange::kMark, &marked);
  if (!v) return Fail(v.error());
  RequestLine read;
  if (auto st = json::DecodeTaking(std::move(*v), read.request); !st) return Fail(st.error());
  // Walking the params costs as much as reading them: only when a number was
  // marked.
  if (auto at = marked ? json::FindOutOfRange(read.request.Params.v) : std::nullopt) {
    read.params_error = at->empty() ? Errorf("json: number out of range")
                                    : Errorf("json: number out of range in field {}", *at);
  }
  return read;
}

}  // namespace dovrin::bridge
