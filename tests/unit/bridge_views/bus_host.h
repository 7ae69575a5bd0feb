// An in-process host for the view tests: an SDK served over a socketpair whose
// far end answers the bus services the views use (plugin storage, chain node
// listing, logging) from in-memory state, plus a fake control API, and a
// Services object wired to both (no socket server).
//
//   ViewHost h;                       // in a test fixture
//   h.PutSession(session);
//   h.api.Script("GET", "/api/chains", {200, "[]"});
//   auto r = h.Call("hello", R"({"cwd":"/srv"})");
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../pluginbus/socketpair.h"
#include "bridge/methods/view_methods.h"
#include "bridge/operations/services.h"
#include "kit/fake_api.h"
#include "pluginbus/envelope.h"
#include "pluginbus/framing.h"
#include "pluginsdk/plugin.h"
#include "pluginsdk/sdk.h"

namespace dovrin::bridge::viewtest {

// A JSON text as a value.
inline json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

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
  // from_seq (or from it, when inclusive), at most limit.
  ViewHost() : reader_(sp_.peer.get()), writer_(sp_.peer.get()) {
    EXPECT_TRUE(api.Start());
    thread_ = std::thread([this] { serveBus(); });
    sdk_ = pluginsdk::SDK::New(std::make_shared<pluginsdk::BasePlugin>("dovrin-code"));
    sdk_->SetCapsWanted({"system.log"});
    served_ = std::async(std::launch::async, [s = sdk_, rw = sp_.plugin] {
      return s->ServeRW(Context::Background(), rw);
    });
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, std::chrono::seconds(10), [&] { return hello_done_; }));
    lk.unlock();
    // The hello answer is taken in on the serving thread; a service call made
    // before that would be refused as before serving.
    for (int i = 0; i < 10000 && sdk_->CapsGranted().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
    (void)sp_.peer->Close();
    if (served_.valid()) served_.wait();
    thread_.join();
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
    json::RawValue raw;
    if (!params.empty()) raw.v = J(params);
    auto res = it->second(*services, ctx, raw);
    if (!res) return "error: " + res.error().message();
    return json::Encode(*res);
  }

  void PutSession(const protocol::Session& s) {
    std::lock_guard g(mu_);
    storage_["sessions"][s.ID] = J(json::Encode(s));
    json::Array ids;
    if (auto it = storage_["session-index"].find("all"); it != storage_["session-index"].end()) {
      ids = it->second.as_object()["ids"].as_array();
    }
    ids.emplace_back(s.ID);
    storage_["session-index"]["all"] = json::Object{{"ids", ids}};
  }
  // Appends nodes 1..n (ids "n<seq>") to chain_id.
  void AddNodes(const std::string& chain_id, int n) {
    std::lock_guard g(mu_);
    for (int i = 1; i <= n; ++i) {
      nodes_[chain_id].push_back(json::Object{{"id", "n" + std::to_string(i)},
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
    std::lock_guard g(mu_);
    return node_calls_;
  }
  // Every system.log call as {"data","level","message"} JSON text.
  std::vector<std::string> Logs() const {
    std::lock_guard g(mu_);
    return logs_;
  }

  testkit::FakeAPI api;
  std::unique_ptr<Services> services;

 private:
  void serveBus() {
    for (;;) {
      auto env = reader_.ReadEnvelope();
      if (!env) return;
      if (env->Kind != pluginbus::kKindRequest) continue;
      json::Value params = env->Params.ToValue();
      json::Object p = params.is_object() ? params.get_object() : json::Object{};
      json::Value result = answer(env->Method, p);
      (void)writer_.WriteEnvelope(pluginbus::NewResponse(env->ID, json::Any(std::move(result))));
    }
  }

  json::Value answer(const std::string& method, json::Object& p) {
    std::lock_guard g(mu_);
    auto text = [&](const char* k) {
      auto* v = p.if_contains(k);
      return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    auto number = [&](const char* k) {
      auto* v = p.if_contains(k);
      return v && v->is_number() ? v->to_number<int64_t>() : int64_t{0};
    };
    if (method == "system.hello") {
      hello_done_ = true;
      cv_.notify_all();
      return J(R"({"protocol_version":1,"caps_granted":["system.log"]})");
    }
    if (method == "plugin.storage.get") {
      auto& ns = storage_[text("namespace")];
      auto it = ns.find(text("key"));
      if (it == ns.end()) return json::Object{{"found", false}};
      return json::Object{{"found", true},
                          {"entry", entry(text("namespace"), it->first, it->second)}};
    }
    if (method == "plugin.storage.put") {
      storage_[text("namespace")][text("key")] = p["value"];
      return json::Object{{"entry", entry(text("namespace"), text("key"), p["value"])}};
    }
    if (method == "plugin.storage.list") {
      json::Array entries;
      for (const auto& [k, v] : storage_[text("namespace")]) {
        entries.emplace_back(entry(text("namespace"), k, v));
      }
      return json::Object{{"entries", entries}, {"next_cursor", ""}};
    }
    if (method == "chain.nodes.list") {
      node_calls_.push_back(json::Encode(json::Value(p)));
      json::Array out;
      const int64_t from = number("from_seq");
      const int64_t limit = number("limit");
      for (const auto& n : nodes_[text("chain_id")]) {
        if (n.at("sequence").to_number<int64_t>() > from &&
            static_cast<int64_t>(out.size()) < limit) {
          out.emplace_back(n);
        }
      }
      return out;
    }
    if (method == "system.log") {
      logs_.push_back(json::Encode(json::Value(p)));
      return json::Object{};
    }
    return json::Object{};
  }

  static json::Object entry(const std::string& ns, const std::string& key, const json::Value& v) {
    return json::Object{{"namespace", ns}, {"key", key}, {"value", v}};
  }

  pluginbus::SocketPair sp_;
  pluginbus::FrameReader reader_;
  pluginbus::FrameWriter writer_;
  std::thread thread_;
  std::shared_ptr<pluginsdk::SDK> sdk_;
  std::future<Status> served_;
  std::map<std::string, Method> table_;

  mutable std::mutex mu_;  // guards the state below
  std::condition_variable cv_;
  bool hello_done_ = false;
  std::map<std::string, std::map<std::string, json::Value>> storage_;
  std::map<std::string, std::vector<json::Object>> nodes_;
  std::vector<std::string> node_calls_;
  std::vector<std::string> logs_;
};

}  // namespace dovrin::bridge::viewtest
