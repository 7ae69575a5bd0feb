// Readable forms of the model, provider and host administration answers.
// Internal to the client; FormatResult (format.h) picks among them. Each
// returns "" when the value does not have the shape it expects, so the caller
// can fall back to JSON.
#pragma once

#include <string>

#include "support/json.h"

namespace dovrin::cli {

std::string FormatModelList(const json::Value& v);        // "model.list"
std::string FormatModels(const json::Value& v);           // a list of Model
std::string FormatModel(const json::Value& v);            // one Model ("provider.add")
std::string FormatModelSelection(const json::Value& v);   // "model.select", "model.selected"
std::string FormatProviders(const json::Value& v);        // a list of Provider, or one
std::string FormatConfigSchema(const json::Value& v);     // "config.schema"
std::string FormatConfigUpdate(const json::Value& v);     // "config.update"
std::string FormatTokenStatus(const json::Value& v);      // "auth.token.status"
std::string FormatTokenRegenerate(const json::Value& v);  // "auth.token.regenerate"
std::string FormatPlugins(const json::Value& v);          // "plugins.list"
std::string FormatPluginAction(const json::Value& v);     // "plugins.enable" and the like
std::string FormatSkills(const json::Value& v);           // "skills.list"
std::string FormatSkillAction(const json::Value& v);      // "skills.activate" and the like
std::string FormatApplications(const json::Value& v);     // a list of Application, or one
std::string FormatInstance(const json::Value& v);         // an ApplicationInstance

}  // namespace dovrin::cli
