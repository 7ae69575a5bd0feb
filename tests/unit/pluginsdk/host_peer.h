// The host's side of an in-process runtime.
//
// HostPeer is the far end of a socketpair: it reads every frame the runtime
// writes into a queue and writes frames back, so a test can play the host.
// Served runs an SDK on the near end, answers its "system.hello" and stops it
// at the end of the test.
//
//   Served s(plugin);
//   auto f = Async([&] { return s.sdk->Log(Background(), "info", "hi", {}); });
//   Envelope req = s.host.Next();          // the "system.log" request
//   s.host.Respond(req, json::Object{});
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "../pluginbus/socketpair.h"
#include "pluginbus/envelope.h"
#include "pluginbus/framing.h"
#include "pluginsdk/sdk.h"

namespace dovrin::pluginsdk::testing {

using namespace std::chrono_literals;
using pluginbus::Envelope;

inline Context Background() { return Context::Background(); }

// A JSON text as a value to send.
inline json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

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

class HostPeer {
 public:
  HostPeer() : reader_(sp_.peer.get()), writer_(sp_.peer.get()) {
    thread_ = std::thread([this] { readLoop(); });
  }
  ~HostPeer() {
    Close();
    thread_.join();
  }
  HostPeer(const HostPeer&) = delete;
  HostPeer& operator=(const HostPeer&) = delete;

  // The end the runtime serves.
  std::shared_ptr<pluginbus::Stream> PluginEnd() const { return sp_.plugin; }

  // The next envelope the runtime wrote. Fails the test (and gives an empty
  // envelope) when none comes within 10 seconds.
  Envelope Next() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return !inbox_.empty() || eof_; }) || inbox_.empty()) {
      ADD_FAILURE() << "the runtime wrote nothing";
      return Envelope{};
    }
    Envelope e = std::move(inbox_.front());
    inbox_.pop_front();
    return e;
  }

  // True once the runtime closed its end (the host read end of file) and
  // every envelope written before that has been taken.
  bool WaitEOF() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return eof_; }) && inbox_.empty();
  }

  void Send(const Envelope& e) { EXPECT_TRUE(writer_.WriteEnvelope(e)); }
  void Respond(const Envelope& req, json::Any result) {
    Send(pluginbus::NewResponse(req.ID, std::move(result)));
  }
  void RespondError(const Envelope& req, std::string code, std::string message) {
    Envelope e = pluginbus::NewErrorAnswer(req.ID, std::move(message));
    e.Error->Code = std::move(code);
    Send(e);
  }
  // An "event.deliver" for the subscription.
  void Deliver(const std::string& subscription_id, json::Value event) {
    Envelope e;
    e.JSONRPC = "2.0";
    e.Kind = pluginbus::kKindEvent;
    e.Method = "event.deliver";
    e.Params = json::Object{{"subscription_id", subscription_id}, {"event", std::move(event)}};
    Send(e);
  }
  // A host request; gives its id.
  std::string Request(const std::string& method, json::Any params) {
    Envelope e = pluginbus::NewRequest(method, std::move(params));
    Send(e);
    return e.ID;
  }

  // The host closes the runtime's input (and its own end).
  void Close() { (void)sp_.peer->Close(); }

 private:
  void readLoop() {
    for (;;) {
      auto e = reader_.ReadEnvelope();
      std::lock_guard g(mu_);
      if (!e) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      inbox_.push_back(std::move(*e));
      cv_.notify_all();
    }
  }

  pluginbus::SocketPair sp_;
  pluginbus::FrameReader reader_;
  pluginbus::FrameWriter writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Envelope> inbox_;
  bool eof_ = false;
  std::thread thread_;
};

// An SDK serving a HostPeer, past the handshake.
struct Served {
  HostPeer host;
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
    for (int i = 0; i < 10000 && !granted.empty() && sdk->CapsGranted() != granted; ++i) {
      std::this_thread::sleep_for(1ms);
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
