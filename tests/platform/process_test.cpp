#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/streambuf.hpp>
#include <nlohmann/json.hpp>

#include "common/strings.hpp"
#include "platform/process_internal.hpp"
#include "platform/runtime.hpp"
#include "support/gate.hpp"

namespace qrv::platform {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kChild = QRV_FIXTURE_CHILD;

// Our children as /proc lists them, running ones and zombies alike, each with the start of its
// stat line (pid, name, state).
std::map<pid_t, std::string> children_of_this_process() {
  std::map<pid_t, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and the read; getline then fails quietly, where
    // reading through the buffer directly would throw ESRCH out of the test.
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid())
      out.emplace(std::stoi(name), stat.substr(0, close + 3));
  }
  return out;
}

bool is_child(pid_t pid) { return children_of_this_process().count(pid) > 0; }

// Our children, a line each, "" when there are none: a failure then shows which child was left
// and whether it ran or was a zombie.
std::string leftover_children() {
  std::string out;
  for (const auto& [pid, stat] : children_of_this_process()) out += stat + "\n";
  return out;
}

std::vector<std::string> with_child(std::vector<std::string> args) {
  args.insert(args.begin(), kChild);
  return args;
}

struct Report {
  json doc;
  std::string before;  // what the child printed ahead of the report
  ExitStatus status;
};

Report run_report(Command cmd) {
  cmd.argv.push_back("--report");
  cmd.out = Redirect::pipe();
  auto p = Process::start(cmd);
  if (!p) throw std::runtime_error(p.error());
  auto text = read_all(p->pipe(Stdio::out).get());
  auto status = p->wait();
  if (!text || !status) throw std::runtime_error("child output or status lost");
  size_t at = text->rfind("{\"args\"");
  if (at == std::string::npos) throw std::runtime_error("no report in: " + *text);
  return {json::parse(text->substr(at)), text->substr(0, at), *status};
}

// Temp HOME and XDG dirs, so nothing a child does reaches the real profile.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::canonical(std::filesystem::temp_directory_path()) /
           ("qrv-process-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("HOME", dir_.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
      ::setenv(v, dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ProcessTest, ArgumentsArriveExactly) {
  const std::vector<std::vector<std::string>> cases = {
      {"plain"},
      {"with space", "  leading and trailing  "},
      {"double\"quote", "'single'", "back\\slash", "`tick`"},
      {""},
      {"", "", "after two empty"},
      {"$HOME", "*", "~", "a;b|c&d", "$(true)"},
      {"new\nline", "tab\there", "日本語"},
  };
  for (const auto& args : cases) {
    auto r = run_report({with_child(args), {}, "", {}, {}, {}});
    std::vector<std::string> got = r.doc["args"];
    got.pop_back();  // --report
    EXPECT_EQ(got, args);
  }
}

TEST_F(ProcessTest, EnvironmentIsExactlyWhatWasPassed) {
  ::setenv("QRV_PARENT_ONLY", "x", 1);
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"A=1"},
      {"SPACE=a b", "EMPTY=", "EQUALS=x=y", "UTF8=日本", "PATH=/nowhere"},
  };
  for (const auto& env : cases) {
    auto r = run_report({with_child({}), env, "", {}, {}, {}});
    EXPECT_EQ(r.doc["env"].get<std::vector<std::string>>(), env);
  }
}

