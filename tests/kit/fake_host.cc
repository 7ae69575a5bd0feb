#include "kit/fake_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "support/time.h"

extern char** environ;

namespace dovrin::testkit {

std::string PluginBinary() {
  // Test binaries live under <build>/tests/...; the plugin at <build>/dovrin-code.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (auto dir = self.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "dovrin-code") &&
        !std::filesystem::is_directory(dir / "dovrin-code")) {
      return (dir / "dovrin-code").string();
    }
  }
  return "dovrin-code";
}

FakeHost::FakeHost() = default;

FakeHost::~FakeHost() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (stdin_fd_ >= 0) CloseStdin();  // under the write lock: the reader may be answering
  if (reader_.joinable()) reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

void FakeHost::Start(const std::string& binary, const std::map<std::string, std::string>& env,
                     const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  to_plugin_ = std::make_shared<pluginbus::FdStream>(-1, stdin_fd_, false);
  from_plugin_ = std::make_shared<pluginbus::FdStream>(stdout_fd_, -1, false);
  writer_ = std::make_unique<pluginbus::FrameWriter>(to_plugin_.get());
  reader_ = std::thread([this] { readLoop(); });
  stderr_reader_ = std::thread([this] { stderrLoop(); });
}

void FakeHost::On(const std::string& subject, HostHandler handler) {
  std::lock_guard g(mu_);
  handlers_[subject] = std::move(handler);
}

void FakeHost::FailNext(const std::string& subject, const std::string& code,
                        const std::string& message, int count) {
  std::lock_guard g(mu_);
  for (int i = 0; i < count; ++i) fail_next_[subject].emplace_back(code, message);
}

void FakeHost::SetGrantedCaps(std::optional<std::vector<std::string>> caps) {
  std::lock_guard g(mu_);
  granted_ = std::move(caps);
  granted_set_ = true;
}

void FakeHost::Send(const Envelope& env) {
  std::lock_guard g(write_mu_);
  if (stdin_closed_) return;
  (void)writer_->WriteEnvelope(env);
}

void FakeHost::SendRaw(const std::string& bytes) {
  std::lock_guard g(write_mu_);
  if (stdin_closed_) return;
  (void)to_plugin_->Write(bytes);
}

std::string FakeHost::SendRequest(const std::string& method, json::Any params) {
  Envelope req = pluginbus::NewRequest(method, std::move(params));
  req.ID = "host-" + std::to_string(++next_id_) + "-" + req.ID.substr(0, 8);
  Send(req);
  return req.ID;
}

std::optional<Envelope> FakeHost::WaitAnswer(const std::string& id,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return answers_.count(id) > 0; })) return std::nullopt;
  return answers_[id];
}

std::optional<Envelope> FakeHost::Request(const std::string& method, json::Any params,
                                          std::chrono::milliseconds timeout) {
  return WaitAnswer(SendRequest(method, std::move(params)), timeout);
}

void FakeHost::DeliverEvent(const std::string& subscription_id, json::Object event) {
  Envelope e;
  e.JSONRPC = "2.0";
  e.Kind = pluginbus::kKindEvent;
  e.Method = "event.deliver";
  e.Params = json::Object{{"subscription_id", subscription_id}, {"event", std::move(event)}};
  Send(e);
}

void FakeHost::DeliverAgentNode(json::Object node_data) {
  for (const auto& sub : Subscriptions()) {
    DeliverEvent(sub, json::Object{{"type", "agent.chain.node.appended"}, {"data", node_data}});
  }
}

void FakeHost::CloseStdin() {
  std::lock_guard g(write_mu_);
  if (stdin_closed_) return;
  stdin_closed_ = true;
  ::close(stdin_fd_);
}

int FakeHost::Wait(std::chrono::milliseconds timeout) {
  if (exited_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      exit_status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
}

std::vector<Envelope> FakeHost::Received() const {
  std::lock_guard g(mu_);
  return received_;
}

std::vector<Envelope> FakeHost::Calls(const std::string& subject) const {
  std::lock_guard g(mu_);
  std::vector<Envelope> out;
  for (const auto& e : received_) {
    if (e.Kind == pluginbus::kKindRequest && e.Method == subject) out.push_back(e);
  }
  return out;
}

bool FakeHost::WaitUntil(const std::function<bool(const std::vector<Envelope>&)>& pred,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(received_); });
}

bool FakeHost::WaitCalls(const std::string& subject, size_t n,
                         std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&](const std::vector<Envelope>& all) {
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Envelope& e) {
                 return e.Kind == pluginbus::kKindRequest && e.Method == subject;
               })) >= n;
      },
      timeout);
}

