// Client of the host's HTTP control API.
//
// One APIClient serves every client connection of the bridge. Each call sends
// one JSON request and decodes the JSON reply; a non-2xx status becomes the
// error "dovrin API <method> <path>: <reason>":
//
//   auto api = NewAPIClientWithToken("http://127.0.0.1:8080/", token);
//   std::vector<Provider> out;
//   Status st = api->request(ctx, "GET", "/api/llm/channels", kNoBody, &out);
//
// Every call is bounded by a 20-second overall limit and by the caller's
// context. Connections are kept and reused across calls and threads. An
// APIClient is safe to use from many threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "protocol/chain.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"
#include "support/memory.h"
#include "support/mutex.h"

namespace dovrin::bridge {

// Escapes one path segment: ASCII letters, digits and - _ . ~ $ & + : = @ stay;
// every other byte (including "/", "?" and space) becomes %XX, upper-case hex.
std::string escapePathSegment(std::string_view s);

// Escapes a query component: ASCII letters, digits and - _ . ~ stay, space
// becomes "+", every other byte becomes %XX, upper-case hex.
std::string escapeQuery(std::string_view s);

// Marks a request without a body, and a call whose reply is not decoded.
struct NoBody {};
inline constexpr NoBody kNoBody{};
struct NoResult {};

class APIClient {
 public:
  // Longest a single call may take, from connecting to reading the body.
  static constexpr std::chrono::seconds kRequestTimeout{20};
  // Reply bytes read at most; the rest of a longer reply is dropped.
  static constexpr size_t kMaxReplyBytes = size_t{8} << 20;

  // base_url loses every trailing "/"; token loses surrounding white space
  // (blank means: send no authentication headers).
  APIClient(std::string_view base_url, std::string_view token);
  ~APIClient();
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // The base URL, without trailing "/". Never changes.
  const std::string& BaseURL() const { return base_url_; }

  // Replaces the token used by later calls (surrounding white space removed).
  // A call already in flight may use the old or the new one.
  void SetToken(std::string_view token);
  std::string Token() const;

  // Sends `method` to BaseURL() + path (path starts with "/" and is already
  // escaped, query included). A body other than kNoBody is sent as JSON with
  // "Content-Type: application/json" (room for it is made at once when the
  // body has a member SizeHint(), about its length in bytes). On a 2xx reply
  // with a non-empty body, decodes it into *result when result is given; an
  // empty reply leaves *result untouched. Transport, cancellation (ctx's
  // kCanceled or kDeadlineExceeded, wrapped) and decoding failures are
  // returned as they are.
  template <class Body = NoBody, class Out = NoResult>
  Status request(const Context& ctx, std::string_view method, std::string_view path,
                 const Body& body = kNoBody, Out* result = nullptr) const;

  // Like request, but hands the 2xx reply body as it arrived (empty when the
  // host sent none) to read, a callable std::string_view -> Status whose
  // status is returned; the body is freed once read returns. For a reply
  // passed on rather than kept: it need not be held as records meanwhile.
  template <class Body, class Read>
  Status requestText(const Context& ctx, std::string_view method, std::string_view path,
                     const Body& body, Read&& read) const;

  // Like request with a std::vector<T> to decode into, but hands each element
  // to each (a callable taking T&&) as soon as it is decoded instead of
  // keeping the list: a long reply is held only as its text. The errors are
  // those of decoding the list; after the first failure no element is handed
  // on. An empty or null reply has no elements.
  template <class T, class Body, class Each>
  Status requestEach(const Context& ctx, std::string_view method, std::string_view path,
                     const Body& body, Each&& each) const;

  // POST /api/chains/{id}/resume with the body {}.
  Status ResumeChain(const Context& ctx, std::string_view chain_id) const;
  // POST /api/chains/{id}/close with the body {}.
  Status CloseChain(const Context& ctx, std::string_view chain_id) const;
  // GET /api/chains/{id}/nodes?limit=N[&include_compressed=1]; limit <= 0
  // asks for 200, above 1000 for 1000. The host's order is kept.
  Result<protocol::NodeList> LatestChainNodes(const Context& ctx, std::string_view chain_id,
                                              int limit, bool include_compressed = false) const;
  // GET /api/chains: the host's chains, null when the host answered null.
  Result<protocol::ChainList> ListChains(const Context& ctx) const;

 private:
  class Pool;

  // Sends the request and answers the 2xx reply body; a non-2xx status is the
  // "dovrin API" error. body == nullptr means no body.
  Result<std::string> roundTrip(const Context& ctx, std::string_view method, std::string_view path,
                                const std::string* body) const;

  const std::string base_url_;
  const std::unique_ptr<Pool> pool_;  // reusable transfer handles (and their connections)
  mutable Mutex token_mu_;
  std::string token_ DOVRIN_GUARDED_BY(token_mu_);  // never logged
};

// A new client for the control API at base_url (see APIClient's constructor).
std::unique_ptr<APIClient> NewAPIClientWithToken(std::string_view base_url, std::string_view token);

template <class Body, class Out>
Status APIClient::request(const Context& ctx, std::string_view method, std::string_view path,
                          const Body& body, Out* result) const {
  auto decode = [&]([[maybe_unused]] std::string_view reply) -> Status {
    if constexpr (!std::is_same_v<Out, NoResult>) {
      // Decoded straight from the text: only members held generically are
      // built.
      if (result != nullptr && !reply.empty()) return json::DecodeText(reply, *result);
    }
    return Ok();
  };
  return requestText(ctx, method, path, body, decode);
}

template <class T, class Body, class Each>
Status APIClient::requestEach(const Context& ctx, std::string_view method, std::string_view path,
                              const Body& body, Each&& each) const {
  auto read = [&](std::string_view reply) -> Status {
    if (reply.empty()) return Ok();
    // Read as json::DecodeText reads: a number out of range fails only the
    // field that reads it.
    auto doc = json::TextDoc::Read(reply, json::OutOfRange::kMark);
    if (!doc) return Fail(doc.error());
    const json::TextValue root = doc->Root();
    if (root.Absent() || doc->At(root.at) != '[') {
      // Null or not a list at all: whatever decoding a list says of it.
      std::vector<T> none;
      return json::DecodeTextValue(root, none);
    }
    Status st = Ok();
    doc->Elements(root.at, [&](size_t at, size_t end) {
      if (!st) return;
      T x{};
      st = json::DecodeTextValue(json::TextValue{&*doc, at, end}, x);
      if (st) each(std::move(x));
    });
    return st;
  };
  return requestText(ctx, method, path, body, read);
}

template <class Body, class Read>
Status APIClient::requestText(const Context& ctx, std::string_view method, std::string_view path,
                              const Body& body, Read&& read) const {
  // Our encoder cannot fail, so there is no encoding error to return here.
  std::optional<std::string> encoded;
  if constexpr (!std::is_same_v<Body, NoBody>) {
    encoded.emplace();
    // A body that tells about how long it is (SizeHint) is written into one
    // buffer, not a series of doubling ones that for a moment hold it twice.
    if constexpr (requires { body.SizeHint(); }) ReserveRoom(*encoded, body.SizeHint());
    json::Writer w(*encoded);
    json::WriteValue(w, body);
  }
  auto reply = roundTrip(ctx, method, path, encoded ? &*encoded : nullptr);
  if (!reply) return Fail(reply.error());
  encoded.reset();
  Status st = read(std::string_view(*reply));
  if (reply->size() > kLargePayload) {
    reply->clear();
    reply->shrink_to_fit();
    ReturnFreedMemory();
  }
  return st;
}

}  // namespace dovrin::bridge