TEST_F(ProcessTest, InheritedEnvironmentNeverCarriesTheApiKey) {
  ::setenv("GEMINI_API_KEY", "secret-key", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  ::setenv("XDG_QRV_TEST", "xdg", 1);
  ::setenv("QRV_NOT_LISTED", "no", 1);
  const std::string_view everything[] = {"*"};
  const std::string_view the_key[] = {"GEMINI_API_KEY", "PATH"};
  for (auto env : {inherited_environment(), inherited_environment(everything),
                   inherited_environment(the_key)}) {
    auto r = run_report({with_child({}), env, "", {}, {}, {}});
    std::set<std::string> got = r.doc["env"].get<std::set<std::string>>();
    EXPECT_TRUE(got.count("PATH=/usr/bin:/bin"));
    for (const auto& e : got) EXPECT_FALSE(e.starts_with("GEMINI_API_KEY")) << e;
  }
  std::set<std::string> minimal;
  for (auto& e : inherited_environment()) minimal.insert(e);
  EXPECT_TRUE(minimal.count("XDG_QRV_TEST=xdg"));
  EXPECT_TRUE(minimal.count("HOME=" + dir_.string()));
  EXPECT_FALSE(minimal.count("QRV_NOT_LISTED=no"));
}

TEST_F(ProcessTest, WorkingDirectoryAndProgramFromPath) {
  auto r = run_report({with_child({}), {}, dir_.string(), {}, {}, {}});
  EXPECT_EQ(r.doc["cwd"], dir_.string());

  // A bare name is looked up in the child's PATH, not ours.
  std::filesystem::copy_file(kChild, dir_ / "qrv-fixture-by-name");
  auto by_name = run_report({{"qrv-fixture-by-name"}, {"PATH=/nonexistent:" + dir_.string()}, "", {}, {}, {}});
  EXPECT_EQ(by_name.status, (ExitStatus{0, 0}));
  EXPECT_EQ(by_name.doc["cwd"], std::filesystem::current_path().string());
}

TEST_F(ProcessTest, ExitCodes) {
  for (int code : {0, 1, 42, 255}) {
    auto p = Process::start({with_child({"--exit", std::to_string(code)}), {}, "", {}, {}, {}});
    ASSERT_TRUE(p) << p.error();
    auto first = p->wait();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (ExitStatus{code, 0}));
    EXPECT_EQ(first->success(), code == 0);
    auto again = p->wait();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first) << "a reaped child keeps its status";
    EXPECT_FALSE(is_child(p->pid()));
  }
}

TEST_F(ProcessTest, FailureToStartIsAnErrorAndLeavesNoChild) {
  auto plain = dir_ / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read);
  struct Case {
    Command cmd;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"/nonexistent/qrv-program"}, {}, "", {}, {}, {}},
       "failed to start /nonexistent/qrv-program: No such file or directory (os error 2)"},
      {{{"qrv-no-such-program"}, {"PATH=/usr/bin:/bin"}, "", {}, {}, {}},
       "failed to start qrv-no-such-program: No such file or directory (os error 2)"},
      {{{"qrv-no-such-program"}, {}, "", {}, {}, {}},
       "failed to start qrv-no-such-program: No such file or directory (os error 2)"},
      {{{plain.string()}, {}, "", {}, {}, {}},
       "failed to start " + plain.string() + ": Permission denied (os error 13)"},
      {{{"not-executable"}, {"PATH=" + dir_.string()}, "", {}, {}, {}},
       "failed to start not-executable: Permission denied (os error 13)"},
      {{{dir_.string()}, {}, "", {}, {}, {}},
       "failed to start " + dir_.string() + ": Permission denied (os error 13)"},
      {{with_child({}), {}, "/nonexistent/dir", {}, {}, {}},
       "failed to start " + kChild +
           ": working directory /nonexistent/dir: No such file or directory (os error 2)"},
      {{with_child({std::string("a\0b", 3)}), {}, "", {}, {}, {}},
       "failed to start " + kChild + ": an argument contains a NUL byte"},
      {{with_child({}), {"NO_EQUALS"}, "", {}, {}, {}},
       "failed to start " + kChild + ": an environment entry is not NAME=value"},
      {{{}, {}, "", {}, {}, {}}, "failed to start a program: no program given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto p = Process::start(c.cmd);
    ASSERT_FALSE(p) << "started " << (c.cmd.argv.empty() ? "" : c.cmd.argv[0]);
    EXPECT_EQ(p.error(), c.error);
    EXPECT_EQ(leftover_children(), "");
  }
}

// "ready" comes once the child's SIGTERM disposition is in place, so stop() meets it.
Process start_ready(std::vector<std::string> flags) {
  flags.insert(flags.end(), {"--ready", "--stay"});
  auto p = Process::start({with_child(flags), {}, "", {}, Redirect::pipe(), {}});
  if (!p) throw std::runtime_error(p.error());
  char ready[6];
  if (!read_exact(p->pipe(Stdio::out).get(), ready, sizeof ready))
    throw std::runtime_error("child never got ready");
  return std::move(*p);
}

