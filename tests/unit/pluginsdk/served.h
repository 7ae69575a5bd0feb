// An in-process runtime with the test playing its host.
//
// Served runs an SDK on one end of a socket pair, with the kit's BusPeer on
// the other as the host: it answers the runtime's "system.hello" and stops it
// at the end of the test.
//
//   Served s(plugin);
//   auto f = Async([&] { return s.sdk->Log(Background(), "info", "hi", {}); });
//   Envelope req = s.host.Next();          // the "system.log" request
//   s.host.Respond(req, json::Object{});
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "kit/bus_peer.h"
#include "kit/json_text.h"
#include "kit/wait.h"
#include "pluginsdk/sdk.h"

namespace dovrin::pluginsdk::testing {

using namespace std::chrono_literals;
using pluginbus::Envelope;
using testkit::BusPeer;

inline Context Background() { return Context::Background(); }

using testkit::J;

inline ToolDef Tool(std::string name, std::string description = "") {
  ToolDef t;
  t.Name = std::move(name);
  t.Description = std::move(description);
  return t;
}

inline HookDefinition Hook(std::string id, std::string type = "", std::string tool_name = "") {
  HookDefinition h;
  h.ID = std::move(id);
  h.Type = std::move(type);
  h.ToolName = std::move(tool_name);
  return h;
}

// Runs f on its own thread; the future gives its value.
template <class F>
auto Async(F f) {
  return std::async(std::launch::async, std::move(f));
}

// An SDK serving a BusPeer, past the handshake.
struct Served {
  BusPeer host;
  std::shared_ptr<SDK> sdk;
  Envelope hello;  // the "system.hello" request as the host received it
  std::future<Status> served;

  // Serves `plugin` with the wanted list (none: the runtime resolves its
  // own) and answers the hello granting `granted`.
  explicit Served(
      std::shared_ptr<Plugin> plugin,
      std::optional<std::vector<std::string>> wanted = std::vector<std::string>{"system.log"},
      std::vector<std::string> granted = {"system.log", "plugin.storage.get"})
      : sdk(SDK::New(std::move(plugin))) {
    if (wanted) sdk->SetCapsWanted(*wanted);
    served = Async([s = sdk, rw = host.PluginEnd()] { return s->ServeRW(Background(), rw); });
    hello = host.Next();
    EXPECT_EQ(hello.Method, "system.hello");
    json::Array caps;
    for (const auto& c : granted) caps.emplace_back(c);
    host.Respond(hello, json::Object{{"protocol_version", 1}, {"caps_granted", caps}});
    // The handshake ends on the serving thread; wait until the grant is
    // stored so that the test's first call carries it.
    if (!granted.empty()) {
      EXPECT_TRUE(testkit::WaitFor([&] { return sdk->CapsGranted() == granted; }));
    }
  }
  ~Served() { Stop(); }

  // The host closes the stream; gives what ServeRW returned.
  Status Stop() {
    host.Close();
    if (!served.valid()) return Ok();
    return served.get();
  }
};

}  // namespace dovrin::pluginsdk::testing
