#include "bridge/server/request_line.h"

namespace dovrin::bridge {

Result<RequestLine> decodeRequestLine(std::string_view line) {
  // Numbers out of range are marked rather than fatal, so that they cost the
  // request its parameter, not its id.
  bool marked = false;
  auto doc = json::TextDoc::Read(line, json::OutOfRange::kMark, &marked);
  if (!doc) return Fail(doc.error());
  RequestLine read;
  read.doc = std::make_unique<json::TextDoc>(std::move(*doc));
  if (auto st = json::DecodeTextValue(read.doc->Root(), read.request); !st) {
    return Fail(st.error());
  }
  // Walking the params costs as much as reading them: only when a number was
  // marked.
  const json::TextValue& params = read.request.Params;
  if (auto at = marked && params.doc != nullptr ? read.doc->FindOutOfRange(params.at)
                                                : std::nullopt) {
    read.params_error = at->empty() ? Errorf("json: number out of range")
                                    : Errorf("json: number out of range in field {}", *at);
  }
  return read;
}

}  // namespace dovrin::bridge