std::string FakeHost::Stderr() const {
  std::lock_guard g(mu_);
  return stderr_;
}

bool FakeHost::WaitStderr(const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return stderr_.find(needle) != std::string::npos; });
}

std::map<std::string, StoredEntry> FakeHost::Storage(const std::string& ns) const {
  std::lock_guard g(mu_);
  auto it = storage_.find(ns);
  return it == storage_.end() ? std::map<std::string, StoredEntry>{} : it->second;
}

void FakeHost::PutStorage(const std::string& ns, const std::string& key, json::Value value) {
  std::lock_guard g(mu_);
  std::string now = FormatRFC3339(Now());
  auto& e = storage_[ns][key];
  if (e.created_at.empty()) e.created_at = now;
  e.updated_at = now;
  e.value = std::move(value);
}

std::vector<json::Object> FakeHost::ChainNodes(const std::string& chain_id) const {
  std::lock_guard g(mu_);
  auto it = chains_.find(chain_id);
  return it == chains_.end() ? std::vector<json::Object>{} : it->second;
}

void FakeHost::AppendNode(const std::string& chain_id, json::Object node) {
  std::lock_guard g(mu_);
  auto& nodes = chains_[chain_id];
  node["chain_id"] = chain_id;
  node["sequence"] = static_cast<int64_t>(nodes.size() + 1);
  if (!node.contains("id")) node["id"] = chain_id + "-n" + std::to_string(nodes.size() + 1);
  nodes.push_back(std::move(node));
}

std::vector<std::string> FakeHost::Subscriptions() const {
  std::lock_guard g(mu_);
  return subscriptions_;
}

std::vector<json::Object> FakeHost::Logs() const {
  std::lock_guard g(mu_);
  return logs_;
}

void FakeHost::readLoop() {
  pluginbus::FrameReader reader(from_plugin_.get());
  for (;;) {
    auto env = reader.ReadEnvelope();
    if (!env) break;
    {
      std::lock_guard g(mu_);
      received_.push_back(*env);
      if (env->Kind == pluginbus::kKindResponse || env->Kind == pluginbus::kKindError) {
        answers_[env->ID] = *env;
      }
    }
    cv_.notify_all();
    if (env->Kind == pluginbus::kKindRequest) handleRequest(*env);
  }
  cv_.notify_all();
}

void FakeHost::stderrLoop() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(stderr_fd_, buf, sizeof buf);
    if (n <= 0) break;
    {
      std::lock_guard g(mu_);
      stderr_.append(buf, static_cast<size_t>(n));
    }
    cv_.notify_all();
  }
}

void FakeHost::handleRequest(const Envelope& req) {
  HostReply reply;
  HostHandler handler;
  std::optional<std::pair<std::string, std::string>> forced;
  {
    std::lock_guard g(mu_);
    auto f = fail_next_.find(req.Method);
    if (f != fail_next_.end() && !f->second.empty()) {
      forced = f->second.front();
      f->second.erase(f->second.begin());
    }
    auto h = handlers_.find(req.Method);
    if (h != handlers_.end()) handler = h->second;
  }
  if (forced) {
    reply = HostReply::Err(forced->first, forced->second);
  } else if (handler) {
    reply = handler(req);
  } else {
    reply = defaultReply(req);
  }
  if (reply.drop) return;
  Envelope answer;
  if (reply.error_without_payload) {
    answer.JSONRPC = "2.0";
    answer.Kind = pluginbus::kKindError;
    answer.ID = req.ID;
  } else if (reply.error) {
    answer = pluginbus::NewErrorAnswer(req.ID, reply.error->second);
    answer.Error->Code = reply.error->first;
  } else {
    answer = pluginbus::NewResponse(req.ID, reply.result);
  }
  Send(answer);
  if (req.Method == "system.hello") {
    {
      std::lock_guard g(mu_);
      hello_answered_ = true;
    }
    cv_.notify_all();
  }
}

bool FakeHost::WaitHelloAnswered(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return hello_answered_; })) return false;
  lk.unlock();
  std::this_thread::sleep_for(20ms);
  return true;
}

namespace {

std::string str(const json::Object& o, const char* key) {
  return std::string(json::StringAt(o, key));
}

int64_t num(const json::Object& o, const char* key) {
  const json::Value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  if (v->is_int64()) return v->get_int64();
  return 0;
}

}  // namespace

