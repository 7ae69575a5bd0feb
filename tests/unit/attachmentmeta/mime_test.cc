#include "attachmentmeta/mime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "attachmentmeta/classify.h"
#include "kit/temp_dir.h"

namespace dovrin::attachmentmeta {
namespace {

using namespace std::string_literals;

TEST(MimeTable, ParsesMimeTypesFormat) {
  MimeTable t = MimeTable::Parse(
      "# type  extensions\n"
      "video/mp2t\t\tts m2t\n"
      "text/x-foo foo # bar\n"
      "image/x-one dup\n"
      "image/x-two dup\n"
      "application/x-none\n"
      "  \n"
      "#image/x-hidden hidden\n");
  struct Case {
    const char* ext;
    const char* want;
  } cases[] = {
      {".m2t", "video/mp2t"},
      {".M2T", "video/mp2t"},
      {".foo", "text/x-foo"},
      {".bar", ""},  // after a comment mark
      {".#", ""},
      {".dup", "image/x-two"},  // the later line wins
      {".hidden", ""},
      {".none", ""},
      // The built-in table wins over the system's for code and text.
      {".ts", "text/x-typescript"},
      {".TS", "text/x-typescript"},
      {".json", "application/json"},
  };
  for (const Case& c : cases) EXPECT_EQ(t.Lookup(c.ext), c.want) << c.ext;
}

// Whatever the system table says, a code or text extension keeps a type that
// classifies it as code or text.
TEST(MimeTable, TextExtensionsStayText) {
  MimeTable hostile = MimeTable::Parse(
      "video/mp2t ts\napplication/zip json\nimage/x-rust rs\naudio/x-md md\n"
      "application/vnd.ms-excel sql\n");
  for (const std::string& ext : textExtensions()) {
    std::string type = hostile.Lookup(ext);
    EXPECT_FALSE(type.empty()) << ext;
    Classification c = classify("file" + ext, type, false);
    EXPECT_EQ(c.Category, extensionIn(codeExtensions(), ext) ? "code" : "text")
        << ext << " -> " << type;
  }
}

class DetectMIME : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static struct stat info(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
  }

  testkit::TempDir tmp_{"attachmentmeta-mime-"};
  const std::string dir_ = tmp_.str();
};

TEST_F(DetectMIME, ExtensionFirstThenContent) {
  MimeTable table = MimeTable::Parse("image/png png\n");
  struct Case {
    const char* name;
    std::string content;
    const char* want;
  } cases[] = {
      // The extension decides without reading the content.
      {"shot.png", "just words", "image/png"},
      {"SHOT.PNG", "just words", "image/png"},
      {"main.ts", "\x47\x40\x00\x10"s, "text/x-typescript"},
      // Unknown or missing extensions are sniffed.
      {"shot.unknownext", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"Makefile", "all:\n\tcc main.c\n", "text/plain; charset=utf-8"},
      {"blob", "\x00\x01\x02"s, "application/octet-stream"},
      {"empty", "", "application/octet-stream"},
      {"archive.tar.zzz", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
  };
  for (const Case& c : cases) {
    std::string p = write(c.name, c.content);
    EXPECT_EQ(detectMIME(p, info(p), table), c.want) << c.name;
  }
  std::string sub = dir_ + "/folder.png";
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(detectMIME(sub, info(sub), table), "inode/directory");
}

TEST_F(DetectMIME, VanishedFileIsOctetStream) {
  struct stat regular {};
  regular.st_mode = S_IFREG | 0644;
  EXPECT_EQ(detectMIME(dir_ + "/gone", regular), "application/octet-stream");
}

// A FIFO put in place of a file after it was looked up must neither block the
// sniffing open nor its read.
TEST_F(DetectMIME, FifoSwappedInDoesNotBlock) {
  std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct stat regular {};
  regular.st_mode = S_IFREG | 0644;

  std::promise<std::string> result;
  std::future<std::string> got = result.get_future();
  std::thread sniffer([&] { result.set_value(detectMIME(fifo, regular)); });
  if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "detectMIME blocked on a FIFO";
    // Release the blocked reader so the test can end.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  sniffer.join();
  EXPECT_EQ(got.get(), "application/octet-stream");

  // With data waiting in the pipe, the content of a non-regular file is still
  // not sniffed.
  int holder = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::write(holder, "plain words\n", 12), 12);
  EXPECT_EQ(detectMIME(fifo, regular), "application/octet-stream");
  ::close(holder);
}

}  // namespace
}  // namespace dovrin::attachmentmeta
