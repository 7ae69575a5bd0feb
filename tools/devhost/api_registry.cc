// Plugins, skills and applications over the control API.
#include <cctype>
#include <filesystem>

#include "devhost/api_routes.h"
#include "support/text.h"

namespace dovrin::devhost {

namespace {

// The plugin entries are the host's registry; the running dovrin-code child
// is not restarted or stopped by them.
ApiReply pluginAction(Store* store, const std::string& id, std::string_view action) {
  auto plugins = store->ListPlugins();
  if (!plugins) return StoreFailure(plugins.error());
  // Points into *plugins, which stays alive and unchanged until the function returns.
  const HostPlugin* found = nullptr;
  for (const auto& p : *plugins) {
    if (p.ID == id) found = &p;
  }
  if (found == nullptr) return ErrorReply(404, "plugin " + Quote(id) + " not found");
  std::string status;
  // Stays unset for a reload, so SetPluginState is given a status but no new enabled flag.
  std::optional<bool> enabled;
  std::string reply;
  if (action == "enable") {
    status = "running", enabled = true, reply = "enabled";
  } else if (action == "disable") {
    status = "stopped", enabled = false, reply = "disabled";
  } else {
    // Every action other than "enable" and "disable" lands here as a reload. A disabled plugin is
    // refused, since the reload would otherwise mark it "running" while it is still disabled.
    if (!found->IsEnabled) return ErrorReply(409, "plugin " + Quote(id) + " is disabled");
    status = "running", reply = "reloaded";
  }
  auto updated = store->SetPluginState(id, status, enabled);
  if (!updated) return StoreFailure(updated.error());
  // Covers an entry that disappeared between the listing and the update.
  if (!*updated) return ErrorReply(404, "plugin " + Quote(id) + " not found");
  return JSONReply(json::Object{{"status", reply}, {"id", id}});
}

std::string routingKey(const RouteMatch& m) {
  auto it = m.query.find("routing_key");
  // A missing key and a blank one both give "", which skillAction treats as no key.
  return it == m.query.end() ? "" : TrimSpaceCopy(it->second);
}

// The state is changed first and the reply built afterwards, so a failure while listing the chains
// returns 500 although the skill has already been switched.
ApiReply skillAction(Store* store, const std::string& name, const std::string& key, bool activate) {
  auto skill = store->SetSkillActive(name, key, activate);
  if (!skill) return StoreFailure(skill.error());
  if (!*skill) return ErrorReply(404, "skill " + Quote(name) + " not found");
  json::Object reply{{"status", activate ? "activated" : "deactivated"}, {"name", name}};
  if (!key.empty()) {
    reply["routing_key"] = key;
    auto chains = store->ListChains();
    if (!chains) return StoreFailure(chains.error());
    for (const auto& c : *chains) {
      // The loop does not stop at a match, so the last chain with this key is reported. Without a
      // match the reply has no chain_id, which is not an error.
      if (c.RoutingKey == key) reply["chain_id"] = c.ID;
    }
  }
  // Deactivating never reports a path; activating does so only when the skill has one.
  if (activate && !(*skill)->Path.empty()) {
    reply["resources"] = json::Object{{"path", (*skill)->Path}};
  }
  return JSONReply(reply);
}

// An application id from a file or directory name: lower case, with every
// run of other characters turned into one "-".
std::string applicationID(const std::filesystem::path& p) {
  // stem() drops the last extension, for directories as well: "My App_v2.tar" gives "My App_v2"
  // and then "my-app-v2", while "v1.2" gives just "v1".
  std::string name = p.has_stem() ? p.stem().string() : p.filename().string();
  std::string id;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!id.empty() && id.back() != '-') {
      id += '-';
    }
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id;
}

struct OpenBody {
  std::string ChainID;
  static constexpr auto JsonFields() { return std::make_tuple(F("chain_id", &OpenBody::ChainID)); }
};

ApiReply install(Store* store, const ApiRequest& req) {
  auto body = DecodeBody<ApplicationInstallParams>(req);
  if (!body) return body.error();
  std::string path = TrimSpaceCopy(body->Path);
  if (path.empty()) return ErrorReply(400, "path is required");
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  // The error_code overload turns a failed file system query into false instead of an exception,
  // so an unreadable path is answered with 400 too.
  if (ec || !std::filesystem::exists(abs, ec)) {
    return ErrorReply(400, "application path " + Quote(path) + " does not exist");
  }
  abs = abs.lexically_normal();
  // A trailing slash survives lexically_normal and leaves the file name empty. parent_path turns
  // "/opt/app/" into "/opt/app", so the application is named "app".
  if (!abs.has_filename()) abs = abs.parent_path();
  Application app;
  // Only the last path component counts, so "/a/tool" and "/b/tool" both give the id "tool".
  app.ID = applicationID(abs);
  if (app.ID.empty()) return ErrorReply(400, "cannot name an application after " + Quote(path));
  app.Name = abs.filename().string();
  app.Version = "0.0.0";
  app.Description = "Installed from " + abs.string();
  app.Runtime = "process";
  app.Source = abs.string();
  app.IsEnabled = true;
  if (auto st = store->PutApplication(app); !st) return StoreFailure(st.error());
  // Read back so that the reply shows the stored record instead of the local draft.
  auto stored = store->GetApplication(app.ID);
  if (!stored) return StoreFailure(stored.error());
  if (!*stored) return ErrorReply(500, "application vanished after install");
  return JSONReply(**stored, 201);
}

ApiReply open(Store* store, const std::string& id, const ApiRequest& req) {
  auto body = DecodeBody<OpenBody>(req);
  if (!body) return body.error();
  std::string chain_id = TrimSpaceCopy(body->ChainID);
  // A missing or blank chain_id means the main chain. A named chain is checked here, so that an
  // empty result from OpenInstance can be reported as an unknown application.
  if (chain_id.empty()) {
    auto main = store->MainChain();
    if (!main) return StoreFailure(main.error());
    chain_id = main->ID;
  } else {
    auto chain = store->GetChain(chain_id);
    if (!chain) return StoreFailure(chain.error());
    if (!*chain) return ErrorReply(404, "chain " + Quote(chain_id) + " not found");
  }
  auto inst = store->OpenInstance(id, chain_id);
  if (!inst) return StoreFailure(inst.error());
  if (!*inst) return ErrorReply(404, "application " + Quote(id) + " not found");
  return JSONReply(**inst);
}

}  // namespace

