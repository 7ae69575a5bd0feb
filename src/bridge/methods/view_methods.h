// Method-table entries of the views: "hello", "session.resume", "chain.list",
// "chain.stop", "chain.nodes" and "chain.nodes.page".
#pragma once

#include <map>
#include <string>

#include "bridge/methods/dispatch.h"

namespace dovrin::bridge {

// Adds the view methods to the table (replacing entries of the same name).
void addViewMethods(std::map<std::string, MethodEntry>& table);

}  // namespace dovrin::bridge
