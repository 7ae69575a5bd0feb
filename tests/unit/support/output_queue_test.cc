#include "support/output_queue.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace dovrin {
namespace {

using Shared = std::shared_ptr<const std::string>;

// Units that leave are let go.
constexpr auto kLetGo = [](auto&&) {};

std::string Gathered(const OutputQueue<std::string>& q, size_t max) {
  std::vector<iovec> iov(max);
  int n = q.Gather(iov);
  std::string out;
  for (int i = 0; i < n; ++i) out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  return out;
}

// Written bytes cut units anywhere: what is gathered next is exactly what was
// not yet written, and units leave whole and in order.
TEST(OutputQueue, ConsumeCutsUnitsAnywhere) {
  struct Case {
    std::vector<size_t> writes;     // bytes taken by each write
    std::string left;               // gathered after them
    std::vector<std::string> sent;  // units that left whole
  };
  const std::vector<std::string> units = {"abc", "de", "fghi"};
  const std::vector<Case> cases = {
      {{}, "abcdefghi", {}},
      {{0}, "abcdefghi", {}},
      {{1}, "bcdefghi", {}},
      {{3}, "defghi", {"abc"}},
      {{4}, "efghi", {"abc"}},
      {{1, 1, 1}, "defghi", {"abc"}},
      {{2, 4}, "ghi", {"abc", "de"}},
      {{5}, "fghi", {"abc", "de"}},
      {{8}, "i", {"abc", "de"}},
      {{9}, "", {"abc", "de", "fghi"}},
      {{4, 5}, "", {"abc", "de", "fghi"}},
  };
  for (const Case& c : cases) {
    OutputQueue<std::string> q;
    for (const auto& u : units) q.Push(u);
    std::vector<std::string> sent;
    size_t written = 0;
    for (size_t w : c.writes) {
      q.Consume(w, [&](std::string&& u) { sent.push_back(std::move(u)); });
      written += w;
    }
    SCOPED_TRACE(testing::PrintToString(c.writes));
    EXPECT_EQ(Gathered(q, 8), c.left);
    EXPECT_EQ(q.bytes(), 9 - written);
    EXPECT_EQ(q.empty(), c.left.empty());
    EXPECT_EQ(sent, c.sent);
  }
}

TEST(OutputQueue, GatherStopsAtTheRoomGivenAndClearDropsEverything) {
  OutputQueue<Shared> q;
  auto shared = std::make_shared<const std::string>("line\n");
  for (int i = 0; i < 5; ++i) q.Push(shared);  // one line in several places
  q.Consume(2, kLetGo);
  std::vector<iovec> iov(3);
  ASSERT_EQ(q.Gather(iov), 3);
  EXPECT_EQ(iov[0].iov_len, 3u);
  EXPECT_EQ(iov[2].iov_len, 5u);
  EXPECT_EQ(q.Clear(), 23u);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_EQ(q.Gather(iov), 0);
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(OutputQueue, ProgressMovesOnlyWhenBytesLeave) {
  const OutputQueue<std::string>::Clock::time_point start{};
  OutputQueue<std::string> q(start);
  q.Push("frame");
  EXPECT_EQ(q.progress(), start);
  q.Consume(0, kLetGo);
  EXPECT_EQ(q.progress(), start);  // a write that took nothing is no progress
  q.Consume(1, kLetGo);
  EXPECT_GT(q.progress(), start);
}

// The write step against real descriptors: a pipe that fills says so, a
// socket whose peer is gone fails with the error instead of a signal, and a
// reader taking small pieces gets every unit whole and in order.
TEST(WriteGathered, FullPipeGonePeerAndSmallReads) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  OutputQueue<std::string> q;
  const std::string big(1 << 20, 'x');
  q.Push(big);
  iovec iov[4];
  WriteOutcome w{};
  size_t total = 0;
  while (!w.full && w.error == 0) {
    w = WriteGathered(p[1], iov, q.Gather(iov), /*socket=*/false);
    q.Consume(w.written, kLetGo);
    total += w.written;
  }
  EXPECT_TRUE(w.full);
  EXPECT_EQ(w.error, 0);
  EXPECT_GT(total, 0u);
  EXPECT_LT(total, big.size());
  EXPECT_EQ(q.Clear(), big.size() - total);
  ::close(p[0]);
  ::close(p[1]);

  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  ::close(s[1]);
  iovec one{const_cast<char*>("x"), 1};
  w = WriteGathered(s[0], &one, 1, /*socket=*/true);
  EXPECT_EQ(w.error, EPIPE);
  EXPECT_FALSE(w.full);
  ::close(s[0]);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  int small = 4096;
  ::setsockopt(s[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::fcntl(s[0], F_SETFL, O_NONBLOCK);
  std::string want;
  for (int i = 0; i < 2000; ++i) {
    std::string line =
        "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), '.') + "\n";
    want += line;
    q.Push(std::move(line));
  }
  std::string got;
  char buf[333];
  while (!q.empty()) {
    w = WriteGathered(s[0], iov, q.Gather(iov), /*socket=*/true);
    ASSERT_EQ(w.error, 0);
    q.Consume(w.written, kLetGo);
    ssize_t n = ::recv(s[1], buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(s[0], SHUT_WR);
  for (ssize_t n; (n = ::recv(s[1], buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  ::close(s[0]);
  ::close(s[1]);
}

}  // namespace
}  // namespace dovrin
