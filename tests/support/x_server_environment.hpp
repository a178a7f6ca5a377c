#pragma once
// The test process's own X server for all of its tests: started before the first, DISPLAY set
// to it, ended after the last. One for the whole process, because GTK, once started on a
// display, must never see it go. A test file registers it with
//   [[maybe_unused]] auto* g_env = ::testing::AddGlobalTestEnvironment(new PrivateXServer);
// and one that needs more around its tests derives from it.
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace qrv::test {

// The server, from the environment's SetUp to its TearDown.
inline std::optional<XServer>& private_x_server() {
  static auto* server = new std::optional<XServer>;
  return *server;
}

class PrivateXServer : public ::testing::Environment {
 public:
  void SetUp() override {
    private_x_server() = start_xvfb();
    ASSERT_TRUE(private_x_server()) << "Xvfb did not start";
    ::setenv("DISPLAY", private_x_server()->display.c_str(), 1);
  }
  void TearDown() override { private_x_server().reset(); }
};

}  // namespace qrv::test
