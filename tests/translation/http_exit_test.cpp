// An HTTP request whose name lookup never ends (a name server that does not answer, as for a
// learner who is offline) must not hold the program's end: once the program is ending the
// request returns within the time the exit gives the pools' threads, and the exit finds no
// thread of ours left. The lookup is left behind still running; the process must still end
// cleanly. The fixture runs in a process of its own with the stalling lookup preloaded.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using namespace qrv::platform;

// The AddressSanitizer runtime this test runs with, or "" in a plain build. The fixture is
// built the same way, and that runtime refuses to start unless it comes first of the libraries
// the process loads, before anything preloaded.
std::string sanitizer_runtime() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (auto at = line.find('/'); at != std::string::npos && line.find("/libasan.so", at) != std::string::npos)
      return line.substr(at);
  return "";
}

TEST(HttpAtExit, ARequestStuckInItsNameLookupEndsWithTheProgram) {
  auto env = inherited_environment();
  const std::string runtime = sanitizer_runtime();
  env.push_back("LD_PRELOAD=" + (runtime.empty() ? "" : runtime + ":") + QRV_STALLED_LOOKUP_SHIM);
  auto p = Process::start({{QRV_HTTP_EXIT_FIXTURE}, env, "", Redirect::pipe(), Redirect::pipe(),
                           Redirect::pipe()});
  ASSERT_TRUE(p) << p.error();
  // The shim says so once the lookup has begun: the request is waiting for it.
  ASSERT_EQ(qrv::test::read_line(p->pipe(Stdio::out).get(), 20s), "lookup under way");

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_all(p->pipe(Stdio::in).get(), "end\n"));
  const std::string answer = qrv::test::read_line(p->pipe(Stdio::out).get(), 20s);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(answer, "failed: the program is ending");
  // The exit waits 2 s for the pools' threads; the request must be done inside that.
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";

  auto status = p->wait_for(20s);
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(status->has_value()) << "the fixture has not ended";
  auto err = read_all(p->pipe(Stdio::err).get());
  ASSERT_TRUE(err) << err.error();
  // Static destructors ran with the lookup still under way, and nothing broke.
  EXPECT_EQ(**status, (ExitStatus{0, 0})) << *err;
  EXPECT_NE(err->find("no thread of ours left running"), std::string::npos) << *err;
}

}  // namespace
