// Shared set-up of process tests: a temporary home, a plugin under the fake
// host, and a load with a socket in the temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "kit/fake_host.h"
#include "support/uuid.h"

namespace dovrin::testkit {

// A temporary directory removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // Short: Unix socket paths are limited to 107 bytes.
    path = std::filesystem::path("/tmp") / ("dc-" + NewUUID().substr(0, 8));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
};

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
  std::string socket = (home.path / "run" / "dc.sock").string();
  json::Object cfg{{"socket_path", socket}};
  for (auto& kv : extra) cfg[kv.key()] = kv.value();
  auto answer = host.Request("lifecycle.load", json::Object{{"config", cfg}});
  EXPECT_TRUE(answer.has_value());
  if (answer) {
    EXPECT_EQ(answer->Kind, "RESPONSE") << (answer->Error ? answer->Error->Message : "");
  }
  return socket;
}

}  // namespace dovrin::testkit
