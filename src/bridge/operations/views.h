// Parameters and results of the read-mostly views: "hello", "chain.list",
// "session.resume" and "chain.resume".
#pragma once

#include <string>

#include "support/json.h"

namespace dovrin::bridge {

struct HelloParams {
  std::string CWD;
  static constexpr auto JsonFields() { return std::make_tuple(json::F("cwd", &HelloParams::CWD)); }
};

struct ResumeParams {
  std::string SessionID;
  std::string ChainID;
  std::string CWD;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("session_id", &ResumeParams::SessionID, json::kOmitEmpty),
                           json::F("chain_id", &ResumeParams::ChainID, json::kOmitEmpty),
                           json::F("cwd", &ResumeParams::CWD, json::kOmitEmpty));
  }
};

}  // namespace dovrin::bridge
