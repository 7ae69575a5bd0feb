// The control API's access token.
//
// With a token set, every request must carry it, either as
// "Authorization: Bearer <token>" or as "X-Dovrin-Token: <token>". Without
// one, the API is open (it listens on loopback only).
//
//   AuthToken token("s3cret", "flag");
//   if (!token.Accepts(request)) return ErrorReply(401, "unauthorized");
//   std::string fresh = token.Regenerate();   // the old token stops working at once
//
// Thread-safe.
#pragma once

#include <string>

#include "devhost/router.h"
#include "support/mutex.h"

namespace dovrin::devhost {

class AuthToken {
 public:
  // source says where the token came from ("flag"); ignored when token is empty.
  AuthToken(std::string token, std::string source);

  bool Configured() const;
  std::string Token() const;
  std::string Source() const;
  // A shortened form that is safe to show: the first and last four characters.
  std::string Preview() const;
  // True when no token is set or the request carries the current one.
  bool Accepts(const ApiRequest& request) const;
  // Replaces the token with a new random one and returns it.
  std::string Regenerate();

 private:
  mutable Mutex mu_;
  std::string token_ DOVRIN_GUARDED_BY(mu_);
  std::string source_ DOVRIN_GUARDED_BY(mu_);
};

// Compares without an early exit, so response times do not reveal how much
// of a guessed token was right.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace dovrin::devhost
