/*
 * Builds the readable forms of the answers about models, providers, configuration, tokens,
 * plugins, skills and applications. Each public function reads the JSON into a record, gives up
 * with "" if that fails, and otherwise returns text ending in a newline, either a table or
 * labelled lines. A list that is read but empty gives a "no ..." sentence, because "" would make
 * the caller print JSON. Nothing is kept between calls.
 */
#include "cli/format_admin.h"

#include "cli/format.h"
#include "cli/format_util.h"
#include "protocol/admin_records.h"
#include "protocol/model_records.h"
#include "protocol/purposes.h"

namespace dovrin::cli {

using namespace fmtutil;

namespace {

std::string ModelsTable(const std::vector<protocol::Model>& models) {
  if (models.empty()) return "no models\n";
  Table t({"ID", "NAME", "MODEL", "CHANNEL", "PROTOCOL", "TOOLS", "VISION", "ENABLED", "SELECTED"});
  for (const auto& m : models) {
    // Cells are matched to the headers by position alone, so a new column must be added at the
    // same place in both lists. The name is clipped because one long name would widen the column
    // for every row.
    t.Add({std::to_string(m.ID), Clip(ModelName(m), 40), m.ModelID, m.ChannelName, m.Protocol,
           YesIf(m.SupportsTools), YesIf(m.SupportsVision), YesIf(m.Enabled),
           m.Selected ? "*" : ""});
  }
  return t.Render();
}

std::string ProvidersTable(const std::vector<protocol::Provider>& providers) {
  if (providers.empty()) return "no providers\n";
  Table t({"ID", "NAME", "TYPE", "API BASE", "MODELS", "ENABLED", "KEY", "HEALTH"});
  for (const auto& p : providers) {
    // The KEY column tells only whether a credential is configured; the credential itself is not
    // part of the row.
    t.Add({std::to_string(p.ID), p.Name, p.Type, p.APIBase, std::to_string(p.ModelCount),
           YesIf(p.Enabled), p.CredentialConfigured ? "set" : "", p.HealthState});
  }
  return t.Render();
}

std::string AppsTable(const std::vector<protocol::Application>& apps) {
  if (apps.empty()) return "no applications\n";
  Table t({"ID", "NAME", "VERSION", "RUNTIME", "ENABLED", "OPEN", "DESCRIPTION"});
  for (const auto& a : apps) {
    t.Add({a.ID, a.Name, a.Version, a.Runtime, YesIf(a.IsEnabled),
           a.OpenInstances.empty() ? "" : std::to_string(a.OpenInstances.size()),
           Clip(a.Description, 50)});
  }
  return t.Render();
}

// The answer as a list of T, or as one T when it is a single record.
template <class T>
std::optional<std::vector<T>> OneOrMany(const json::Value& v) {
  // The shape decides, not the method, so one formatter serves methods that answer with a list and
  // those that answer with a single record. An object that does not decode is a failure and is not
  // tried again as a list.
  if (v.is_object()) {
    auto one = Read<T>(v);
    if (!one) return std::nullopt;
    return std::vector<T>{std::move(*one)};
  }
  // Null also comes here and reads as an empty list, which the callers print as "no providers" or
  // "no applications".
  return Read<std::vector<T>>(v);
}

}  // namespace

std::string FormatModels(const json::Value& v) {
  auto models = Read<std::vector<protocol::Model>>(v);
  return models ? ModelsTable(*models) : "";
}

std::string FormatModel(const json::Value& v) {
  auto model = Read<protocol::Model>(v);
  // Wrapped as a list of one, so a single model gets the same columns as a model list.
  return model ? ModelsTable({*model}) : "";
}

std::string FormatModelList(const json::Value& v) {
  auto list = Read<protocol::ModelListResult>(v);
  if (!list) return "";
  std::string out = fmt::format("current model ({}): {}\n\n", protocol::kPurposeBrainThinking,
                                ModelLabel(list->CurrentModel));
  out += "models:\n" + ModelsTable(list->Models);
  out += "\npurposes:\n";
  // The heading is already in the text, so the missing purposes are reported under it and the
  // models above are still shown.
  if (list->ModelPurposes.empty()) return out + "unavailable\n";
  Table t({"PURPOSE", "LABEL", "MODEL", "VISION"});
  for (const auto& p : list->ModelPurposes) {
    // Three cases: a full model record gives its label, such as "Name (#12)"; no record and ID 0
    // means nothing is chosen and gives "-"; an ID without its record still gives "#12", so the
    // reference is not hidden.
    std::string model = p.CurrentModel          ? ModelLabel(p.CurrentModel)
                        : p.CurrentModelID == 0 ? std::string("-")
                                                : "#" + std::to_string(p.CurrentModelID);
    t.Add({p.Purpose, p.Label, model, YesIf(p.RequiresVision)});
  }
  return out + t.Render();
}

std::string FormatModelSelection(const json::Value& v) {
  auto sel = Read<protocol::ModelSelection>(v);
  if (!sel) return "";
  // Must stay one line ending in "\n": FormatEvent puts "model selected: " in front of it and adds
  // nothing after it.
  return fmt::format("{} uses {}\n", sel->Purpose, ModelLabel(&sel->Model));
}

std::string FormatProviders(const json::Value& v) {
  auto providers = OneOrMany<protocol::Provider>(v);
  return providers ? ProvidersTable(*providers) : "";
}

std::string FormatConfigSchema(const json::Value& v) {
  auto schema = Read<protocol::ConfigSchemaResult>(v);
  if (!schema) return "";
  // An absent module list and an empty one read the same to the user.
  if (!schema->Modules || schema->Modules->empty()) return "no configuration modules\n";
  std::string out;
  for (const auto& m : *schema->Modules) {
    // A blank line goes between modules but not before the first.
    if (!out.empty()) out += "\n";
    out += m.Module + (m.Title.empty() ? "" : " — " + m.Title) + "\n";
    // A module without fields keeps its heading but gets no table, which would be a header row
    // alone.
    if (!m.Fields || m.Fields->empty()) continue;
    Table t({"KEY", "TYPE", "VALUE", "DEFAULT", "TITLE"});
    for (const auto& f : *m.Fields) {
      auto shown = [&](const json::Value& x) {
        // Null is tested before Secret, so a secret without a value shows blank and one with a
        // value shows "(secret)". The order tells the two apart without printing the value, and it
        // holds for the default as well.
        if (x.is_null()) return std::string();
        if (f.Secret) return std::string("(secret)");
        return Clip(CompactJSON(x), 40);
      };
      // A trailing " *" on the key marks a required field.
      t.Add({f.Key + (f.Required ? " *" : ""), f.Type, shown(f.Value), shown(f.Default),
             Clip(f.Title, 40)});
    }
    out += t.Render(2);
  }
  return out;
}

std::string FormatConfigUpdate(const json::Value& v) {
  auto update = Read<protocol::ConfigUpdateResult>(v);
  if (!update) return "";
  // The value stays in JSON form, so a string keeps its quotes and the text "1" can be told from
  // the number 1.
  return fmt::format("{} = {}\n", update->Key, CompactJSON(update->Value.ToValue()));
}

std::string FormatTokenStatus(const json::Value& v) {
  auto status = Read<protocol::AuthTokenStatus>(v);
  if (!status) return "";
  // Spells out "no", unlike YesIf: on a labelled line a blank would look like a missing answer.
  auto yn = [](bool b) { return b ? "yes" : "no"; };
  std::string out =
      fmt::format("configured: {}\nrequired:   {}\npersist:    {}\n", yn(status->Configured),
                  yn(status->Required), yn(status->PersistAvailable));
  // The labels carry their own padding so that the values line up with those above. The pointers
  // refer into status, which outlives the loop, and empty members get no line.
  for (const auto& [label, value] :
       {std::pair{"source:     ", &status->Source}, std::pair{"bind host:  ", &status->BindHost},
        std::pair{"preview:    ", &status->TokenPreview},
        std::pair{"token:      ", &status->Token}}) {
    if (!value->empty()) out += label + *value + "\n";
  }
  return out;
}

std::string FormatTokenRegenerate(const json::Value& v) {
  auto r = Read<protocol::AuthTokenRegenerateResult>(v);
  if (!r) return "";
  // A missing token is said in words, and the persisted line follows in both cases.
  std::string out =
      r->Token.empty() ? "the host gave no new token\n" : "new token: " + r->Token + "\n";
  out += fmt::format("persisted: {}\n", r->Persisted ? "yes" : "no");
  if (!r->Source.empty()) out += "source:    " + r->Source + "\n";
  return out;
}

std::string FormatPlugins(const json::Value& v) {
  auto plugins = Read<std::vector<protocol::Plugin>>(v);
  if (!plugins) return "";
  if (plugins->empty()) return "no plugins\n";
  Table t({"ID", "NAME", "TYPE", "STATUS", "ENABLED", "VERSION", "ERROR"});
  for (const auto& p : *plugins) {
    t.Add({p.ID, p.Name, p.Type, p.Status, YesIf(p.IsEnabled), p.Version,
           Clip(p.ErrorMsg.value_or(""), 50)});
  }
  return t.Render();
}

std::string FormatPluginAction(const json::Value& v) {
  auto r = Read<protocol::PluginActionResult>(v);
  if (!r) return "";
  return fmt::format("plugin {}: {}\n", r->ID, r->Status);
}

std::string FormatSkills(const json::Value& v) {
  auto skills = Read<std::vector<protocol::Skill>>(v);
  if (!skills) return "";
  if (skills->empty()) return "no skills\n";
  Table t({"NAME", "ACTIVE", "STATUS", "SOURCE", "VERSION", "DESCRIPTION"});
  for (const auto& s : *skills) {
    std::string status = s.Status;
    // The load error is joined to the status, as in "failed (no such file)", and clipped to 30
    // characters to keep the column narrow.
    if (!s.LoadError.empty()) status += " (" + Clip(s.LoadError, 30) + ")";
    t.Add({s.Name, YesIf(s.IsActive), status, s.Source, s.Version, Clip(s.Description, 50)});
  }
  return t.Render();
}

std::string FormatSkillAction(const json::Value& v) {
  auto r = Read<protocol::SkillActionResult>(v);
  if (!r) return "";
  // The newline is added last because the routing key and the chain are optional parts of the same
  // line.
  std::string out = fmt::format("skill {}: {}", r->Name, r->Status);
  if (!r->RoutingKey.empty()) out += " (routing key " + r->RoutingKey + ")";
  if (!r->ChainID.empty()) out += ", chain " + r->ChainID;
  return out + "\n";
}

std::string FormatApplications(const json::Value& v) {
  auto apps = OneOrMany<protocol::Application>(v);
  return apps ? AppsTable(*apps) : "";
}

std::string FormatInstance(const json::Value& v) {
  auto inst = Read<protocol::ApplicationInstance>(v);
  if (!inst) return "";
  std::string out = fmt::format("instance {} of {} (#{}): {}\n", inst->InstanceID,
                                inst->ApplicationID, inst->Instance, inst->Status);
  if (!inst->ChainID.empty()) out += "chain:   " + inst->ChainID + "\n";
  // A PID of 0 is taken as no process and gets no line.
  if (inst->PID != 0) out += fmt::format("pid:     {}\n", inst->PID);
  if (!inst->Tools.empty()) out += "tools:   " + Join(inst->Tools) + "\n";
  // ShortTime gives "" for the zero instant, so an instance without a start time has no "started"
  // line.
  std::string started = ShortTime(inst->StartedAt);
  if (!started.empty()) out += "started: " + started + "\n";
  return out;
}

}  // namespace dovrin::cli
