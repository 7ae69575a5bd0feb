// The client socket as a client writes it: JSON requests, one per line. The
// bytes go through the server's line reader in uneven pieces, each line is
// decoded as a Request the way a connection does, and its params as the
// method's parameter record the way the dispatcher does.
//
// Checked: the lines are exactly those of the input (whatever the pieces),
// each answer the server would write is one line of valid JSON, and every
// request and parameter record reads back unchanged from what is written.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/api/models.h"
#include "bridge/api/providers.h"
#include "bridge/methods/dispatch.h"
#include "bridge/operations/history.h"
#include "bridge/operations/message.h"
#include "bridge/operations/ownership.h"
#include "bridge/server/line_reader.h"
#include "bridge/server/request_line.h"
#include "check.h"
#include "protocol/admin_records.h"
#include "protocol/model_records.h"
#include "protocol/protocol.h"
#include "protocol/session_records.h"
#include "protocol/view_records.h"

namespace {

using namespace dovrin;

// Small limits so that growing the buffer and the too-long cut happen within
// the input sizes a fuzzer uses; the server's are 64 KiB and 8 MiB.
constexpr size_t kInitialBuffer = 8;
constexpr size_t kMaxLine = 512;

// A response line as the connection writes it: one JSON object, no line feed
// inside.
void CheckAnswer(const protocol::Response& r) {
  std::string line = json::Encode(r);
  if (line.find('\n') != std::string::npos) fuzz::Violation("answer spans lines", line);
  if (auto v = json::Parse(line); !v || !v->is_object()) {
    fuzz::Violation("answer is not a JSON object", line);
  }
}

void CheckFailure(const std::string& id, const char* code, const Error& err) {
  protocol::Response r;
  r.ID = id;
  r.Error = protocol::RPCError{code, err.message()};
  CheckAnswer(r);
}

using ParamsCheck = std::function<void(const bridge::RequestText&)>;

template <class Params>
ParamsCheck Decoder() {
  return [](const bridge::RequestText& req) {
    Params p{};
    if (auto st = bridge::decodeParams(req.Params, p); !st) {
      CheckFailure(req.ID, protocol::kRequestFailed, st.error());
      return;
    }
    fuzz::ExpectRoundTrip("params of " + req.Method, p);
  };
}

// The methods with a parameter record, as in the dispatcher's table.
const std::map<std::string, ParamsCheck>& ParamDecoders() {
  static const auto* table = new std::map<std::string, ParamsCheck>{
      {protocol::kMethodHello, Decoder<protocol::HelloParams>()},
      {protocol::kMethodWorkspaceContext, Decoder<protocol::WorkspaceContextParams>()},
      {protocol::kMethodSessionList, Decoder<protocol::HelloParams>()},
      {protocol::kMethodSessionResume, Decoder<protocol::ResumeParams>()},
      {protocol::kMethodChainList, Decoder<protocol::HelloParams>()},
      {protocol::kMethodChainResume, Decoder<protocol::ResumeParams>()},
      {protocol::kMethodChainStop, Decoder<protocol::StopChainParams>()},
      {protocol::kMethodChainNodes, Decoder<protocol::NodesParams>()},
      {protocol::kMethodChainNodesPage, Decoder<protocol::NodesPageParams>()},
      {protocol::kMethodMessageSend, Decoder<protocol::SendMessageParams>()},
      {protocol::kMethodModelSelect, Decoder<protocol::SelectModelParams>()},
      {protocol::kMethodProviderAdd, Decoder<protocol::ProviderInput>()},
      {protocol::kMethodProviderUpdate, Decoder<protocol::ProviderUpdateParams>()},
      {protocol::kMethodProviderSync, Decoder<protocol::ProviderSyncParams>()},
      {protocol::kMethodConfigUpdate, Decoder<protocol::ConfigUpdateParams>()},
      {protocol::kMethodAuthTokenStatus, Decoder<protocol::AuthTokenStatusParams>()},
      {protocol::kMethodPluginsEnable, Decoder<protocol::PluginActionParams>()},
      {protocol::kMethodPluginsDisable, Decoder<protocol::PluginActionParams>()},
      {protocol::kMethodPluginsReload, Decoder<protocol::PluginActionParams>()},
      {protocol::kMethodSkillsList, Decoder<protocol::SkillListParams>()},
      {protocol::kMethodSkillsActivate, Decoder<protocol::SkillActionParams>()},
      {protocol::kMethodSkillsDeactivate, Decoder<protocol::SkillActionParams>()},
      {protocol::kMethodApplicationsInstall, Decoder<protocol::ApplicationInstallParams>()},
      {protocol::kMethodApplicationsOpen, Decoder<protocol::ApplicationOpenParams>()},
      {protocol::kMethodApplicationsClose, Decoder<protocol::ApplicationCloseParams>()},
  };
  return *table;
}

// One line, handled as a connection handles it.
void HandleLine(std::string_view line) {
  auto read = bridge::decodeRequestLine(line);
  if (!read) {
    CheckFailure("", protocol::kInvalidJSON, read.error());
    return;
  }
  const bridge::RequestText& req = read->request;
  // The request with its params built, as a method that reads them all
  // would. Invalid UTF-8 is written as U+FFFD, so the texts are compared as
  // the values they spell.
  protocol::Request built;
  built.ID = req.ID;
  built.Method = req.Method;
  if (auto st = json::DecodeTextValue(req.Params, built.Params); !st) {
    // Params holding a number no double holds fail whatever reads them whole,
    // and are never used nor written back.
    if (!st.error().message().starts_with("json: number out of range")) {
      fuzz::Violation("params that read as text do not build: " + st.error().message(), line);
    }
    return;
  }
  fuzz::ExpectRoundTrip("request", built);
  auto it = ParamDecoders().find(req.Method);
  if (it != ParamDecoders().end()) it->second(req);
}

// The lines of data by the protocol's rule, worked out without the reader;
// `cut` is set when a line is too long and reading stops there.
std::vector<std::string_view> ReferenceLines(std::string_view data, bool* cut) {
  std::vector<std::string_view> lines;
  *cut = false;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    size_t len = nl == std::string_view::npos ? data.size() : nl;
    // The buffer holds max_line bytes: a line and its "\n" must fit.
    if (len >= kMaxLine) {
      *cut = true;
      break;
    }
    std::string_view line = data.substr(0, len);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Pieces of uneven sizes, as recv returns them; fixed so a crash repeats.
  static constexpr size_t kPieces[] = {1, 13, 4096, 2, 64, 7, 300, 5};
  bridge::LineReader reader(kInitialBuffer, kMaxLine);
  std::vector<std::string> lines;
  bool cut = false;
  size_t pos = 0, next = 0;
  for (;;) {
    while (auto line = reader.Next()) {
      lines.emplace_back(*line);
      HandleLine(*line);
    }
    std::span<char> space = reader.Space();
    if (space.empty()) {
      cut = true;
      break;
    }
    size_t n = std::min({space.size(), input.size() - pos, kPieces[next++ % std::size(kPieces)]});
    if (n == 0) {  // the client closed its side
      if (auto last = reader.Rest()) {
        lines.emplace_back(*last);
        HandleLine(*last);
      }
      break;
    }
    std::copy_n(input.data() + pos, n, space.data());
    pos += n;
    reader.Commit(n);
  }
  bool want_cut = false;
  std::vector<std::string_view> want = ReferenceLines(input, &want_cut);
  if (cut != want_cut || !std::equal(lines.begin(), lines.end(), want.begin(), want.end())) {
    std::string got, expected;
    for (const auto& l : lines) got += "[" + l + "]";
    for (const auto& l : want) expected += "[" + std::string(l) + "]";
    fuzz::Violation("lines differ from the input's lines", got + (cut ? " cut" : ""),
                    expected + (want_cut ? " cut" : ""));
  }
  return 0;
}
