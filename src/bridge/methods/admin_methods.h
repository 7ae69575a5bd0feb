// The method-table entries for models, providers and host administration:
// "model.*", "provider.*", "config.*", "auth.token.*", "plugins.*",
// "skills.*" and "applications.*".
#pragma once

#include <map>
#include <string>

#include "bridge/methods/dispatch.h"

namespace dovrin::bridge {

// Adds the entries to the table (replacing entries of the same names).
void addModelAndAdminMethods(std::map<std::string, MethodEntry>& table);

}  // namespace dovrin::bridge
