// A temporary directory for one test, removed with everything in it at the end.
//
//   TempDir dir;
//   std::ofstream(dir.path() / "a.txt") << "alpha\n";
//   Start(dir.str() + "/dc.sock");
//
// The path is short (Unix socket paths are limited to 107 bytes) and has its
// symbolic links resolved, so it compares equal to a normalised directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace dovrin::testkit {

class TempDir {
 public:
  // Creates /tmp/<prefix>XXXXXX with a fresh suffix; a failure fails the test
  // and leaves path() empty.
  explicit TempDir(std::string_view prefix = "dc-");
  // Removes the directory and everything in it; errors are ignored.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace dovrin::testkit
