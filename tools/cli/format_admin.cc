#include "cli/format_admin.h"

#include "cli/format.h"
#include "cli/format_util.h"

namespace dovrin::cli {

using namespace fmtutil;

namespace {

std::string ModelsTable(const json::Array& models) {
  if (models.empty()) return "no models\n";
  Table t({"ID", "NAME", "MODEL", "CHANNEL", "PROTOCOL", "TOOLS", "VISION", "ENABLED", "SELECTED"});
  for (const auto& m : models) {
    t.Add({Str(m, "id"), Clip(ModelName(m), 40), Str(m, "model_id"), Str(m, "channel_name"),
           Str(m, "protocol"), YesIf(Bool(m, "supports_tools")), YesIf(Bool(m, "supports_vision")),
           YesIf(Bool(m, "enabled")), Bool(m, "selected") ? "*" : ""});
  }
  return t.Render();
}

std::string ProvidersTable(const std::vector<const json::Value*>& providers) {
  if (providers.empty()) return "no providers\n";
  Table t({"ID", "NAME", "TYPE", "API BASE", "MODELS", "ENABLED", "KEY", "HEALTH"});
  for (const json::Value* p : providers) {
    t.Add({Str(*p, "id"), Str(*p, "name"), Str(*p, "type"), Str(*p, "api_base"),
           Str(*p, "model_count"), YesIf(Bool(*p, "enabled")),
           Bool(*p, "credential_configured") ? "set" : "", Str(*p, "health_state")});
  }
  return t.Render();
}

std::string AppsTable(const std::vector<const json::Value*>& apps) {
  if (apps.empty()) return "no applications\n";
  Table t({"ID", "NAME", "VERSION", "RUNTIME", "ENABLED", "OPEN", "DESCRIPTION"});
  for (const json::Value* a : apps) {
    const json::Array* open = List(*a, "open_instances");
    t.Add({Str(*a, "id"), Str(*a, "name"), Str(*a, "version"), Str(*a, "runtime"),
           YesIf(Bool(*a, "is_enabled")), open ? std::to_string(open->size()) : "",
           Clip(Str(*a, "description"), 50)});
  }
  return t.Render();
}

// The elements of a list, or the value itself when it is one record.
std::vector<const json::Value*> OneOrMany(const json::Value& v) {
  std::vector<const json::Value*> out;
  if (v.is_array()) {
    for (const auto& x : v.get_array()) out.push_back(&x);
  } else if (v.is_object()) {
    out.push_back(&v);
  }
  return out;
}

std::string Join(const json::Array* list) {
  std::string out;
  if (list == nullptr) return out;
  for (const auto& x : *list) {
    if (!out.empty()) out += ", ";
    out += x.is_string() ? std::string(x.get_string()) : CompactJSON(x);
  }
  return out;
}

}  // namespace

std::string FormatModels(const json::Value& v) {
  if (v.is_null()) return "no models\n";
  if (!v.is_array()) return "";
  return ModelsTable(v.get_array());
}

std::string FormatModel(const json::Value& v) {
  if (!v.is_object()) return "";
  return ModelsTable(json::Array{v});
}

std::string FormatModelList(const json::Value& v) {
  if (!v.is_object()) return "";
  std::string out =
      fmt::format("current model (brain_thinking): {}\n\n", ModelLabel(Get(v, "current_model")));
  const json::Value* models = Get(v, "models");
  out += "models:\n";
  out += models != nullptr && models->is_array() ? ModelsTable(models->get_array())
                                                 : std::string("unavailable\n");
  const json::Array* purposes = List(v, "model_purposes");
  out += "\npurposes:\n";
  if (purposes == nullptr || purposes->empty()) return out + "unavailable\n";
  Table t({"PURPOSE", "LABEL", "MODEL", "VISION"});
  for (const auto& p : *purposes) {
    const json::Value* cur = Get(p, "current_model");
    std::string model = cur != nullptr && cur->is_object()   ? ModelLabel(cur)
                        : Str(p, "current_model_id").empty() ? std::string("-")
                                                             : "#" + Str(p, "current_model_id");
    t.Add({Str(p, "purpose"), Str(p, "label"), model, YesIf(Bool(p, "requires_vision"))});
  }
  return out + t.Render();
}

std::string FormatModelSelection(const json::Value& v) {
  if (!v.is_object()) return "";
  return fmt::format("{} uses {}\n", Str(v, "purpose"), ModelLabel(Get(v, "model")));
}

std::string FormatProviders(const json::Value& v) {
  if (v.is_null()) return "no providers\n";
  if (!v.is_array() && !v.is_object()) return "";
  return ProvidersTable(OneOrMany(v));
}

std::string FormatConfigSchema(const json::Value& v) {
  const json::Array* modules = List(v, "modules");
  if (!v.is_object()) return "";
  if (modules == nullptr || modules->empty()) return "no configuration modules\n";
  std::string out;
  for (const auto& m : *modules) {
    if (!out.empty()) out += "\n";
    std::string title = Str(m, "title");
    out += Str(m, "module") + (title.empty() ? "" : " — " + title) + "\n";
    const json::Array* fields = List(m, "fields");
    if (fields == nullptr || fields->empty()) continue;
    Table t({"KEY", "TYPE", "VALUE", "DEFAULT", "TITLE"});
    for (const auto& f : *fields) {
      auto shown = [&](const char* key) {
        const json::Value* x = Get(f, key);
        if (x == nullptr || x->is_null()) return std::string();
        if (Bool(f, "secret")) return std::string("(secret)");
        return Clip(CompactJSON(*x), 40);
      };
      std::string key = Str(f, "key") + (Bool(f, "required") ? " *" : "");
      t.Add({key, Str(f, "type"), shown("value"), shown("default"), Clip(Str(f, "title"), 40)});
    }
    out += t.Render(2);
  }
  return out;
}

std::string FormatConfigUpdate(const json::Value& v) {
  if (!v.is_object()) return "";
  const json::Value* value = Get(v, "value");
  return fmt::format("{} = {}\n", Str(v, "key"), value ? CompactJSON(*value) : "null");
}

std::string FormatTokenStatus(const json::Value& v) {
  if (!v.is_object()) return "";
  auto yn = [&](const char* k) { return Bool(v, k) ? "yes" : "no"; };
  std::string out = fmt::format("configured: {}\nrequired:   {}\npersist:    {}\n",
                                yn("configured"), yn("required"), yn("persist_available"));
  for (const auto& [label, key] :
       {std::pair{"source:     ", "source"}, std::pair{"bind host:  ", "bind_host"},
        std::pair{"preview:    ", "token_preview"}, std::pair{"token:      ", "token"}}) {
    std::string s = Str(v, key);
    if (!s.empty()) out += label + s + "\n";
  }
  return out;
}

std::string FormatTokenRegenerate(const json::Value& v) {
  if (!v.is_object()) return "";
  std::string token = Str(v, "token");
  std::string out = token.empty() ? "the host gave no new token\n" : "new token: " + token + "\n";
  out += fmt::format("persisted: {}\n", Bool(v, "persisted") ? "yes" : "no");
  std::string source = Str(v, "source");
  if (!source.empty()) out += "source:    " + source + "\n";
  return out;
}

std::string FormatPlugins(const json::Value& v) {
  if (v.is_null()) return "no plugins\n";
  if (!v.is_array()) return "";
  if (v.get_array().empty()) return "no plugins\n";
  Table t({"ID", "NAME", "TYPE", "STATUS", "ENABLED", "VERSION", "ERROR"});
  for (const auto& p : v.get_array()) {
    t.Add({Str(p, "id"), Str(p, "name"), Str(p, "type"), Str(p, "status"),
           YesIf(Bool(p, "is_enabled")), Str(p, "version"), Clip(Str(p, "error_msg"), 50)});
  }
  return t.Render();
}

std::string FormatPluginAction(const json::Value& v) {
  if (!v.is_object()) return "";
  return fmt::format("plugin {}: {}\n", Str(v, "id"), Str(v, "status"));
}

std::string FormatSkills(const json::Value& v) {
  if (v.is_null()) return "no skills\n";
  if (!v.is_array()) return "";
  if (v.get_array().empty()) return "no skills\n";
  Table t({"NAME", "ACTIVE", "STATUS", "SOURCE", "VERSION", "DESCRIPTION"});
  for (const auto& s : v.get_array()) {
    std::string status = Str(s, "status");
    std::string err = Str(s, "load_error");
    if (!err.empty()) status += " (" + Clip(err, 30) + ")";
    t.Add({Str(s, "name"), YesIf(Bool(s, "is_active")), status, Str(s, "source"), Str(s, "version"),
           Clip(Str(s, "description"), 50)});
  }
  return t.Render();
}

std::string FormatSkillAction(const json::Value& v) {
  if (!v.is_object()) return "";
  std::string out = fmt::format("skill {}: {}", Str(v, "name"), Str(v, "status"));
  std::string key = Str(v, "routing_key");
  if (!key.empty()) out += " (routing key " + key + ")";
  std::string chain = Str(v, "chain_id");
  if (!chain.empty()) out += ", chain " + chain;
  return out + "\n";
}

std::string FormatApplications(const json::Value& v) {
  if (v.is_null()) return "no applications\n";
  if (!v.is_array() && !v.is_object()) return "";
  return AppsTable(OneOrMany(v));
}

std::string FormatInstance(const json::Value& v) {
  if (!v.is_object()) return "";
  std::string out = fmt::format("instance {} of {} (#{}): {}\n", Str(v, "instance_id"),
                                Str(v, "application_id"), Str(v, "instance"), Str(v, "status"));
  std::string chain = Str(v, "chain_id");
  if (!chain.empty()) out += "chain:   " + chain + "\n";
  std::string pid = Str(v, "pid");
  if (!pid.empty()) out += "pid:     " + pid + "\n";
  std::string tools = Join(List(v, "tools"));
  if (!tools.empty()) out += "tools:   " + tools + "\n";
  std::string started = ShortTime(Str(v, "started_at"));
  if (!started.empty()) out += "started: " + started + "\n";
  return out;
}

}  // namespace dovrin::cli
