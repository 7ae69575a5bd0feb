/*
 * Inspects real files, a directory, a symbolic link and a FIFO inside a temporary directory, then
 * checks how the resulting record is written as JSON. The fixture gives each test its own
 * directory, which the test fills before it makes any call. Accepted paths are checked field by
 * field, refused ones by their exact error text. The JSON test builds its records by hand and
 * needs no files.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "attachmentmeta/attachment.h"
#include "kit/temp_dir.h"
#include "support/json.h"
#include "support/paths.h"

namespace dovrin::attachmentmeta {
namespace {

using namespace std::string_literals;

// Shares its name with the function under test, so the tests must call attachmentmeta::Inspect; a
// plain Inspect would name this class.
class Inspect : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    // The temporary stream below is closed at the end of its statement, so the content is written
    // out before the path is returned.
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Must stay ahead of dir_, which is initialised from it.
  testkit::TempDir tmp_{"attachmentmeta-inspect-"};
  const std::string dir_ = tmp_.str();
};

TEST_F(Inspect, DescribesFilesAndDirectories) {
  write("notes.md", "# Notes\n");
  write("Makefile", "all:\n\ttrue\n");
  write("empty", "");
  // Sixteen bytes, the size expected below. The s suffix keeps the NUL bytes, and without an
  // extension the type has to come from the content.
  write("pixel", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s);
  ASSERT_EQ(::symlink((dir_ + "/pixel").c_str(), (dir_ + "/shortcut").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ + "/photos.png").c_str(), 0700), 0);
  struct stat dirInfo {};
  // A directory's size depends on the file system, so the expected value is read here.
  ASSERT_EQ(::stat((dir_ + "/photos.png").c_str(), &dirInfo), 0);

  struct Case {
    std::string path;  // as given
    std::string wantPath;
    const char* kind;
    const char* category;
    const char* mime;
    int64_t size;
    bool isDir;
  } cases[] = {
      {dir_ + "/notes.md", dir_ + "/notes.md", "file", "text", "text/markdown", 8, false},
      {dir_ + "//sub/..//./Makefile", dir_ + "/Makefile", "file", "text",
       "text/plain; charset=utf-8", 11, false},
      {dir_ + "/empty", dir_ + "/empty", "file", "binary", "application/octet-stream", 0, false},
      // A link is described by its target's content but keeps its own name.
      {dir_ + "/shortcut", dir_ + "/shortcut", "image", "image", "image/png", 16, false},
      {dir_ + "/photos.png/", dir_ + "/photos.png", "directory", "directory", "inode/directory",
       static_cast<int64_t>(dirInfo.st_size), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = attachmentmeta::Inspect(c.path);
    ASSERT_TRUE(got) << got.error().message();
    // No "sub" directory exists, so "//sub/..//./Makefile" can only be found if the path is
    // cleaned as text before the lookup.
    EXPECT_EQ(got->Path, c.wantPath);
    EXPECT_EQ(got->Name, baseName(c.wantPath));
    EXPECT_EQ(got->Kind, c.kind);
    EXPECT_EQ(got->Category, c.category);
    EXPECT_EQ(got->MIMEType, c.mime);
    EXPECT_EQ(got->SizeBytes, c.size);
    EXPECT_EQ(got->IsDirectory, c.isDir);
    EXPECT_FALSE(got->HandlingHint.empty());
    EXPECT_FALSE(got->PreferredTools.empty());
  }
}

TEST_F(Inspect, Refusals) {
  std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string missing = dir_ + "/missing.txt";
  std::string withNul = dir_ + "/a\0b"s;
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {fifo, "attachment is not a regular file or directory: " + fifo},
      {"/dev/null", "attachment is not a regular file or directory: /dev/null"},
      {missing,
       "read attachment \"" + missing + "\": stat " + missing + ": no such file or directory"},
      // A NUL byte must not cut the name short and inspect something else.
      {withNul, "read attachment \"" + dir_ + "/a\\x00b\": stat " + withNul + ": invalid argument"},
  };
  write("a", "exists");  // what a path cut at the NUL byte would find
  for (const Case& c : cases) {
    auto got = attachmentmeta::Inspect(c.path);
    ASSERT_FALSE(got) << c.path;
    // In the NUL row the path appears twice: quoted with \x00 written out, then raw after "stat".
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(AttachmentJSON, KeysAndOmission) {
  Attachment zero;
  // Four keys are written even when empty or zero; the other five are left out.
  EXPECT_EQ(json::Encode(zero), R"({"kind":"","path":"","name":"","size_bytes":0})");

  Attachment full;
  full.Kind = "directory";
  full.Category = "directory";
  full.Path = "/p/<d>";
  full.Name = "<d>";
  full.MIMEType = "inode/directory";
  full.SizeBytes = 4096;
  full.IsDirectory = true;
  full.HandlingHint = "h";
  full.PreferredTools = {"terminal", "read_file"};
  EXPECT_EQ(
      json::Encode(full),
      R"({"kind":"directory","category":"directory","path":"/p/\u003cd\u003e",)"
      R"("name":"\u003cd\u003e","mime_type":"inode/directory","size_bytes":4096,)"
      R"("is_directory":true,"handling_hint":"h","preferred_tools":["terminal","read_file"]})");

  Attachment back;
  ASSERT_TRUE(json::DecodeText(json::Encode(full), back));
  EXPECT_EQ(json::Encode(back), json::Encode(full));
}

}  // namespace
}  // namespace dovrin::attachmentmeta
