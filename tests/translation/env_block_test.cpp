// The key given to the program at start leaves the environment block the kernel copied in, not
// only the environment's list: /proc/PID/environ, readable by the user's other programs for as
// long as the process runs, shows no trace of it. A child of ours holds the key at exec.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace {

using namespace qrv::platform;

// The entries of /proc/PID/environ, empty ones (wiped bytes) left out, and the raw text.
std::pair<std::vector<std::string>, std::string> environ_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> entries;
  size_t at = 0;
  while (at < raw.size()) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    if (end > at) entries.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return {entries, raw};
}

TEST(StartEnvironment, TheKeyLeavesTheBlockTheProcessStartedWith) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"one key", {"BEFORE=1", "GEMINI_API_KEY=sekrit-one", "AFTER=2"}, {"BEFORE=1", "AFTER=2"}},
      {"given twice", {"GEMINI_API_KEY=sekrit-two", "KEEP=x", "GEMINI_API_KEY=sekrit-three"}, {"KEEP=x"}},
      {"key with spaces", {"GEMINI_API_KEY=  sekrit four  ", "KEEP=y"}, {"KEEP=y"}},
      // A value that only names the variable is another variable's and stays.
      {"named in another value", {"NOTE=GEMINI_API_KEY=sekrit-five", "GEMINI_API_KEY=sekrit-six"},
       {"NOTE=GEMINI_API_KEY=sekrit-five"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Process::start({{QRV_ENV_BLOCK_FIXTURE}, c.env, "", {}, Redirect::pipe(), {}});
    ASSERT_TRUE(p) << p.error();
    char ready[6];
    ASSERT_TRUE(read_exact(p->pipe(Stdio::out).get(), ready, sizeof ready)) << "the fixture never got ready";
    auto [entries, raw] = environ_of(p->pid());
    EXPECT_EQ(entries, c.kept);
    for (const auto& e : c.env) {
      if (!e.starts_with("GEMINI_API_KEY=")) continue;
      std::string secret = e.substr(e.find('=') + 1);
      EXPECT_EQ(raw.find(secret), std::string::npos) << secret << " is still readable";
    }
    (void)p->stop(std::chrono::milliseconds(100));
  }
}

}  // namespace
