/*
 * Runs normalizeAttachments on real files in a temporary directory. The fixture creates one text
 * file and one PDF in a subdirectory, and the tests pass paths with a working directory, then
 * compare the resolved paths, the filled-in fields or the error text. Since the function looks at
 * the file system, the files have to exist before the call.
 */
#include "bridge/operations/attachments.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/temp_dir.h"

namespace dovrin::bridge {
namespace {

using attachmentmeta::Attachment;

// Sets the path alone, so other fields in a result were filled in by the normalization.
Attachment at(std::string path) {
  Attachment a;
  a.Path = std::move(path);
  return a;
}

std::vector<std::string> paths(const std::vector<Attachment>& list) {
  std::vector<std::string> out;
  for (const Attachment& a : list) out.push_back(a.Path);
  return out;
}

class NormalizeAttachments : public ::testing::Test {
 protected:
  // Each stream is a temporary that closes at the end of its statement, so the content is on disk
  // before the test body runs.
  void SetUp() override {
    std::filesystem::create_directory(dir_ + "/sub");
    std::ofstream(dir_ + "/a.txt") << "alpha\n";
    std::ofstream(dir_ + "/sub/b.pdf") << "%PDF-1.4\n";
  }
  testkit::TempDir tmp_{"bridge-attachments-"};
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.str();
};

// Paths are trimmed and resolved before they are compared, which is why "a.txt", its absolute form
// and "./sub/../a.txt" collapse into one entry.
TEST_F(NormalizeAttachments, ResolvesDeduplicatesAndKeepsOrder) {
  const std::string a = dir_ + "/a.txt";
  const std::string b = dir_ + "/sub/b.pdf";
  struct Case {
    const char* what;
    std::vector<Attachment> given;
    std::string cwd;
    std::vector<std::string> want;
  } cases[] = {
      {"none", {}, dir_, {}},
      {"relative to the request's directory", {at("a.txt"), at(" sub/b.pdf ")}, dir_, {a, b}},
      {"relative and absolute are one", {at("a.txt"), at(a), at("./sub/../a.txt")}, dir_, {a}},
      {"first occurrence decides the order", {at(b), at("a.txt"), at("sub/b.pdf")}, dir_, {b, a}},
      {"relative working directory is cleaned", {at("../a.txt")}, dir_ + "/sub//.", {a}},
      {"absolute path ignores the directory", {at(b)}, "/nonexistent", {b}},
      // Sixteen is the limit, counted before duplicates are dropped.
      {"sixteen copies", std::vector<Attachment>(16, at(a)), "", {a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = normalizeAttachments(c.given, c.cwd);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(paths(*got), c.want);
  }
}

TEST_F(NormalizeAttachments, ReplacesWhatTheClientSent) {
  // Apart from the path, the values sent are wrong for this file, so one that survived would show
  // up below.
  Attachment sent = at("sub/b.pdf");
  sent.Kind = "video";
  sent.Name = "other";
  sent.MIMEType = "video/mp4";
  sent.SizeBytes = 99;
  sent.IsDirectory = true;
  sent.PreferredTools = {"nothing"};
  auto got = normalizeAttachments({sent, at("sub")}, dir_);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  const Attachment& pdf = (*got)[0];
  EXPECT_EQ(pdf.Kind, "file");
  EXPECT_EQ(pdf.Category, "pdf");
  EXPECT_EQ(pdf.Name, "b.pdf");
  EXPECT_EQ(pdf.MIMEType, "application/pdf");
  // The nine bytes written in SetUp, not the 99 sent.
  EXPECT_EQ(pdf.SizeBytes, 9);
  EXPECT_FALSE(pdf.IsDirectory);
  EXPECT_EQ(pdf.PreferredTools,
            (std::vector<std::string>{"multimodal_analyze", "pdf_to_markdown", "ocr_pdf"}));
  const Attachment& sub = (*got)[1];
  EXPECT_EQ(sub.Kind, "directory");
  EXPECT_EQ(sub.Path, dir_ + "/sub");
  EXPECT_TRUE(sub.IsDirectory);
}

TEST_F(NormalizeAttachments, Errors) {
  const std::string missing = dir_ + "/missing.md";
  // The path does not exist, so getting the limit message shows that the count is checked before
  // the file system is.
  std::vector<Attachment> seventeen(17, at("nowhere/at/all"));
  struct Case {
    const char* what;
    std::vector<Attachment> given;
    std::string want;
  } cases[] = {
      {"over the limit, nothing inspected", seventeen, "too many attachments: 17 exceeds 16"},
      {"blank path", {at("a.txt"), at(" \t ")}, "attachment path is required"},
      {"missing file after a good one",
       {at("a.txt"), at("missing.md")},
       "read attachment \"" + missing + "\": stat " + missing + ": no such file or directory"},
  };
  // One bad path fails the whole call, even when a good one came before it.
  for (const Case& c : cases) {
    auto got = normalizeAttachments(c.given, dir_);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
  }
}

// Without a working directory from the client, a relative path resolves
// against the process's current directory.
TEST_F(NormalizeAttachments, EmptyWorkingDirectoryUsesProcessDirectory) {
  std::string before = std::filesystem::current_path();
  std::filesystem::current_path(dir_ + "/sub");
  auto got = normalizeAttachments({at("b.pdf")}, "");
  // The current directory belongs to the whole process, so it is put back before the assertions,
  // which can leave the test early.
  std::filesystem::current_path(before);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(paths(*got), std::vector<std::string>{dir_ + "/sub/b.pdf"});
}

}  // namespace
}  // namespace dovrin::bridge
