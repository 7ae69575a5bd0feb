/*
 * Turns the results, events and errors of the client's calls into text for a terminal.
 * FormatResult looks the method up in two tables, first the formatters that take a width, then the
 * rest. A formatter returns "" when it can't use the value, and the value is then printed as JSON,
 * so an empty list needs a text of its own such as "no nodes". Nodes go through NodeLine, which
 * calls back into NodeContentText here. Errors take a separate path: ExplainRPCError shortens the
 * message, has FormatRPCError put the code before it, and adds to or replaces the messages it
 * recognises.
 */
#include "cli/format.h"

#include <functional>
#include <map>

#include "cli/conversation_view.h"
#include "cli/format_admin.h"
#include "cli/format_util.h"
#include "cli/id_prefix.h"
#include "protocol/protocol.h"
#include "protocol/purposes.h"
#include "protocol/session_records.h"
#include "protocol/view_records.h"
#include "support/error.h"
#include "support/text.h"

namespace dovrin::cli {

using namespace fmtutil;

namespace {

// Longest content JSON shown for a node without text.
constexpr size_t kContentJSONRunes = 200;

// Ids are shown by their first characters, which every command takes
// (--json keeps them whole).
std::string SessionsTable(const std::vector<protocol::Session>& sessions, size_t width) {
  // Not "", which FormatResult would take as a failure to read and answer with JSON.
  if (sessions.empty()) return "no sessions\n";
  Table t({"ID", "TITLE", "CHAIN", "UPDATED", "CWD"});
  // Columns are named by position from zero, here TITLE and CWD, so a column added before them
  // means changing these numbers.
  t.Flexible(1);
  t.Flexible(4, Table::Cut::kFront);
  for (const auto& s : sessions) {
    // The title is clipped to 40 whatever the width, while CWD goes in whole and is left to the
    // table to shorten.
    t.Add({ShortId(s.ID), Clip(s.Title, 40), ShortId(s.ChainID), ShortTime(s.UpdatedAt), s.CWD});
  }
  return t.Render(0, width);
}

std::string ChainsTable(const std::vector<protocol::Chain>& chains, size_t width) {
  if (chains.empty()) return "no chains\n";
  Table t({"ID", "STATUS", "MAIN", "SESSION", "HERE", "PURPOSE"});
  t.Flexible(5);
  for (const auto& c : chains) {
    // A negative depth counts as 0; cast directly to size_t it would become a huge number and hit
    // the cap of 8 below.
    size_t depth = c.Depth > 0 ? static_cast<size_t>(c.Depth) : 0;
    // The id is indented two spaces a level to show the tree: depth 3 gives 6 spaces, and from
    // depth 8 on it stays at 16, so deep chains don't push the other columns away.
    t.Add({std::string(2 * std::min<size_t>(depth, 8), ' ') + ShortId(c.ID), c.Status,
           c.IsMain ? "main" : "", ShortId(c.SessionID), c.InCurrentCWD ? "*" : "",
           Clip(c.Purpose.value_or(""), 50)});
  }
  return t.Render(0, width);
}

std::string NodesList(const std::vector<protocol::Node>& nodes, size_t width) {
  if (nodes.empty()) return "no nodes\n";
  std::string out;
  // The empty cwd leaves the paths in tool lines whole, and colour is off.
  for (const auto& n : nodes) out += FormatNode(n, NodeStyle{{}, false, width});
  return out;
}

// Gives, for example, "a.md, b.md (cut) (1200 bytes, truncated)": "(cut)" belongs to one file,
// "truncated" to the instructions as a whole.
std::string Instructions(const protocol::WorkspaceContext& ctx) {
  if (ctx.InstructionFiles.empty()) return "none";
  std::string names;
  for (const auto& f : ctx.InstructionFiles) {
    if (!names.empty()) names += ", ";
    names += f.Path;
    if (f.Truncated) names += " (cut)";
  }
  // The bracket stays open here and is closed by the return, after the optional "truncated".
  std::string out = fmt::format("{} ({} bytes", names, ctx.InstructionBytes);
  if (ctx.InstructionsTruncated) out += ", truncated";
  return out + ")";
}

// Read yields nothing when the value is not a list of sessions; the "" then makes FormatResult
// print the JSON.
std::string Sessions(const json::Value& v, size_t width) {
  auto sessions = Read<std::vector<protocol::Session>>(v);
  return sessions ? SessionsTable(*sessions, width) : "";
}

std::string Chains(const json::Value& v, size_t width) {
  auto chains = Read<std::vector<protocol::Chain>>(v);
  return chains ? ChainsTable(*chains, width) : "";
}

std::string WorkspaceContext(const json::Value& v) {
  auto ctx = Read<protocol::WorkspaceContext>(v);
  if (!ctx) return "";
  std::string out = fmt::format("cwd:           {}\nproject root:  {}\ninstructions:  {}\n",
                                ctx->CWD, ctx->ProjectRoot, Instructions(*ctx));
  // An empty fingerprint leaves out the whole line rather than showing a label with no value.
  if (!ctx->InstructionFingerprint.empty()) {
    out += fmt::format("fingerprint:   {}\n", ctx->InstructionFingerprint);
  }
  return out;
}

std::string Hello(const json::Value& v, size_t width) {
  auto h = Read<protocol::HelloResult>(v);
  if (!h) return "";
  std::string out = fmt::format("{} (protocol {})\n", h->PluginID, h->Version);
  out += fmt::format("cwd:            {}\n", h->CWD);
  out += fmt::format("project root:   {}\ninstructions:   {}\n", h->WorkspaceContext_.ProjectRoot,
                     Instructions(h->WorkspaceContext_));
  out += fmt::format("current model:  {}\n", ModelLabel(h->CurrentModel));
  // Keeps a missing list apart from an empty one: "unavailable" against "0".
  auto count = [](const auto& list) {
    return list ? std::to_string(list->size()) : std::string("unavailable");
  };
  out += fmt::format("models:         {}\nproviders:      {}\n", count(h->Models),
                     count(h->Providers));
  out += "\nsessions:\n" + SessionsTable(h->Sessions, width);
  // Unlike the counts above, a missing list of chains reads the same as an empty one, "no chains".
  out += "\nchains:\n" + ChainsTable(h->Chains.value_or(std::vector<protocol::Chain>{}), width);
  return out;
}

// Serves the methods whose result wraps a session together with a chain id. The chain shown is the
// result's own, not the one in the session. Ids are printed whole here, unlike in the tables.
std::string SessionResult(const json::Value& v) {
  auto r = Read<protocol::SendMessageResult>(v);
  if (!r) return "";
  const protocol::Session& s = r->Session_;
  return fmt::format("session  {}\ntitle    {}\nchain    {}\ncwd      {}\n", s.ID, s.Title,
                     r->ChainID, s.CWD);
}

// The same four lines for a result that is the bare session, so the chain comes from the session
// itself.
std::string SessionRecord(const json::Value& v) {
  auto s = Read<protocol::Session>(v);
  if (!s) return "";
  return fmt::format("session  {}\ntitle    {}\nchain    {}\ncwd      {}\n", s->ID, s->Title,
                     s->ChainID, s->CWD);
}

std::string Nodes(const json::Value& v, size_t width) {
  auto nodes = Read<protocol::NodesResult>(v);
  if (!nodes) return "";
  // Two layers are undone here: the check above is for a value that can't be read, value_or for a
  // readable result that holds no list.
  return NodesList(nodes->value_or(std::vector<protocol::Node>{}), width);
}

std::string NodesPage(const json::Value& v, size_t width) {
  auto page = Read<protocol::NodesPageResult>(v);
  if (!page) return "";
  const auto nodes = page->Nodes.value_or(std::vector<protocol::Node>{});
  std::string out = NodesList(nodes, width);
  // Reaching the start wins over the hint about older nodes. An empty page that is not at the
  // start gets neither line.
  if (page->ReachedStart) {
    out += "(start of chain)\n";
  } else if (!nodes.empty()) {
    // Takes the first node of the page as its oldest, so it relies on the page coming in sequence
    // order; nothing sorts it here. The emptiness test above also guards front().
    out += fmt::format("(older nodes before #{})\n", nodes.front().Sequence);
  }
  return out;
}

std::string StopResult(const json::Value& v) {
  auto r = Read<protocol::StopChainResult>(v);
  if (!r) return "";
  // A valid answer with nothing stopped has to give a text, or it would be printed as JSON.
  if (r->StoppedChainIDs.empty()) return "no active chain to stop\n";
  std::string out = "stopped:";
  for (const auto& id : r->StoppedChainIDs) out += " " + id;
  return out + "\n";
}

std::string OK(const json::Value& v) {
  auto r = Read<protocol::OkResult>(v);
  // A result that reads well but says it is not OK also returns "", so the user sees the full JSON
  // instead of "ok".
  if (!r || !r->OK) return "";
  if (r->Version) return fmt::format("ok (protocol {})\n", *r->Version);
  return "ok\n";
}

std::string ShutdownScheduled(const json::Value& v) {
  auto r = Read<protocol::OkResult>(v);
  return r && r->OK ? "host shutdown scheduled\n" : "";
}

using Formatter = std::function<std::string(const json::Value&)>;
// A formatter whose tables fit a width (0: as wide as they are).
using FittedFormatter = std::function<std::string(const json::Value&, size_t width)>;

const std::map<std::string_view, FittedFormatter>& FittedFormatters() {
  using namespace protocol;
  // Built on the first call and never deleted, so it stays usable while other statics are
  // destroyed at exit. The keys are views that own no text: a new key must be a string that
  // outlives the table.
  static const auto* table = new std::map<std::string_view, FittedFormatter>{
      {kMethodHello, Hello},      {kMethodSessionList, Sessions},     {kMethodChainList, Chains},
      {kMethodChainNodes, Nodes}, {kMethodChainNodesPage, NodesPage},
  };
  return *table;
}

// Methods whose results have the same shape share a formatter. A method in neither table still
// works, since FormatResult prints its result as JSON; an entry here is needed just for a nicer
// form.
const std::map<std::string_view, Formatter>& Formatters() {
  using namespace protocol;
  static const auto* table = new std::map<std::string_view, Formatter>{
      {kMethodPing, OK},
      {kMethodWorkspaceContext, WorkspaceContext},
      {kMethodSessionResume, SessionResult},
      {kMethodSessionCreate, SessionRecord},
      {kMethodMessageSend, SessionResult},
      {kMethodChainResume, OK},
      {kMethodChainStop, StopResult},
      {kMethodModelList, FormatModelList},
      {kMethodModelSelect, FormatModelSelection},
      {kMethodProviderList, FormatProviders},
      {kMethodProviderAdd, FormatModel},
      {kMethodProviderUpdate, FormatProviders},
      {kMethodProviderSync, FormatModels},
      {kMethodConfigSchema, FormatConfigSchema},
      {kMethodConfigUpdate, FormatConfigUpdate},
      {kMethodAuthTokenStatus, FormatTokenStatus},
      {kMethodAuthTokenRegenerate, FormatTokenRegenerate},
      {kMethodPluginsList, FormatPlugins},
      {kMethodPluginsEnable, FormatPluginAction},
      {kMethodPluginsDisable, FormatPluginAction},
      {kMethodPluginsReload, FormatPluginAction},
      {kMethodSkillsList, FormatSkills},
      {kMethodSkillsActivate, FormatSkillAction},
      {kMethodSkillsDeactivate, FormatSkillAction},
      {kMethodApplicationsList, FormatApplications},
      {kMethodApplicationsInstall, FormatApplications},
      {kMethodApplicationsOpen, FormatInstance},
      {kMethodApplicationsClose, FormatInstance},
      {kMethodDaemonShutdown, ShutdownScheduled},
  };
  return *table;
}

}  // namespace

std::string FormatRPCError(const RPCError& e) {
  // A view into e.message: dropping the prefix below moves its start and copies nothing until the
  // return.
  std::string_view message = e.message;
  // A failure the host reported comes with the host's own code first
  // ("NOT_FOUND: chain ... not found"); the bridge's code is the one shown.
  size_t colon = message.find(": ");
  // With no bridge code to show, the host's code is kept, as it is then the only one. The test
  // colon > 1 asks for a head of at least two characters, which also makes head[0] valid.
  if (!e.code.empty() && colon != std::string_view::npos && colon > 1) {
    std::string_view head = message.substr(0, colon);
    // Capitals, digits and underscores, starting with a letter: "NOT_FOUND: x" loses its head,
    // while "Error: x" and "404: x" are kept whole.
    const bool host_code = head[0] >= 'A' && head[0] <= 'Z' &&
                           head.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
                               std::string_view::npos;
    if (host_code) message.remove_prefix(colon + 2);
  }
  if (e.code.empty()) return std::string(message);
  return e.code + ": " + std::string(message);
}

namespace {

// The message without "dovrin API METHOD PATH: ", wherever a wrap put it.
std::string WithoutAPIRoute(std::string message) {
  constexpr std::string_view kAPI = "dovrin API ";
  // Removes the first route that fits, then stops. "list: dovrin API GET /chains: timed out"
  // becomes "list: timed out".
  for (size_t at = message.find(kAPI); at != std::string::npos; at = message.find(kAPI, at + 1)) {
    size_t method_end = message.find(' ', at + kAPI.size());
    // A later match would itself contain a space, so when none follows there is nothing more to
    // find.
    if (method_end == std::string::npos) break;
    size_t route_end = message.find(": ", method_end + 1);
    // A route has no space in it. In "dovrin API could not be reached: x" a space comes before the
    // colon, so this is ordinary wording and the search goes on behind it.
    if (route_end == std::string::npos || message.find(' ', method_end + 1) < route_end) continue;
    message.erase(at, route_end + 2 - at);
    // When the route was all there was, the message would end in nothing, so a general reason
    // takes its place. Text in front of the route stays.
    if (TrimSpace(message.substr(at)).empty()) message += "the host's control API refused it";
    break;
  }
  return message;
}

// A missing key, a value that is not a string and params that are no object all give "", the same
// as a blank string, so callers need one test.
std::string ParamText(const json::Value& params, std::string_view key) {
  if (!params.is_object()) return "";
  const json::Value* v = params.as_object().if_contains(key);
  return v != nullptr && v->is_string() ? TrimSpaceCopy(v->get_string()) : "";
}

}  // namespace

std::string ExplainRPCError(const RPCError& e, std::string_view method, const json::Value& params,
                            bool verbose) {
  // Changes go into a copy because the comparisons below need the message as it arrived. With
  // verbose the route stays in.
  RPCError shown = e;
  if (!verbose) shown.message = WithoutAPIRoute(shown.message);
  std::string out = FormatRPCError(shown);
  // Matched by the exact wording, here and below. If the host words it differently, the plain text
  // in out is returned.
  if (e.message == "unsupported model purpose") {
    std::vector<std::string> names;
    for (const auto& p : protocol::SupportedModelPurposes()) names.push_back(p.Purpose);
    // Adds to the error instead of replacing it: the rejected purpose in quotes, then the accepted
    // names.
    return out + fmt::format(" {}; the purposes are: {}", Quote(ParamText(params, "purpose")),
                             Join(names));
  }
  if (e.message == "no Dovrin Code session owns the selected chain") {
    const std::string session = ParamText(params, "session_id");
    const std::string chain = ParamText(params, "chain_id");
    // The session is looked at first, so when both ids were sent the answer names the session and
    // not the chain.
    if (!session.empty()) {
      return fmt::format("{}: unknown session {} (\"dovrin-code-cli sessions\" lists them)", e.code,
                         Quote(session));
    }
    // With neither id there is nothing to name, so the general text stands.
    if (chain.empty()) return out;
    // Stopping gets its own wording, which tells the user that the limit is on whose chains can be
    // stopped.
    if (method == protocol::kMethodChainStop) {
      return fmt::format(
          "{}: chain {} belongs to no session; only a session's chains can be stopped from here "
          "(\"dovrin-code-cli chains\" shows each chain's session)",
          e.code, Quote(chain));
    }
    return fmt::format(
        "{}: chain {} belongs to no session (\"dovrin-code-cli chains\" shows each "
        "chain's session)",
        e.code, Quote(chain));
  }
  return out;
}

// Adds no line feed; callers that print the JSON as a line of its own add one.
std::string CompactJSON(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.Ordered(v);
  return out;
}

std::string NodeContentText(const protocol::Node& node) {
  const json::Object& content = node.Content;
  if (const json::Value* text = content.if_contains(protocol::kNodeContentText);
      text != nullptr && text->is_string()) {
    // Returned whole, however long and even when empty; the limit below is for JSON alone.
    // ConversationView::Node relies on this when it compares the text with the message sent.
    return std::string(text->get_string());
  }
  // Gives "" rather than "{}", which lets NodeLine leave out the colon after the label.
  if (content.empty()) return "";
  std::string j = CompactJSON(content);
  if (RuneCount(j) <= kContentJSONRunes) return j;
  // 199 runes and the ellipsis make up the limit of 200. The result is for reading and no longer
  // parses as JSON.
  return std::string(FirstRunes(j, kContentJSONRunes - 1)) + "…";
}

std::string NodeContentText(const json::Value& node) {
  auto n = Read<protocol::Node>(node);
  return n ? NodeContentText(*n) : "";
}

std::string FormatNode(const protocol::Node& node, const NodeStyle& style) {
  return NodeLine(node, fmt::format("#{} ", node.Sequence), style);
}

std::string FormatNode(const json::Value& node, const NodeStyle& style) {
  auto n = Read<protocol::Node>(node);
  // An unreadable node is still shown, as JSON on a line of its own, so no node of a list
  // disappears.
  return n ? FormatNode(*n, style) : CompactJSON(node) + "\n";
}

// An event with an unknown name, or with data that doesn't read as its type, falls through to the
// last line and is shown as its name and JSON.
std::string FormatEvent(std::string_view event, const json::Value& data, const NodeStyle& style) {
  if (event == protocol::kEventNodeAppended) {
    if (auto node = Read<protocol::Node>(data)) {
      // The prefix names the chain as well, "[ID] #12 ", which the one in FormatNode does not.
      return NodeLine(*node, fmt::format("[{}] #{} ", ShortId(node->ChainID), node->Sequence),
                      style);
    }
  } else if (event == protocol::kEventSessionUpdated) {
    if (auto s = Read<protocol::Session>(data)) {
      return fmt::format("session {} updated: {} (chain {})\n", ShortId(s->ID), Quote(s->Title),
                         ShortId(s->ChainID));
    }
  } else if (event == protocol::kEventModelSelected) {
    // FormatModelSelection signals unreadable data by "", and its text is passed on as it is, with
    // no line feed added here.
    if (std::string sel = FormatModelSelection(data); !sel.empty()) {
      return "model selected: " + sel;
    }
  }
  return fmt::format("{} {}\n", event, CompactJSON(data));
}

std::string FormatResult(std::string_view method, const json::Value& result, size_t width) {
  if (auto it = FittedFormatters().find(method); it != FittedFormatters().end()) {
    std::string out = it->second(result, width);
    // On "" the search goes on to the second table and from there to the JSON, so a result with an
    // unexpected shape is printed instead of lost.
    if (!out.empty()) return out;
  }
  const auto& table = Formatters();
  if (auto it = table.find(method); it != table.end()) {
    std::string out = it->second(result);
    if (!out.empty()) return out;
  }
  return CompactJSON(result) + "\n";
}

}  // namespace dovrin::cli
