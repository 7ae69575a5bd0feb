#include "bridge/api/api_client.h"

#include <curl/curl.h>

#include "bridge/api/curl_loader.h"
#include <fmt/format.h>

#include <cstdlib>
#include <stop_token>
#include <vector>

#include "support/text.h"

namespace dovrin::bridge {

namespace {
// The loaded library; valid once roundTrip checked LoadCurl().
const CurlAPI& Curl() { return *LoadCurl(); }
}  // namespace

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Loopback hosts never go through a proxy, whatever the environment says: the
// control API is local, and a proxy would see the token.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list += ',';
      list += v;
      break;
    }
  }
  return list;
}

// A header value must not smuggle in a line break or other control byte.
bool ValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The reply body, cut at the size limit.
struct Sink {
  CURL* easy = nullptr;
  std::string body;
  bool truncated = false;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * count;
  if (sink->body.empty()) {
    // A body of known length takes one buffer, not a series of doubling ones.
    curl_off_t length = -1;
    if (Curl().easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
      sink->body.reserve(std::min(static_cast<size_t>(length), APIClient::kMaxReplyBytes));
    }
  }
  size_t room = APIClient::kMaxReplyBytes - sink->body.size();
  if (len > room) {
    // Keep what fits and stop the transfer; the caller treats the cut as a
    // complete (short) body.
    sink->body.append(data, room);
    sink->truncated = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { Curl().slist_free_all(list); }
  bool Add(const std::string& line) {
    curl_slist* next = Curl().slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

struct Outcome {
  CURLcode result = CURLE_OK;
  bool canceled = false;               // ctx ended first; the transfer was abandoned
  std::optional<CURLMcode> multi_err;  // the loop itself failed
};

// Runs the transfer of `easy` on `multi` until it finishes or ctx ends. The
// poll is woken as soon as ctx ends, so cancellation is prompt.
Outcome Drive(CURL* easy, CURLM* multi, const Context& ctx) {
  Outcome out;
  if (CURLMcode mc = Curl().multi_add_handle(multi, easy); mc != CURLM_OK) {
    out.multi_err = mc;
    return out;
  }
  // Removing an unfinished transfer closes its connection; a finished one
  // leaves its connection in the multi handle's cache for the next request.
  struct Remove {
    CURLM* multi;
    CURL* easy;
    ~Remove() { Curl().multi_remove_handle(multi, easy); }
  } remove{multi, easy};
  std::stop_callback wake(ctx.Token(), [multi] { Curl().multi_wakeup(multi); });
  for (;;) {
    int running = 0;
    CURLMcode mc = Curl().multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      out.multi_err = mc;
      return out;
    }
    int queued = 0;
    while (CURLMsg* msg = Curl().multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        out.result = msg->data.result;
        return out;
      }
    }
    if (ctx.Done()) {
      out.canceled = true;
      return out;
    }
    mc = Curl().multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      out.multi_err = mc;
      return out;
    }
  }
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
  constexpr std::string_view kKeep = "-_.~$&+:=@";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsAlnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string escapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

// Idle transfer handles. Each pairs an easy handle with its own multi handle:
// the multi handle keeps the connection cache, so a handle taken again reuses
// the connection its last request left open, and the multi loop lets a
// cancelled context wake the transfer at once.
class APIClient::Pool {
 public:
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    ~Handle() {
      if (easy != nullptr) Curl().easy_cleanup(easy);
      if (multi != nullptr) Curl().multi_cleanup(multi);
    }
  };

  Pool() : no_proxy_(NoProxyList()) {}

