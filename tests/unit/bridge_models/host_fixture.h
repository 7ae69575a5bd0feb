// A fake control API and a client pointed at it, shared by the tests here.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/api/api_client.h"
#include "kit/fake_api.h"
#include "support/context.h"

namespace dovrin::bridge {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Start());
    api_ = NewAPIClientWithToken(host_.BaseURL(), "tok");
  }

  // The requests the host received, as "METHOD target" lines.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& r : host_.Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // The body of the only request with this method and target.
  std::string BodyOf(const std::string& method, const std::string& target) const {
    std::string body;
    int seen = 0;
    for (const auto& r : host_.Requests()) {
      if (r.method == method && r.target == target) {
        body = r.body;
        ++seen;
      }
    }
    EXPECT_EQ(seen, 1) << method << " " << target;
    return body;
  }

  testkit::FakeAPI host_;  // declared first: outlives the client
  std::unique_ptr<APIClient> api_;
  Context ctx_ = Context::Background();
};

}  // namespace dovrin::bridge