HostReply FakeHost::defaultReply(const Envelope& req) {
  json::Value pv = req.Params.ToValue();
  json::Object params = pv.is_object() ? pv.get_object() : json::Object{};
  const std::string& m = req.Method;
  std::lock_guard g(mu_);
  if (m == "system.hello") {
    json::Array caps;
    if (granted_set_) {
      if (granted_) {
        for (const auto& c : *granted_) caps.push_back(json::Value(c));
      }
    } else if (const auto* want = params.if_contains("caps_want"); want && want->is_array()) {
      caps = want->get_array();
    }
    json::Object r{{"protocol_version", 1}, {"server_version", "fake"}};
    if (!granted_set_ || granted_) r["caps_granted"] = caps;
    return HostReply::Ok(r);
  }
  if (m == "plugin.storage.get") {
    auto& ns = storage_[str(params, "namespace")];
    auto it = ns.find(str(params, "key"));
    if (it == ns.end()) return HostReply::Ok(json::Object{{"found", false}});
    return HostReply::Ok(json::Object{
        {"found", true},
        {"entry", json::Object{{"namespace", str(params, "namespace")},
                               {"key", it->first},
                               {"value", it->second.value},
                               {"created_at", it->second.created_at},
                               {"updated_at", it->second.updated_at}}}});
  }
  if (m == "plugin.storage.put") {
    std::string now = FormatRFC3339(Now());
    auto& e = storage_[str(params, "namespace")][str(params, "key")];
    if (e.created_at.empty()) e.created_at = now;
    e.updated_at = now;
    e.value = params.contains("value") ? params.at("value") : json::Value();
    return HostReply::Ok(json::Object{{"entry", json::Object{{"namespace", str(params, "namespace")},
                                                             {"key", str(params, "key")},
                                                             {"value", e.value}}}});
  }
  if (m == "plugin.storage.list") {
    auto& ns = storage_[str(params, "namespace")];
    std::string cursor = str(params, "cursor");
    int64_t limit = std::max<int64_t>(1, num(params, "limit"));
    json::Array entries;
    std::string last;
    auto it = cursor.empty() ? ns.begin() : ns.upper_bound(cursor);
    for (; it != ns.end() && static_cast<int64_t>(entries.size()) < limit; ++it) {
      entries.push_back(json::Object{{"namespace", str(params, "namespace")},
                                     {"key", it->first},
                                     {"value", it->second.value}});
      last = it->first;
    }
    std::string next = (it != ns.end()) ? last : "";
    return HostReply::Ok(json::Object{{"entries", entries}, {"next_cursor", next}});
  }
  if (m == "chain.child.create") {
    std::string id = "chain-" + std::to_string(chains_.size() + 1) + "-" + req.ID.substr(0, 8);
    chains_[id];
    return HostReply::Ok(json::Object{{"chain_id", id},
                                      {"purpose", str(params, "purpose")},
                                      {"routing_key", str(params, "routing_key")},
                                      {"status", "active"},
                                      {"created", true}});
  }
  if (m == "chain.nodes.list") {
    auto& nodes = chains_[str(params, "chain_id")];
    int64_t from = num(params, "from_seq");
    int64_t limit = num(params, "limit");
    json::Array out;
    for (const auto& n : nodes) {
      if (num(n, "sequence") <= from) continue;
      if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
      out.push_back(n);
    }
    return HostReply::Ok(json::Value(out));
  }
  if (m == "perception.route") {
    std::string chain = str(params, "target_chain_id");
    json::Object content;
    if (const auto* msg = params.if_contains("message"); msg && msg->is_object()) {
      const auto* vp = msg->get_object().if_contains("visible_payload");
      content = (vp && vp->is_object()) ? vp->get_object() : msg->get_object();
    }
    auto& nodes = chains_[chain];
    json::Object node{{"id", chain + "-n" + std::to_string(nodes.size() + 1)},
                      {"chain_id", chain},
                      {"sequence", static_cast<int64_t>(nodes.size() + 1)},
                      {"node_type", "perception"},
                      {"role", "user"},
                      {"content", content},
                      {"importance_score", 0},
                      {"is_compressed", false}};
    nodes.push_back(node);
    return HostReply::Ok();
  }
  if (m == "agent.event.subscribe") {
    std::string id = "sub-" + std::to_string(subscriptions_.size() + 1) + "-" + req.ID.substr(0, 8);
    subscriptions_.push_back(id);
    return HostReply::Ok(json::Object{{"subscription_id", id}});
  }
  if (m == "agent.event.unsubscribe") {
    std::erase(subscriptions_, str(params, "subscription_id"));
    return HostReply::Ok();
  }
  if (m == "system.log") {
    logs_.push_back(params);
    return HostReply::Ok();
  }
  if (m == "tool.register" || m == "tool.unregister" || m == "hook.register" ||
      m == "hook.unregister" || m == "perception.emit") {
    return HostReply::Ok();
  }
  return HostReply::Err("NOT_FOUND", "unknown subject " + m);
}

}  // namespace dovrin::testkit
