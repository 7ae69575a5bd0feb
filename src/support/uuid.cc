#include "support/uuid.h"

#include <uuid/uuid.h>

namespace dovrin {

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  char buf[37];
  uuid_unparse_lower(u, buf);
  return std::string(buf, 36);
}

}  // namespace dovrin
