// The control API's access token.
//
// With a token set, every request must carry it, either as
// "Authorization: Bearer <token>" or as "X-Dovrin-Token: <token>". Without
// one, the API is open; the development host always sets one (loopback is
// open to every local user), given in a file or made at random.
//
//   AuthToken token(NewToken(), "generated");
//   if (!token.Accepts(request)) return ErrorReply(401, "unauthorized");
//   std::string fresh = token.Regenerate();   // the old token stops working at once
//
// Thread-safe.
#pragma once

#include <string>

#include "devhost/router.h"
#include "support/error.h"
#include "support/mutex.h"

namespace dovrin::devhost {

class AuthToken {
 public:
  // source says where the token came from ("file", "generated"); ignored when
  // token is empty.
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

// A fresh random token: 64 hex digits from the system's random source.
std::string NewToken();

// The token kept in the file at path (surrounding white space dropped). The
// file must be a regular file of this user's that no one else may read or
// write (mode 0600 or stricter); a link is not followed. Errors name the path:
// "token file %s is readable or writable by other users (mode %o); make it
// 0600", "token file %s is empty", and the system's.
Result<std::string> ReadTokenFile(const std::string& path);

// Compares without an early exit, so response times do not reveal how much
// of a guessed token was right.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace dovrin::devhost