void AddRegistryRoutes(Router& r, Store* store) {
  r.Add("GET", "/api/plugins", [store](const RouteMatch&, const ApiRequest&) {
    auto plugins = store->ListPlugins();
    if (!plugins) return StoreFailure(plugins.error());
    return JSONReply(*plugins);
  });
  // Registers three routes that share one handler. Capturing action by value copies a pointer to a
  // string literal, which stays valid long after the loop and this function have ended.
  for (const char* action : {"reload", "enable", "disable"}) {
    r.Add("POST", std::string("/api/plugins/{}/") + action,
          [store, action](const RouteMatch& m, const ApiRequest&) {
            return pluginAction(store, m.segments[0], action);
          });
  }

  r.Add("GET", "/api/skills", [store](const RouteMatch& m, const ApiRequest&) {
    // Without a routing_key in the query the store receives "".
    auto skills = store->ListSkills(routingKey(m));
    if (!skills) return StoreFailure(skills.error());
    return JSONReply(*skills);
  });
  r.Add("POST", "/api/skills/{}/activate", [store](const RouteMatch& m, const ApiRequest&) {
    return skillAction(store, m.segments[0], routingKey(m), true);
  });
  r.Add("POST", "/api/skills/{}/deactivate", [store](const RouteMatch& m, const ApiRequest&) {
    return skillAction(store, m.segments[0], routingKey(m), false);
  });

  r.Add("GET", "/api/applications", [store](const RouteMatch&, const ApiRequest&) {
    auto apps = store->ListApplications();
    if (!apps) return StoreFailure(apps.error());
    return JSONReply(*apps);
  });
  r.Add("POST", "/api/applications/install",
        [store](const RouteMatch&, const ApiRequest& req) { return install(store, req); });
  r.Add("POST", "/api/applications/{}/open", [store](const RouteMatch& m, const ApiRequest& req) {
    return open(store, m.segments[0], req);
  });
  r.Add("POST", "/api/applications/instances/{}/close",
        [store](const RouteMatch& m, const ApiRequest&) {
          // The id in this path names an open instance, not an application.
          auto inst = store->CloseInstance(m.segments[0]);
          if (!inst) return StoreFailure(inst.error());
          if (!*inst) {
            return ErrorReply(404, "application instance " + Quote(m.segments[0]) + " not found");
          }
          return JSONReply(**inst);
        });
}

}  // namespace dovrin::devhost
