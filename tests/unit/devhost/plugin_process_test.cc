#include "devhost/plugin_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "kit/temp_dir.h"

namespace dovrin::devhost {
namespace {

using namespace std::chrono_literals;

// A child that echoes its input: every frame sent comes back as a frame the
// host reads, so a request sent is a request received.
TEST(PluginProcess, FramesTravelBothWaysAndClosingInputEndsTheChild) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<pluginbus::Envelope> got;
  PluginProcess proc([&](const pluginbus::Envelope& e) {
    std::lock_guard g(mu);
    got.push_back(e);
    cv.notify_all();
  });
  ASSERT_TRUE(proc.Start("/bin/cat"));
  auto req = pluginbus::NewRequest("system.ping", json::Any(json::Object{{"n", 1}}));
  ASSERT_TRUE(proc.Send(req));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !got.empty(); }));
    EXPECT_EQ(got[0].ID, req.ID);
    EXPECT_EQ(got[0].Method, "system.ping");
  }
  EXPECT_FALSE(proc.Ended().Done());
  proc.CloseStdin();
  EXPECT_EQ(proc.Wait(10s), 0);
  EXPECT_TRUE(proc.Ended().Done());
  // A call after the end fails at once instead of waiting out its time limit.
  auto late = proc.Call(Context::Background(), "system.ping", json::Object{}, 10s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "pluginbus: connection closed");
}

TEST(PluginProcess, ALingeringChildIsKilled) {
  testkit::TempDir tmp("devhost-proc-");
  const std::string script = tmp.str() + "/linger";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nexec sleep 60\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  PluginProcess proc([](const pluginbus::Envelope&) {});
  ASSERT_TRUE(proc.Start(script));
  proc.CloseStdin();
  EXPECT_EQ(proc.Wait(100ms), 128 + SIGKILL);
  EXPECT_EQ(proc.Wait(100ms), 128 + SIGKILL);  // reaped once, remembered
}

TEST(PluginProcess, StartFailsForAMissingProgram) {
  PluginProcess proc([](const pluginbus::Envelope&) {});
  auto st = proc.Start("/no/such/dovrin-code");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "start plugin /no/such/dovrin-code: No such file or directory");
}

}  // namespace
}  // namespace dovrin::devhost