TEST_F(ProcessTest, StopTerminatesThenKillsAndReaps) {
  struct Case {
    std::vector<std::string> flags;
    int signal;
  };
  for (const Case& c : {Case{{}, SIGTERM}, Case{{"--ignore-term"}, SIGKILL}}) {
    Process p = start_ready(c.flags);
    EXPECT_TRUE(is_child(p.pid()));
    auto running = p.try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running) << "still running";
    auto status = p.stop(100ms);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (ExitStatus{-1, c.signal}));
    EXPECT_FALSE(is_child(p.pid())) << "reaped, not left a zombie";
    auto after = p.try_wait();
    ASSERT_TRUE(after && *after);
    EXPECT_EQ(**after, *status);
  }
}

// A thread blocked in wait() must neither hold up stop() from another thread nor miss the end.
TEST_F(ProcessTest, WaitOnOneThreadWhileAnotherStops) {
  Process p = start_ready({"--ignore-term"});
  Result<ExitStatus> waited = fail("not yet");
  std::thread waiter([&] { waited = p.wait(); });
  auto stopped = p.stop(100ms);
  waiter.join();
  ASSERT_TRUE(stopped && waited);
  EXPECT_EQ(*stopped, (ExitStatus{-1, SIGKILL}));
  EXPECT_EQ(*waited, *stopped);
  EXPECT_FALSE(is_child(p.pid()));
}

TEST_F(ProcessTest, DestructorStopsAndReaps) {
  pid_t pid;
  {
    Process p = start_ready({"--ignore-term"});
    pid = p.pid();
    Process moved = std::move(p);
    EXPECT_EQ(p.pid(), -1);
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_FALSE(is_child(pid));
  EXPECT_EQ(leftover_children(), "");
}

// Our own standard input is a pipe that never ends here: a child that inherited it would wait
// on it for good instead of seeing end of file at once.
TEST_F(ProcessTest, StandardInputIsDevNullUnlessPiped) {
  auto never_ends = pipe_cloexec();
  ASSERT_TRUE(never_ends);
  int saved = ::dup(0);
  ASSERT_EQ(::dup2(never_ends->read.get(), 0), 0);
  auto r = run_report({with_child({"--echo-stdin"}), {}, "", {}, {}, {}});
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_EQ(r.doc["stdin"], "/dev/null");
  EXPECT_EQ(r.before, "");
  EXPECT_EQ(r.status, (ExitStatus{0, 0}));

  auto p = Process::start({with_child({"--echo-stdin"}), {}, "", Redirect::pipe(), Redirect::pipe(), {}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(write_all(p->pipe(Stdio::in).get(), "hello\n\0world"));
  p->pipe(Stdio::in).reset();
  auto echoed = read_all(p->pipe(Stdio::out).get());
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "hello\n\0world");
  EXPECT_EQ(p->wait().value(), (ExitStatus{0, 0}));
}

TEST_F(ProcessTest, WritingToAnEndedChildGivesBrokenPipe) {
  auto p = Process::start({with_child({}), {}, "", Redirect::pipe(), {}, {}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait());
  auto wrote = write_all(p->pipe(Stdio::in).get(), "nobody reads this");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), os_error_text(EPIPE));
}

TEST_F(ProcessTest, ChildGetsOnlyItsStreamsAndDefaultSignals) {
  Fd leaky(::open("/dev/null", O_RDONLY));  // opened without O_CLOEXEC on purpose
  ASSERT_TRUE(leaky);
  auto log_path = dir_ / "log";
  Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(log);
  auto r = run_report({with_child({"--write", "10"}), {}, "", {}, {}, Redirect::to_fd(log.get())});
  EXPECT_EQ(r.before, "abcdefghij");
  EXPECT_EQ(r.doc["fds"].get<std::set<int>>(), (std::set<int>{0, 1, 2}));
  EXPECT_EQ(r.doc["sigpipe"], "default") << "we ignore SIGPIPE; the child must not inherit that";
  std::ifstream in(log_path);
  std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged, "abcdefghij");
  EXPECT_TRUE(log) << "the caller's descriptor stays the caller's";
}

void expect_pattern(const std::string& got, size_t size, const char* which) {
  ASSERT_EQ(got.size(), size) << which;
  for (size_t k = 0; k < got.size(); ++k)
    if (got[k] != static_cast<char>('a' + k % 26)) FAIL() << which << " differs at " << k;
}

