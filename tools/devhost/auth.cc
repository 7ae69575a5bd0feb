/*
 * Holds the control API's token behind a mutex and decides whether a request carries it. An empty
 * token_ is what marks the API as open: Accepts then lets every request through. NewToken and
 * ReadTokenFile supply tokens without surrounding white space, in line with Accepts, which trims
 * the received value before comparing.
 */
#include "devhost/auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/text.h"
#include "support/uuid.h"

namespace dovrin::devhost {

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // A length mismatch is folded into diff, so the loop still runs over all of a, with 0 standing
  // in past the end of b. The time follows a's length, and Accepts passes the request's value as
  // a.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

// token_ is declared before source_, so it is already trimmed when source_ tests it: a token of
// blanks counts as none.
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
  // Four characters from each end would reveal all of a token this short, so it is masked whole.
  if (token_.size() <= 8) return std::string(token_.size(), '*');
  return token_.substr(0, 4) + "..." + token_.substr(token_.size() - 4);
}

bool AuthToken::Accepts(const ApiRequest& request) const {
  // One copy serves both header checks, even if Regenerate runs in between.
  const std::string want = Token();
  if (want.empty()) return true;
  constexpr std::string_view kBearer = "Bearer ";
  std::string auth = request.Header("Authorization");
  if (auth.size() > kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0 &&
      ConstantTimeEquals(TrimSpace(std::string_view(auth).substr(kBearer.size())), want)) {
    return true;
  }
  std::string header = request.Header("X-Dovrin-Token");
  return !header.empty() && ConstantTimeEquals(TrimSpace(header), want);
}

std::string NewToken() {
  std::string fresh;
  // A UUID's text has 32 hex digits and 4 hyphens, so two give 64 digits.
  for (char c : NewUUID() + NewUUID()) {
    if (c != '-') fresh += c;
  }
  return fresh;
}

Result<std::string> ReadTokenFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("token file " + path));
  struct stat st {};
  // Checking the open descriptor, not the path, ties the result to the very file that is read
  // below.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(ErrnoError("token file " + path, err));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Failf("token file {} is not a regular file of this user's", path);
  }
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return Failf("token file {} is readable or writable by other users (mode {:o}); make it 0600",
                 path, st.st_mode & 07777);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail(ErrnoError("token file " + path, err));
    }
    if (n == 0 || text.size() > 64 * 1024) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::string token = TrimSpaceCopy(text);
  if (token.empty()) return Failf("token file {} is empty", path);
  return token;
}

std::string AuthToken::Regenerate() {
  std::string fresh = NewToken();
  MutexLock g(mu_);
  token_ = fresh;
  source_ = "regenerated";
  return fresh;
}

}  // namespace dovrin::devhost
