/*
 * Makes a uniquely named directory under /tmp, keeps its resolved path, and deletes the tree on
 * destruction.
 */
#include "kit/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cerrno>

namespace dovrin::testkit {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a directory like " << tmpl << ": " << strerror(errno);
    return;
  }
  std::error_code ec;
  path_ = std::filesystem::canonical(tmpl, ec);
  // The directory exists by now, so its unresolved name is kept for the destructor to remove.
  if (ec) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace dovrin::testkit