TEST_F(ProcessTest, RunCaptureReadsLargeOutputsOnBothStreams) {
  const size_t size = 6 << 20;
  auto c = run_capture(with_child({"--write", std::to_string(size), "--exit", "3"}), {}, "", 600s);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->status, (ExitStatus{3, 0}));
  expect_pattern(c->out, size, "stdout");
  expect_pattern(c->err, size, "stderr");
}

TEST_F(ProcessTest, RunCaptureStopsAChildPastItsTime) {
  auto c = run_capture(with_child({"--ignore-term", "--stay"}), {}, "", 100ms);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), kChild + " did not finish within 100 ms");
  EXPECT_EQ(leftover_children(), "");
}

TEST(RunFailureText, StderrTailOrTheSignalsName) {
  struct {
    int signal;
    std::string err;
    std::string want;
  } cases[] = {
      {0, "  boom \n", "boom"},
      {SIGKILL, "", "ended by signal SIGKILL"},
      {SIGSEGV, " \n", "ended by signal SIGSEGV"},
      {SIGTERM, "MemoryError\n", "MemoryError"},
      {0, "", ""},
      // Only the last 64 KiB: the head is gone, a character cut in two is dropped whole.
      {0, std::string(100000, 'x') + "\xE6\x97\xA5" + std::string(kOutputTextTail - 4, 'y') + "end",
       std::string(kOutputTextTail - 4, 'y') + "end"},
      {0, std::string(200000, '\0'), std::string(kOutputTextTail, '\0')},
  };
  for (auto& c : cases) EXPECT_EQ(run_failure_text(c.signal, c.err), c.want) << c.signal;
}

TEST_F(ProcessTest, StreamsReadAsynchronously) {
  const size_t size = 4 << 20;
  auto p = Process::start({with_child({"--write", std::to_string(size)}), {}, "", {},
                           Redirect::pipe(), Redirect::pipe()});
  ASSERT_TRUE(p);
  boost::asio::io_context io;
  auto out = p->stream(Stdio::out, io.get_executor());
  auto err = p->stream(Stdio::err, io.get_executor());
  EXPECT_FALSE(p->pipe(Stdio::out)) << "the pipe end moved into the descriptor";
  ASSERT_TRUE(out.is_open() && err.is_open());
  std::string got_out, got_err;
  auto read_to_end = [](auto& stream, std::string& sink) {
    boost::asio::async_read(stream, boost::asio::dynamic_buffer(sink),
                            [](boost::system::error_code, size_t) {});
  };
  read_to_end(out, got_out);
  read_to_end(err, got_err);
  io.run();
  expect_pattern(got_out, size, "stdout");
  expect_pattern(got_err, size, "stderr");
  EXPECT_EQ(p->wait().value(), (ExitStatus{0, 0}));
}

