#include "cli/format.h"

#include <functional>
#include <map>

#include "cli/format_admin.h"
#include "cli/format_util.h"
#include "support/text.h"

namespace dovrin::cli {

using namespace fmtutil;

namespace {

// Longest content JSON shown for a node without text.
constexpr size_t kContentJSONRunes = 200;

std::string Indent(std::string_view text, std::string_view pad) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (start > 0) out += pad;
    out += text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string Sessions(const json::Value& v) {
  if (!v.is_array() && !v.is_null()) return "";
  if (v.is_null() || v.get_array().empty()) return "no sessions\n";
  Table t({"ID", "TITLE", "CHAIN", "UPDATED", "CWD"});
  for (const auto& s : v.get_array()) {
    t.Add({Str(s, "id"), Clip(Str(s, "title"), 40), Str(s, "chain_id"),
           ShortTime(Str(s, "updated_at")), Str(s, "cwd")});
  }
  return t.Render();
}

std::string Chains(const json::Value& v) {
  if (!v.is_array() && !v.is_null()) return "";
  if (v.is_null() || v.get_array().empty()) return "no chains\n";
  Table t({"ID", "STATUS", "MAIN", "SESSION", "HERE", "PURPOSE"});
  for (const auto& c : v.get_array()) {
    const json::Value* depth = Get(c, "depth");
    size_t d = depth != nullptr && depth->is_number()
                   ? static_cast<size_t>(depth->to_number<double>())
                   : 0;
    t.Add({std::string(2 * std::min<size_t>(d, 8), ' ') + Str(c, "id"), Str(c, "status"),
           Bool(c, "is_main") ? "main" : "", Str(c, "session_id"),
           Bool(c, "in_current_cwd") ? "*" : "", Clip(Str(c, "purpose"), 50)});
  }
  return t.Render();
}

std::string Instructions(const json::Value& ctx) {
  const json::Array* files = List(ctx, "instruction_files");
  if (files == nullptr || files->empty()) return "none";
  std::string names;
  for (const auto& f : *files) {
    if (!names.empty()) names += ", ";
    names += Str(f, "path");
    if (Bool(f, "truncated")) names += " (cut)";
  }
  std::string out = fmt::format("{} ({} bytes", names, Str(ctx, "instruction_bytes"));
  if (Bool(ctx, "instructions_truncated")) out += ", truncated";
  return out + ")";
}

std::string WorkspaceContext(const json::Value& v) {
  if (!v.is_object()) return "";
  std::string out = fmt::format("cwd:           {}\nproject root:  {}\ninstructions:  {}\n",
                                Str(v, "cwd"), Str(v, "project_root"), Instructions(v));
  std::string fp = Str(v, "instruction_fingerprint");
  if (!fp.empty()) out += fmt::format("fingerprint:   {}\n", fp);
  return out;
}

std::string Hello(const json::Value& v) {
  if (!v.is_object()) return "";
  std::string out = fmt::format("{} (protocol {})\n", Str(v, "plugin_id"), Str(v, "version"));
  out += fmt::format("cwd:            {}\n", Str(v, "cwd"));
  if (const json::Value* ctx = Get(v, "workspace_context")) {
    out += fmt::format("project root:   {}\ninstructions:   {}\n", Str(*ctx, "project_root"),
                       Instructions(*ctx));
  }
  out += fmt::format("current model:  {}\n", ModelLabel(Get(v, "current_model")));
  auto count = [&](const char* key) {
    const json::Array* l = List(v, key);
    return l == nullptr ? std::string("unavailable") : std::to_string(l->size());
  };
  out +=
      fmt::format("models:         {}\nproviders:      {}\n", count("models"), count("providers"));
  const json::Value* sessions = Get(v, "sessions");
  out += "\nsessions:\n" + Sessions(sessions ? *sessions : json::Value());
  const json::Value* chains = Get(v, "chains");
  out += "\nchains:\n" + Chains(chains ? *chains : json::Value());
  return out;
}

std::string SessionResult(const json::Value& v) {
  const json::Value* s = Get(v, "session");
  if (s == nullptr || !s->is_object()) return "";
  return fmt::format("session  {}\ntitle    {}\nchain    {}\ncwd      {}\n", Str(*s, "id"),
                     Str(*s, "title"), Str(v, "chain_id"), Str(*s, "cwd"));
}

std::string Nodes(const json::Value& v) {
  if (!v.is_array() && !v.is_null()) return "";
  if (v.is_null() || v.get_array().empty()) return "no nodes\n";
  std::string out;
  for (const auto& n : v.get_array()) out += FormatNode(n);
  return out;
}

std::string NodesPage(const json::Value& v) {
  if (!v.is_object()) return "";
  const json::Value* nodes = Get(v, "nodes");
  std::string out = Nodes(nodes ? *nodes : json::Value());
  if (Bool(v, "reached_start")) {
    out += "(start of chain)\n";
  } else if (const json::Array* l = List(v, "nodes"); l != nullptr && !l->empty()) {
    out += fmt::format("(older nodes before #{})\n", Str(l->front(), "sequence"));
  }
  return out;
}

std::string StopResult(const json::Value& v) {
  const json::Array* ids = List(v, "stopped_chain_ids");
  if (!v.is_object()) return "";
  if (ids == nullptr || ids->empty()) return "no active chain to stop\n";
  std::string out = "stopped:";
  for (const auto& id : *ids)
    out += " " + (id.is_string() ? std::string(id.get_string()) : CompactJSON(id));
  return out + "\n";
}

std::string OK(const json::Value& v) {
  if (!Bool(v, "ok")) return "";
  const json::Value* ver = Get(v, "version");
  if (ver != nullptr) return fmt::format("ok (protocol {})\n", CompactJSON(*ver));
  return "ok\n";
}

using Formatter = std::function<std::string(const json::Value&)>;

const std::map<std::string_view, Formatter>& Formatters() {
  static const auto* table = new std::map<std::string_view, Formatter>{
      {"ping", OK},
      {"hello", Hello},
      {"workspace.context", WorkspaceContext},
      {"session.list", Sessions},
      {"session.resume", SessionResult},
      {"message.send", SessionResult},
      {"chain.list", Chains},
      {"chain.resume", OK},
      {"chain.stop", StopResult},
      {"chain.nodes", Nodes},
      {"chain.nodes.page", NodesPage},
      {"model.list", FormatModelList},
      {"model.select", FormatModelSelection},
      {"provider.list", FormatProviders},
      {"provider.add", FormatModel},
      {"provider.update", FormatProviders},
      {"provider.sync", FormatModels},
      {"config.schema", FormatConfigSchema},
      {"config.update", FormatConfigUpdate},
      {"auth.token.status", FormatTokenStatus},
      {"auth.token.regenerate", FormatTokenRegenerate},
      {"plugins.list", FormatPlugins},
      {"plugins.enable", FormatPluginAction},
      {"plugins.disable", FormatPluginAction},
      {"plugins.reload", FormatPluginAction},
      {"skills.list", FormatSkills},
      {"skills.activate", FormatSkillAction},
      {"skills.deactivate", FormatSkillAction},
      {"applications.list", FormatApplications},
      {"applications.install", FormatApplications},
      {"applications.open", FormatInstance},
      {"applications.close", FormatInstance},
      {"daemon.shutdown",
       [](const json::Value& v) {
         return Bool(v, "ok") ? std::string("host shutdown scheduled\n") : std::string();
       }},
  };
  return *table;
}

}  // namespace

std::string FormatRPCError(const RPCError& e) {
  if (e.code.empty()) return e.message;
  return e.code + ": " + e.message;
}

std::string CompactJSON(const json::Value& v) {
  std::string out;
  json::Writer w(out);
  w.Ordered(v);
  return out;
}

std::string NodeContentText(const json::Value& node) {
  const json::Value* content = Get(node, "content");
  if (content == nullptr || content->is_null()) return "";
  if (const json::Value* text = Get(*content, "text"); text != nullptr && text->is_string()) {
    return std::string(text->get_string());
  }
  if (content->is_object() && content->get_object().empty()) return "";
  std::string j = CompactJSON(*content);
  if (RuneCount(j) <= kContentJSONRunes) return j;
  return std::string(FirstRunes(j, kContentJSONRunes - 1)) + "…";
}

std::string FormatNode(const json::Value& node) {
  std::string head =
      fmt::format("#{} {}/{}", Str(node, "sequence"), Str(node, "role"), Str(node, "node_type"));
  std::string text = NodeContentText(node);
  if (text.empty()) return head + "\n";
  return head + ": " + Indent(text, "    ") + "\n";
}

std::string FormatEvent(std::string_view event, const json::Value& data) {
  if (event == "node.appended" && data.is_object()) {
    return fmt::format("[{}] {}", Str(data, "chain_id"), FormatNode(data));
  }
  if (event == "session.updated" && data.is_object()) {
    return fmt::format("session {} updated: {} (chain {})\n", Str(data, "id"),
                       Quote(Str(data, "title")), Str(data, "chain_id"));
  }
  if (event == "model.selected" && data.is_object()) {
    return "model selected: " + FormatModelSelection(data);
  }
  return fmt::format("{} {}\n", event, CompactJSON(data));
}

std::string FormatResult(std::string_view method, const json::Value& result) {
  const auto& table = Formatters();
  if (auto it = table.find(method); it != table.end()) {
    std::string out = it->second(result);
    if (!out.empty()) return out;
  }
  return CompactJSON(result) + "\n";
}

}  // namespace dovrin::cli
