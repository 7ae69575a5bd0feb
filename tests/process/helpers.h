// Shared set-up of process tests: a temporary home, a plugin under the fake
// host, and a load with a socket in the temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "kit/fake_host.h"
#include "kit/temp_dir.h"
#include "kit/wait.h"

namespace dovrin::testkit {

// Environment that keeps the plugin off the user's real settings.
inline std::map<std::string, std::string> IsolatedEnv(const TempDir& home) {
  return {{"HOME", home.str()},
          {"DOVRIN_CODE_SOCKET", ""},
          {"DOVRIN_API_BASE", ""},
          {"DOVRIN_API_TOKEN", ""},
          {"DOVRIN_PLUGIN_CAPS", ""},
          {"API_PORT", "1"}};
}

// Starts the plugin and loads it with a socket in home; returns the socket path.
inline std::string StartAndLoad(FakeHost& host, const TempDir& home, json::Object extra = {}) {
  host.Start(PluginBinary(), IsolatedEnv(home));
  EXPECT_TRUE(host.WaitHelloAnswered());
  std::string socket = (home.path() / "run" / "dc.sock").string();
  json::Object cfg{{"socket_path", socket}};
  for (auto& kv : extra) cfg[kv.key()] = kv.value();
  auto answer = host.Request("lifecycle.load", json::Object{{"config", cfg}});
  EXPECT_TRUE(answer.has_value());
  if (answer) {
    EXPECT_EQ(answer->Kind, "RESPONSE") << (answer->Error ? answer->Error->Message : "");
  }
  return socket;
}

// Delivers one timeline node to the plugin's subscription sub, as the host's
// agent does: its id, chain, text and (when given) sequence.
inline void DeliverNode(FakeHost& host, const std::string& sub, const std::string& id,
                        const std::string& chain, const std::string& text,
                        std::optional<int> sequence = std::nullopt) {
  json::Object data{{"id", id}, {"chain_id", chain}, {"content", json::Object{{"text", text}}}};
  if (sequence) data["sequence"] = *sequence;
  host.DeliverEvent(sub, json::Object{{"type", "agent.chain.node.appended"}, {"data", data}});
}

}  // namespace dovrin::testkit
