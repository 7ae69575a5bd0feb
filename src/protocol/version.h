// The version of the programs built from this tree, and how they print it.
#pragma once

#include <string>
#include <string_view>

#include "protocol/protocol.h"

namespace dovrin::protocol {

inline constexpr const char* kProgramVersion = "1.0.0";

// The bridge plugin's id on the host, also the platform it presents there
// and the plugin_id of a "hello" answer.
inline constexpr const char* kPluginID = "dovrin-code";

// "dovrin-code 1.0.0 (client protocol 4)", for --version.
inline std::string VersionLine(std::string_view program) {
  return std::string(program) + " " + kProgramVersion + " (client protocol " +
         std::to_string(kProtocolVersion) + ")";
}

}  // namespace dovrin::protocol
