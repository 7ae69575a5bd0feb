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
