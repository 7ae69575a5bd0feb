/*
 * Plays the host side of the bus against a real child process. Start launches the child and hands
 * its two pipes to a BusPeer, which calls back with each request the plugin makes. handleRequest
 * picks the answer in a fixed order: a queued failure, then a handler set by On, then the
 * in-memory services, then NOT_FOUND. Until Start has succeeded there is no peer, so sends do
 * nothing and queries come back empty. mu_ guards only the scripted handlers and failures.
 */
#include "kit/fake_host.h"

#include <signal.h>

#include <algorithm>

#include "kit/wait.h"

namespace dovrin::testkit {

FakeHost::~FakeHost() {
  child_.Signal(SIGKILL);  // nothing once it was waited for
  CloseStdin();            // a plugin started under a shell ends with its input
  child_.Wait();
  // Reset by hand because members are destroyed in reverse order: mu_, handlers_ and fail_next_
  // would go before bus_, while its callback could still be using them. It comes after CloseStdin,
  // which needs bus_.
  bus_.reset();  // its reader ends with the plugin's output
}

void FakeHost::Start(const std::string& binary, const std::map<std::string, std::string>& env,
                     const std::vector<std::string>& args) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  // On a failed start bus_ stays null, which the methods below test for.
  if (!child_.Start(argv, env, ChildProcess::Streams::kTakeBus)) return;
  int from_plugin = child_.TakeStdout();
  int to_plugin = child_.TakeStdin();
  // Handlers may use the host (CloseStdin, say): none runs before bus_ is set.
  std::lock_guard g(starting_mu_);
  bus_ =
      std::make_unique<BusPeer>(from_plugin, to_plugin, [this](BusPeer& bus, const Envelope& req) {
        { std::lock_guard started(starting_mu_); }
        // starting_mu_ is already released here. It is only a gate, so a handler that runs for
        // long does not hold it.
        handleRequest(bus, req);
      });
}

void FakeHost::On(const std::string& subject, HostHandler handler) {
  std::lock_guard g(mu_);
  handlers_[subject] = std::move(handler);
}

void FakeHost::FailNext(const std::string& subject, const std::string& code,
                        const std::string& message, int count) {
  std::lock_guard g(mu_);
  // Failures queue up behind earlier ones for the same subject. A count of zero or less adds none.
  for (int i = 0; i < count; ++i) fail_next_[subject].emplace_back(code, message);
}

void FakeHost::Send(const Envelope& env) {
  if (bus_) bus_->Send(env);
}

void FakeHost::SendBody(std::string_view body) {
  if (bus_) bus_->SendBody(body);
}

void FakeHost::SendRaw(const std::string& bytes) {
  if (bus_) bus_->SendRaw(bytes);
}

std::string FakeHost::SendRequest(const std::string& method, json::Any params) {
  return bus_ ? bus_->Request(method, std::move(params)) : std::string();
}

std::optional<Envelope> FakeHost::WaitAnswer(const std::string& id,
                                             std::chrono::milliseconds timeout) {
  return bus_ ? bus_->WaitAnswer(id, timeout) : std::nullopt;
}

std::optional<Envelope> FakeHost::Request(const std::string& method, json::Any params,
                                          std::chrono::milliseconds timeout) {
  return WaitAnswer(SendRequest(method, std::move(params)), timeout);
}

void FakeHost::DeliverEvent(const std::string& subscription_id, json::Object event) {
  if (bus_) bus_->Deliver(subscription_id, std::move(event));
}

void FakeHost::DeliverAgentNode(json::Object node_data) {
  // The ids are a snapshot, so a subscription made during the loop gets no event. node_data is
  // copied into each event because the next round needs it again.
  for (const auto& sub : Subscriptions()) {
    DeliverEvent(sub, json::Object{{"type", "agent.chain.node.appended"}, {"data", node_data}});
  }
}

void FakeHost::CloseStdin() {
  if (bus_) bus_->Close();
}

void FakeHost::PauseReading() {
  if (bus_) bus_->PauseReading();
}

void FakeHost::ResumeReading() {
  if (bus_) bus_->ResumeReading();
}

bool FakeHost::WaitHelloAnswered(std::chrono::milliseconds timeout) {
  return WaitFor([&] { return hello_answered_.load(); }, timeout);
}

std::vector<Envelope> FakeHost::Received() const {
  return bus_ ? bus_->Received() : std::vector<Envelope>{};
}

std::vector<std::string> FakeHost::ReceivedBodies() const {
  return bus_ ? bus_->ReceivedBodies() : std::vector<std::string>{};
}

std::optional<std::string> FakeHost::AnswerBody(const std::string& id,
                                                std::chrono::milliseconds timeout) const {
  return bus_ ? bus_->AnswerBody(id, timeout) : std::nullopt;
}

std::vector<Envelope> FakeHost::Calls(const std::string& subject) const {
  std::vector<Envelope> out;
  for (const auto& e : Received()) {
    // The kind is tested too, so that only the plugin's own requests count and not its answers.
    if (e.Kind == pluginbus::kKindRequest && e.Method == subject) out.push_back(e);
  }
  return out;
}

bool FakeHost::WaitUntil(const std::function<bool(const std::vector<Envelope>&)>& pred,
                         std::chrono::milliseconds timeout) const {
  return bus_ && bus_->WaitUntil(pred, timeout);
}

bool FakeHost::WaitCalls(const std::string& subject, size_t n,
                         std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&](const std::vector<Envelope>& all) {
        // Counts from the start of the recording, so n is a total: after two earlier calls,
        // waiting for one more means passing 3.
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Envelope& e) {
                 return e.Kind == pluginbus::kKindRequest && e.Method == subject;
               })) >= n;
      },
      timeout);
}

void FakeHost::handleRequest(BusPeer& bus, const Envelope& req) {
  HostHandler handler;
  std::optional<std::pair<std::string, std::string>> forced;
  {
    // The handler is copied out and the lock dropped before it runs, so a handler may itself call
    // On or FailNext without deadlocking on mu_.
    std::lock_guard g(mu_);
    auto f = fail_next_.find(req.Method);
    if (f != fail_next_.end() && !f->second.empty()) {
      // Each failure serves one request, oldest first. After FailNext with count 2, calls one and
      // two fail and the third reaches the handler or the services.
      forced = f->second.front();
      f->second.erase(f->second.begin());
    }
    auto h = handlers_.find(req.Method);
    if (h != handlers_.end()) handler = h->second;
  }
  HostReply reply;
  if (forced) {
    reply = HostReply::Err(forced->first, forced->second);
  } else if (handler) {
    // A handler takes the place of the services entirely: they never see this request, so their
    // stored state does not change through it.
    reply = handler(req);
  } else if (auto served = services_.Answer(req)) {
    reply = std::move(*served);
  } else {
    reply = HostReply::Err("NOT_FOUND", "unknown subject " + req.Method);
  }
  SendReply(bus, req, reply);
  // Set after SendReply, so that WaitHelloAnswered does not return before the reply was passed on.
  // The flag is never cleared.
  if (req.Method == "system.hello") hello_answered_ = true;
}

}  // namespace dovrin::testkit