  Result<std::unique_ptr<Handle>> Take() {
    {
      MutexLock g(mu_);
      if (!idle_.empty()) {
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->easy = Curl().easy_init();
    h->multi = Curl().multi_init();
    if (h->easy == nullptr || h->multi == nullptr) return Failf("cannot create an http handle");
    return h;
  }

  void Give(std::unique_ptr<Handle> h) {
    MutexLock g(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
  }

  const std::string& no_proxy() const { return no_proxy_; }

 private:
  static constexpr size_t kMaxIdle = 16;
  const std::string no_proxy_;
  Mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_ DOVRIN_GUARDED_BY(mu_);
};

APIClient::APIClient(std::string_view base_url, std::string_view token)
    : base_url_([&] {
        std::string_view b = base_url;
        while (!b.empty() && b.back() == '/') b.remove_suffix(1);
        return std::string(b);
      }()),
      pool_(std::make_unique<Pool>()),
      token_(TrimSpaceCopy(token)) {}

APIClient::~APIClient() = default;

std::unique_ptr<APIClient> NewAPIClientWithToken(std::string_view base_url,
                                                 std::string_view token) {
  return std::make_unique<APIClient>(base_url, token);
}

void APIClient::SetToken(std::string_view token) {
  std::string t = TrimSpaceCopy(token);
  MutexLock g(token_mu_);
  token_ = std::move(t);
}

std::string APIClient::Token() const {
  MutexLock g(token_mu_);
  return token_;
}

Result<std::string> APIClient::roundTrip(const Context& ctx, std::string_view method,
                                         std::string_view path, const std::string* body) const {
  if (LoadCurl() == nullptr) return Fail(CurlLoadError());
  const std::string url = base_url_ + std::string(path);
  const std::string token = Token();

  // Build: the URL must parse, and the headers must be well-formed.
  {
    CURLU* u = Curl().url();
    if (u == nullptr) return Failf("cannot create a url handle");
    CURLUcode rc = Curl().url_set(u, CURLUPART_URL, url.c_str(), 0);
    Curl().url_cleanup(u);
    if (rc != CURLUE_OK) return Failf("parse {}: {}", Quote(url), Curl().url_strerror(rc));
  }
  if (!ValidHeaderValue(token)) return Failf("invalid header field value for \"Authorization\"");

  HeaderList headers;
  bool ok = headers.Add("Expect:");  // no 100-continue round trip before a body
  if (body != nullptr) ok = ok && headers.Add("Content-Type: application/json");
  if (!token.empty()) {
    ok = ok && headers.Add("Authorization: Bearer " + token);
    ok = ok && headers.Add("X-Dovrin-Token: " + token);
  }
  if (!ok) return Failf("cannot build the request headers");

  if (ctx.Done()) return Fail(Wrapf(*ctx.Err(), "{} {}", method, Quote(url)));

  auto taken = pool_->Take();
  if (!taken) return Fail(taken.error());
  std::unique_ptr<Pool::Handle> h = std::move(*taken);
  CURL* easy = h->easy;  // idle handles carry no options (reset when given back)

  Sink sink;
  sink.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string method_text(method);
  Curl().easy_setopt(easy, CURLOPT_URL, url.c_str());
  Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kRequestTimeout).count()));
  Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(easy, CURLOPT_NOPROXY, pool_->no_proxy().c_str());
  Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnData);
  Curl().easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  if (body != nullptr) {
    Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    Curl().easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    if (method_text != "POST") Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  } else {
    Curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (method_text != "GET") Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }

  const Outcome out = Drive(easy, h->multi, ctx);
  long status = 0;
  Curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  Curl().easy_reset(easy);  // drop pointers into this frame (buffers, header list)
  pool_->Give(std::move(h));

  if (out.canceled) return Fail(Wrapf(*ctx.Err(), "{} {}", method, Quote(url)));
  if (out.multi_err) {
    return Failf("{} {}: {}", method, Quote(url), Curl().multi_strerror(*out.multi_err));
  }
  CURLcode result = out.result;
  if (result == CURLE_WRITE_ERROR && sink.truncated) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : Curl().easy_strerror(result);
    return Failf("{} {}: {}", method, Quote(url), LowerFirst(std::move(detail)));
  }

  if (status >= 200 && status <= 299) return std::move(sink.body);

  std::string reason;
  if (auto v = json::Parse(sink.body); v && v->is_object()) {
    const json::Value* e = json::FindKey(v->get_object(), "error");
    if (e != nullptr && e->is_string())
      reason.assign(e->get_string().data(), e->get_string().size());
  }
  if (reason.empty()) reason = TrimSpaceCopy(sink.body);
  return Failf("dovrin API {} {}: {}", method, path, reason);
}

Status APIClient::ResumeChain(const Context& ctx, std::string_view chain_id) const {
  return request(ctx, "POST", "/api/chains/" + escapePathSegment(chain_id) + "/resume",
                 json::Object{});
}

Status APIClient::CloseChain(const Context& ctx, std::string_view chain_id) const {
  return request(ctx, "POST", "/api/chains/" + escapePathSegment(chain_id) + "/close",
                 json::Object{});
}

Result<protocol::NodeList> APIClient::LatestChainNodes(const Context& ctx,
                                                       std::string_view chain_id, int limit,
                                                       bool include_compressed) const {
  if (limit <= 0) {
    limit = 200;
  } else if (limit > 1000) {
    limit = 1000;
  }
  std::string path =
      fmt::format("/api/chains/{}/nodes?limit={}", escapePathSegment(chain_id), limit);
  if (include_compressed) path += "&include_compressed=1";
  protocol::NodeList nodes;
  if (auto st = request(ctx, "GET", path, kNoBody, &nodes); !st) return Fail(st.error());
  return nodes;
}

Result<protocol::ChainList> APIClient::ListChains(const Context& ctx) const {
  protocol::ChainList chains;
  if (auto st = request(ctx, "GET", "/api/chains", kNoBody, &chains); !st) {
    return Fail(st.error());
  }
  return chains;
}

}  // namespace dovrin::bridge
