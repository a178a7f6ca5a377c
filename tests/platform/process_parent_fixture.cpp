// A program that starts children through the process layer and then waits to be ended from
// outside, as the real program may be (SIGKILL, SIGABRT): the tests look at what is left.
//   process_parent_fixture CHILD_FIXTURE
// starts two children, each of which says it is ready before this prints their pids:
//   a shell with a grandchild (CHILD_FIXTURE --ready --stay) in the shell's process group;
//   CHILD_FIXTURE --leave-group --ready --stay, a child out of the group it was given, which
//   only its own death signal reaches.
// and prints "shell S grandchild G alone A\n".
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/process.hpp"

using namespace qrv::platform;

namespace {

// The lines the child writes on its standard output, until it has written `count` of them.
std::vector<std::string> read_lines(Process& p, size_t count) {
  std::vector<std::string> lines;
  std::string buf;
  char c;
  while (lines.size() < count) {
    auto n = read_some(p.pipe(Stdio::out).get(), &c, 1);
    if (!n || *n == 0) break;
    if (c != '\n') {
      buf += c;
      continue;
    }
    lines.push_back(buf);
    buf.clear();
  }
  return lines;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "process_parent_fixture: %s\n", why.c_str());
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: process_parent_fixture CHILD_FIXTURE");
  // An abort of this program is one of the ends under test; it leaves no core file behind.
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  const std::string child = argv[1];
  const std::string script = "'" + child + "' --ready --stay & echo \"grandchild $!\"; wait";
  auto shell = Process::start({{"/bin/sh", "-c", script}, {}, "", {}, Redirect::pipe(), {}});
  if (!shell) die(shell.error());
  std::string grandchild;
  for (const auto& line : read_lines(*shell, 2))
    if (line.starts_with("grandchild ")) grandchild = line.substr(11);
  if (grandchild.empty()) die("the shell did not say its child's pid and the child's ready");
  auto alone = Process::start({{child, "--leave-group", "--ready", "--stay"}, {}, "", {}, Redirect::pipe(), {}});
  if (!alone) die(alone.error());
  if (read_lines(*alone, 1) != std::vector<std::string>{"ready"}) die("the lone child did not get ready");
  std::printf("shell %d grandchild %s alone %d\n", shell->pid(), grandchild.c_str(), alone->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
