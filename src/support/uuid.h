// Random version-4 UUIDs in canonical lower-case form (36 characters).
#pragma once

#include <string>

namespace dovrin {

std::string NewUUID();

}  // namespace dovrin