// True once `done` holds, checking for up to 10 s: ample for an end that should be immediate.
template <class Pred>
bool soon(Pred done) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A shell that starts the fixture in the background, prints its pid and waits: the stop must
// reach the grandchild through the child's process group, also one that ignores SIGTERM.
TEST_F(ProcessTest, StopEndsWhatTheChildStarted) {
  struct Case {
    const char* name;
    std::string grandchild_flags;
    std::function<void(Process&)> end;
  };
  const std::vector<Case> cases = {
      {"stop, cooperative grandchild", "", [](Process& p) { (void)p.stop(100ms); }},
      {"stop, grandchild ignoring SIGTERM", "--ignore-term", [](Process& p) { (void)p.stop(100ms); }},
      {"destructor", "--ignore-term", [](Process& p) { Process gone = std::move(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = "'" + kChild + "' " + c.grandchild_flags + " --ready --stay & wait";
    auto p = Process::start({{"/bin/sh", "-c", script}, {}, "", {}, Redirect::pipe(), {}});
    ASSERT_TRUE(p) << p.error();
    char ready[6];
    ASSERT_TRUE(read_exact(p->pipe(Stdio::out).get(), ready, sizeof ready));
    pid_t grandchild = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %d", &state, &ppid) == 2 && ppid == p->pid())
        grandchild = std::stoi(entry.path().filename().string());
    }
    ASSERT_GT(grandchild, 0) << "the shell's child was not found";
    EXPECT_EQ(::getpgid(grandchild), p->pid()) << "the grandchild shares the child's group";
    EXPECT_NE(::getpgid(p->pid()), ::getpgid(0)) << "the child has a group of its own";
    c.end(*p);
    EXPECT_TRUE(soon([&] { return !process_running(grandchild); })) << "grandchild " << grandchild << " survived";
    EXPECT_EQ(leftover_children(), "");
  }
}

// The program ends in ways that run none of its code (SIGKILL, SIGABRT): each child ends with
// it, by its own death signal, and so does what a child started in its group, by the child's
// guard. The fixture program starts a shell with a grandchild in the shell's group, and a
// child that moved out of its group, which only its death signal reaches.
TEST_F(ProcessTest, WhatTheProgramStartedEndsWithItHoweverItEnds) {
  for (int sig : {SIGKILL, SIGABRT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    auto program = Process::start({{QRV_PROCESS_PARENT_FIXTURE, kChild}, {}, "", {}, Redirect::pipe(), {}});
    ASSERT_TRUE(program) << program.error();
    std::string said;
    for (char c; said.empty() || said.back() != '\n';) {
      auto n = read_some(program->pipe(Stdio::out).get(), &c, 1);
      ASSERT_TRUE(n && *n == 1) << "the fixture program ended before its children were ready: " << said;
      said += c;
    }
    int shell = 0, grandchild = 0, alone = 0;
    ASSERT_EQ(std::sscanf(said.c_str(), "shell %d grandchild %d alone %d", &shell, &grandchild, &alone), 3) << said;
    ASSERT_TRUE(process_running(shell) && process_running(grandchild) && process_running(alone)) << said;
    EXPECT_EQ(::getpgid(grandchild), shell) << "the grandchild is in the shell's group";
    EXPECT_NE(::getpgid(alone), alone) << "the lone child left the group it was given";

    ASSERT_EQ(::kill(program->pid(), sig), 0);
    EXPECT_EQ(program->wait().value(), (ExitStatus{-1, sig}));
    EXPECT_TRUE(soon([&] { return !process_running(shell); })) << "the shell " << shell << " survived";
    EXPECT_TRUE(soon([&] { return !process_running(grandchild); })) << "the grandchild " << grandchild << " survived";
    EXPECT_TRUE(soon([&] { return !process_running(alone); })) << "the lone child " << alone << " survived";
    for (int pid : {shell, grandchild, alone})
      if (process_running(pid)) ::kill(pid, SIGKILL);
  }
  EXPECT_EQ(leftover_children(), "");
}

// A child that ends on its own while what it started still runs in its group (Wine's helpers
// after the host quits, a sidecar's workers): the group goes with it as it is reaped, as it
// would with a stop or with this program's end.
TEST_F(ProcessTest, WhatAChildLeftInItsGroupEndsWhenTheChildEndsOnItsOwn) {
  const std::string ready = (dir_ / "grandchild-ready").string();
  std::string script = "'" + kChild + "' --ready-file '" + ready + "' --stay >/dev/null & "
                       "while [ ! -s '" + ready + "' ]; do sleep 0.01; done; echo $!; exit 3";
  auto p = Process::start({{"/bin/sh", "-c", script}, {}, "", {}, Redirect::pipe(), {}});
  ASSERT_TRUE(p) << p.error();
  auto said = read_all(p->pipe(Stdio::out).get());
  ASSERT_TRUE(said);
  pid_t grandchild = std::atoi(said->c_str());
  ASSERT_GT(grandchild, 0) << "the shell said: " << *said;
  EXPECT_TRUE(soon([&] { return !process_running(grandchild); })) << "grandchild " << grandchild << " outlived its group's leader";
  EXPECT_EQ(p->wait().value(), (ExitStatus{3, 0}));
  if (process_running(grandchild)) ::kill(grandchild, SIGKILL);
  EXPECT_EQ(leftover_children(), "");
}

// A start that has passed its check that the program is not ending, and is held there while
// the exit takes the list of children and ends them, must not slip a child past the exit: it
// is refused, and the child it made is ended and reaped.
TEST_F(ProcessTest, StartHeldPastItsEndingCheckWhileTheExitRunsIsRefusedAndItsChildEnded) {
  // The spawner and its exit hook are there before the exit, as in a program that ran a child.
  Process earlier = start_ready({});
  test::Gate held, go;
  std::atomic<bool> once{false};
  process_detail::set_start_seam([&] {
    if (once.exchange(true)) return;
    held.release();
    go.wait();
  });
  Result<Process> late = fail("not run");
  std::thread starter([&] { late = Process::start({with_child({"--stay"}), {}, "", {}, {}, {}}); });
  held.wait();
  run_exit_hooks();
  EXPECT_EQ(earlier.try_wait().value(), (ExitStatus{-1, SIGTERM}));
  go.release();
  starter.join();
  process_detail::set_start_seam({});
  ASSERT_FALSE(late) << "started pid " << late->pid() << " after the exit took the list of children";
  EXPECT_EQ(late.error(), "failed to start " + kChild + ": the program is ending");
  EXPECT_EQ(leftover_children(), "");
}

// Nothing waits for the child: it is reaped all the same as it ends, not left a zombie until
// its owner next looks.
TEST_F(ProcessTest, ChildThatEndsOnItsOwnIsReapedAtOnce) {
  for (int code : {0, 3}) {
    auto p = Process::start({with_child({"--exit", std::to_string(code)}), {}, "", {}, {}, {}});
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(soon([&] { return !is_child(p->pid()); })) << leftover_children();
    auto st = p->try_wait();
    ASSERT_TRUE(st && *st);
    EXPECT_EQ(**st, (ExitStatus{code, 0}));
  }
}

// A command that waits on one child and would go on to the next (a retry, a fall-back) meets
// the end of the program in between: the exit hook ends the first, and the next never starts.
TEST_F(ProcessTest, CommandWaitingAtShutdownStartsNoNextChild) {
  Result<Captured> first = fail("not run");
  Result<Process> next = fail("not run");
  // run_capture holds the child's output, so the child says it ignores SIGTERM through a file.
  const std::string ready = (dir_ / "ready").string();
  std::thread command([&] {
    first = run_capture(with_child({"--ignore-term", "--ready-file", ready, "--stay"}), {}, "", 600s);
    next = Process::start({with_child({"--stay"}), {}, "", {}, {}, {}});
  });
  // Not an ASSERT: the exit hooks below must still end the child, or the join would hang.
  EXPECT_TRUE(soon([&] {
    std::ifstream in(ready);
    std::string said;
    return std::getline(in, said) && said == "ready";
  })) << "the child never said it ignores SIGTERM";
  run_exit_hooks();
  command.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, (ExitStatus{-1, SIGKILL}));
  ASSERT_FALSE(next) << "started pid " << next->pid();
  EXPECT_EQ(next.error(), "failed to start " + kChild + ": the program is ending");
  EXPECT_EQ(leftover_children(), "");
}

TEST_F(ProcessTest, ExitHookEndsEveryRunningChild) {
  Process cooperative = start_ready({});
  Process stubborn = start_ready({"--ignore-term"});
  run_exit_hooks();
  EXPECT_EQ(leftover_children(), "");
  EXPECT_EQ(cooperative.try_wait().value(), (ExitStatus{-1, SIGTERM}));
  EXPECT_EQ(stubborn.try_wait().value(), (ExitStatus{-1, SIGKILL}));

  // Nothing would be left to end a child started now.
  auto late = Process::start({with_child({"--stay"}), {}, "", {}, {}, {}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "failed to start " + kChild + ": the program is ending");
  EXPECT_EQ(leftover_children(), "");
}

TEST_F(ProcessTest, ChildrenOfOthersAreNotReaped) {
  pid_t theirs = ::fork();
  ASSERT_GE(theirs, 0);
  if (theirs == 0) ::_exit(7);

  auto ours = Process::start({with_child({"--exit", "1"}), {}, "", {}, {}, {}});
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->wait().value(), (ExitStatus{1, 0}));
  ASSERT_TRUE(run_capture(with_child({}), {}, "", 600s));
  Process stopped = start_ready({});
  (void)stopped.stop(100ms);
  Process left = start_ready({});
  run_exit_hooks();

  int wstatus = 0;
  ASSERT_EQ(::waitpid(theirs, &wstatus, 0), theirs) << "someone else reaped it";
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 7);
}

}  // namespace
}  // namespace qrv::platform
