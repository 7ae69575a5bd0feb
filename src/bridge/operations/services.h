// Services: what the bridge's operations and method entries work with.
//
// The server owns one and hands it to every request; an operation reaches the
// host through it (the bus SDK, the control API, the session store) and the
// clients through broadcast, without knowing that a socket server exists. A
// test builds one around a fake host and calls operations directly:
//
//   Services svc(sdk, config, {.broadcast = [&](auto& e, auto d) { seen.push_back(e); }});
//   auto h = hello(svc, ctx, "~/src/app");
//
// Thread-safe: every member is set at construction and never replaced; the
// API client and the session store serialise what they must themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bridge/api/api_client.h"
#include "bridge/config.h"
#include "bridge/operations/sessions.h"
#include "pluginsdk/sdk.h"
#include "support/json.h"
#include "support/tasks.h"

namespace dovrin::bridge {

// What an operation may ask of the server that owns its Services.
struct ServerHooks {
  // Pushes one event to every client connected now; never waits for a client.
  std::function<void(const std::string& event, json::Any data)> broadcast;
  // Runs fn as a task the server owns (its Close waits for it).
  std::function<void(std::function<void()>)> go;
  // Gives a function that closes the server (its clients, listener and
  // socket file); it may be kept and called later from any thread, and does
  // nothing once the server is gone.
  std::function<std::function<void()>()> closer;
};

class Services {
 public:
  // sdk may be null (some tests need only the control API); hooks left unset
  // do nothing.
  Services(std::shared_ptr<pluginsdk::SDK> sdk, Config config, ServerHooks hooks = {});
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const Config& config() const { return config_; }
  APIClient& api() const { return *api_; }
  SessionStore& sessions() const { return *sessions_; }
  const std::shared_ptr<pluginsdk::SDK>& sdk() const { return sdk_; }

  // Pushes one event to every connected client (see ServerHooks::broadcast).
  void broadcast(const std::string& event, json::Any data) const;
  // Runs fn as a task of the owning server (see ServerHooks::go); without a
  // server, as a task of these services, which their destruction waits for.
  void go(std::function<void()> fn) const;
  // A function that closes the owning server later (see ServerHooks::closer);
  // one that does nothing when no server is attached.
  std::function<void()> serverCloser() const;

 private:
  const std::shared_ptr<pluginsdk::SDK> sdk_;
  const Config config_;
  const std::unique_ptr<APIClient> api_;
  const std::unique_ptr<SessionStore> sessions_;
  const ServerHooks hooks_;
  // Runs go's tasks when no server is attached (tests); closed first.
  mutable WorkerPool own_tasks_;
};

}  // namespace dovrin::bridge
