// The bridge's method table and the protocol's list of methods name the same
// methods, so a method added on one side only is caught here.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bridge/methods/dispatch.h"
#include "protocol/protocol.h"

namespace dovrin::bridge {
namespace {

TEST(MethodTable, ServesExactlyTheProtocolsMethods) {
  std::set<std::string> served;
  for (const auto& entry : methodTable()) served.insert(entry.first);
  const std::set<std::string> listed(protocol::kMethods.begin(), protocol::kMethods.end());
  EXPECT_EQ(listed.size(), protocol::kMethods.size()) << "a method is listed twice";
  EXPECT_EQ(served, listed);
}

}  // namespace
}  // namespace dovrin::bridge

namespace dovrin::bridge {
namespace {

// The I/O loop answers only what waits for nothing: a method that reaches the
// host, the disk or the control API marked so would hold up every client.
TEST(MethodTable, OnlyPingIsAnsweredOnTheLoop) {
  std::set<std::string> on_loop;
  for (const auto& [name, entry] : methodTable()) {
    if (entry.on_loop) on_loop.insert(name);
    EXPECT_EQ(answeredOnLoop(name), entry.on_loop) << name;
  }
  EXPECT_EQ(on_loop, (std::set<std::string>{protocol::kMethodPing}));
  EXPECT_FALSE(answeredOnLoop("no.such.method"));
}

}  // namespace
}  // namespace dovrin::bridge
