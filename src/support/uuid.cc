#include "support/uuid.h"

#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>

namespace dovrin {

namespace {

// Random bytes drawn from the kernel a page at a time: one system call per
// 256 identifiers instead of one each (every bus request takes one).
struct RandomPool {
  unsigned char bytes[4096];
  size_t used = sizeof bytes;  // nothing drawn yet

  bool Take(unsigned char* out, size_t n) {
    if (used + n > sizeof bytes) {
      size_t got = 0;
      while (got < sizeof bytes) {
        ssize_t r = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        got += static_cast<size_t>(r);
      }
      used = 0;
    }
    std::memcpy(out, bytes + used, n);
    used += n;
    return true;
  }
};

thread_local RandomPool pool;

// A child made by fork must not hand out the parent's remaining bytes again.
void ForgetPoolInChild() { pool.used = sizeof pool.bytes; }

}  // namespace

std::string NewUUID() {
  static const bool registered = pthread_atfork(nullptr, nullptr, ForgetPoolInChild) == 0;
  uuid_t u;
  if (registered && pool.Take(u, sizeof u)) {
    u[6] = static_cast<unsigned char>((u[6] & 0x0F) | 0x40);  // version 4
    u[8] = static_cast<unsigned char>((u[8] & 0x3F) | 0x80);  // RFC 4122 variant
  } else {
    uuid_generate_random(u);
  }
  char buf[37];
  uuid_unparse_lower(u, buf);
  return std::string(buf, 36);
}

}  // namespace dovrin
