#include "bridge/server/request_line.h"

namespace dovrin::bridge {

Result<RequestLine> decodeRequestLine(std::string_view line) {
  // Numbers out of range are marked rather than fatal: they fail the
  // parameter that reads one (under the request's id), and none that is
  // never read fails anything.
  auto doc = json::TextDoc::Read(line, json::OutOfRange::kMark);
  if (!doc) return Fail(doc.error());
  RequestLine read;
  read.doc = std::make_unique<json::TextDoc>(std::move(*doc));
  if (auto st = json::DecodeTextValue(read.doc->Root(), read.request); !st) {
    return Fail(st.error());
  }
  return read;
}

}  // namespace dovrin::bridge
