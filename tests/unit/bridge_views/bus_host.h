// An in-process host for the view tests: an SDK served over the kit's bus
// peer, which answers the bus services the views use (plugin storage, chain
// node listing, logging) from the kit's in-memory host services, plus a fake
// control API, and a Services object wired to both (no socket server).
//
//   ViewHost h;                       // in a test fixture
//   h.PutSession(session);
//   h.api.Script("GET", "/api/chains", {200, "[]"});
//   auto r = h.Call("hello", R"({"cwd":"/srv"})");
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/methods/view_methods.h"
#include "bridge/operations/services.h"
#include "kit/bus_peer.h"
#include "kit/fake_api.h"
#include "kit/host_services.h"
#include "kit/json_text.h"
#include "kit/wait.h"
#include "pluginsdk/plugin.h"
#include "pluginsdk/sdk.h"

namespace dovrin::bridge::viewtest {

using testkit::J;

// The top-level keys of a JSON object text, in the order written.
inline std::vector<std::string> KeysOf(const std::string& text) {
  std::vector<std::string> keys;
  json::Value v = J(text);
  if (!v.is_object()) return keys;
  for (const auto& kv : v.get_object()) keys.emplace_back(kv.key());
  return keys;
}

// The "id" members of a JSON array text of objects, joined with ",".
inline std::string IDsOf(const std::string& text) {
  std::string out;
  json::Value v = J(text);
  if (!v.is_array()) return "not a list: " + text;
  for (const auto& n : v.get_array()) {
    if (!out.empty()) out += ",";
    const auto* id = n.is_object() ? n.get_object().if_contains("id") : nullptr;
    out += id && id->is_string() ? std::string(id->get_string()) : "?";
  }
  return out;
}

class ViewHost {
 public:
  // The bus side answers chain.nodes.list from these nodes: sequences above
  // from_seq, at most limit. Subjects the host services do not know are answered
  // with an empty object.
  ViewHost()
      : bus_([this](testkit::BusPeer& bus, const pluginbus::Envelope& req) {
          testkit::SendReply(bus, req,
                             host_services_.Answer(req).value_or(testkit::HostReply::Ok()));
        }) {
    EXPECT_TRUE(api.Start());
    sdk_ = pluginsdk::SDK::New(std::make_shared<pluginsdk::BasePlugin>("dovrin-code"));
    sdk_->SetCapsWanted({"system.log"});
    served_ = std::async(std::launch::async, [s = sdk_, rw = bus_.PluginEnd()] {
      return s->ServeRW(Context::Background(), rw);
    });
    // The hello answer is taken in on the serving thread; a service call made
    // before that would be refused as before serving.
    EXPECT_TRUE(testkit::WaitFor([&] { return !sdk_->CapsGranted().empty(); }));
    Config cfg;
    cfg.SocketPath = "tcp://127.0.0.1:0";
    cfg.APIBase = api.BaseURL();
    cfg.APIToken = "tok";
    cfg.HistoryLimit = 500;
    services = std::make_unique<Services>(sdk_, cfg);
    addViewMethods(table_);
  }

  ~ViewHost() {
    // The API client goes first: its kept-alive connections would hold up
    // the fake API's stop.
    services.reset();
    bus_.Close();
    if (served_.valid()) served_.wait();
    api.Stop();
  }
  ViewHost(const ViewHost&) = delete;
  ViewHost& operator=(const ViewHost&) = delete;

  // Calls a view method the way the dispatcher does, with params as JSON
  // text ("" for none); the result as JSON text, or "error: <message>".
  std::string Call(const std::string& method, const std::string& params = "",
                   const Context& ctx = Context::Background()) {
    auto it = table_.find(method);
    if (it == table_.end()) return "no such method";
    // Params are given to a method as text, as a request line holds them.
    std::optional<json::TextDoc> doc;
    json::TextValue raw;
    if (!params.empty()) {
      doc.emplace(std::move(*json::TextDoc::Read(params)));
      raw = doc->Root();
    }
    auto res = it->second.run(*services, ctx, raw);
    if (!res) return "error: " + res.error().message();
    return json::Encode(*res);
  }

  void PutSession(const protocol::Session& s) {
    host_services_.PutStorage("sessions", s.ID, J(json::Encode(s)));
    json::Array ids;
    auto index = host_services_.Storage("session-index");
    if (auto it = index.find("all"); it != index.end()) {
      ids = it->second.value.as_object()["ids"].as_array();
    }
    ids.emplace_back(s.ID);
    host_services_.PutStorage("session-index", "all", json::Object{{"ids", ids}});
  }
  // Appends nodes 1..n (ids "n<seq>") to the empty chain chain_id.
  void AddNodes(const std::string& chain_id, int n) {
    for (int i = 1; i <= n; ++i) {
      host_services_.AppendNode(chain_id, json::Object{{"id", "n" + std::to_string(i)},
                                                       {"chain_id", chain_id},
                                                       {"sequence", i},
                                                       {"seq", 100 + i},
                                                       {"node_type", "message"},
                                                       {"role", "assistant"},
                                                       {"importance_score", 0},
                                                       {"is_compressed", false},
                                                       {"compressed_by", "summary-1"},
                                                       {"parent_node_id", "p"}});
    }
  }
  // The params of every chain.nodes.list call, as JSON text.
  std::vector<std::string> NodeCalls() const {
    std::vector<std::string> out;
    for (const auto& e : bus_.Received()) {
      if (e.Kind == pluginbus::kKindRequest && e.Method == "chain.nodes.list") {
        out.push_back(json::Encode(e.Params.ToValue()));
      }
    }
    return out;
  }
  // Every system.log call as {"data","level","message"} JSON text.
  std::vector<std::string> Logs() const {
    std::vector<std::string> out;
    for (const auto& l : host_services_.Logs()) out.push_back(json::Encode(json::Value(l)));
    return out;
  }

  testkit::FakeAPI api;
  std::unique_ptr<Services> services;

 private:
  testkit::HostServices host_services_;  // declared before the bus that answers from it
  testkit::BusPeer bus_;
  std::shared_ptr<pluginsdk::SDK> sdk_;
  std::future<Status> served_;
  std::map<std::string, MethodEntry> table_;
};

}  // namespace dovrin::bridge::viewtest
