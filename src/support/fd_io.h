// Whole writes to a file descriptor.
#pragma once

#include <string_view>

#include "support/error.h"

namespace dovrin {

// Writes all of `data` to `fd`, retrying short writes and EINTR. Blocks as a
// write(2) on `fd` does. The error is the system's text (or "short write" when
// the descriptor accepts nothing); callers wrap it with what they were writing.
Status WriteAll(int fd, std::string_view data);

}  // namespace dovrin
