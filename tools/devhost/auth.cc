/*
 * Holds the control API's token and decides which requests may pass. The token and the name of its
 * source change together under one mutex, and readers take copies, so a request is compared with
 * one consistent value even while Regenerate swaps it.
 */
#include "devhost/auth.h"

#include "support/text.h"
#include "support/uuid.h"

namespace dovrin::devhost {

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

AuthToken::AuthToken(std::string token, std::string source)
    : token_(TrimSpaceCopy(token)), source_(token_.empty() ? "none" : std::move(source)) {}

bool AuthToken::Configured() const {
  MutexLock g(mu_);
  return !token_.empty();
}

std::string AuthToken::Token() const {
  MutexLock g(mu_);
  return token_;
}

std::string AuthToken::Source() const {
  MutexLock g(mu_);
  return source_;
}

std::string AuthToken::Preview() const {
  MutexLock g(mu_);
  if (token_.empty()) return "";
  // With eight characters or fewer, the two four-character ends would show the whole token, so it
  // is masked instead.
  if (token_.size() <= 8) return std::string(token_.size(), '*');
  return token_.substr(0, 4) + "..." + token_.substr(token_.size() - 4);
}

bool AuthToken::Accepts(const ApiRequest& request) const {
  const std::string want = Token();
  if (want.empty()) return true;
  constexpr std::string_view kBearer = "Bearer ";
  std::string auth = request.Header("Authorization");
  if (auth.size() > kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0 &&
      ConstantTimeEquals(TrimSpace(std::string_view(auth).substr(kBearer.size())), want)) {
    return true;
  }
  // Also reached after a wrong bearer value, so a request passes if either header matches.
  std::string header = request.Header("X-Dovrin-Token");
  return !header.empty() && ConstantTimeEquals(TrimSpace(header), want);
}

std::string AuthToken::Regenerate() {
  std::string fresh;
  // Dropping the four hyphens of each UUID leaves 2 x 32 = 64 hex digits.
  for (char c : NewUUID() + NewUUID()) {
    if (c != '-') fresh += c;
  }
  MutexLock g(mu_);
  token_ = fresh;
  source_ = "regenerated";
  return fresh;
}

}  // namespace dovrin::devhost
