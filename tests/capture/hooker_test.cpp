// The text-hooker host through a fake host of ours: what it receives, the streams it reports,
// the stream choice, the work files and the ways an attachment ends.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/eventually.hpp"
#include "support.hpp"

namespace qrv::capture {
namespace {

using namespace test;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using qrv::test::eventually;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string utf16le(const std::u16string& s) {
  std::string out;
  for (char16_t u : s) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Host processes that are children of this test and have not ended (zombies left out).
int running_hosts() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z' && comm.rfind("LunaHostCLI", 0) == 0) ++n;
  }
  return n;
}

// A private working folder (with hooker/ holding the fake host under both names) and a private
// cache folder for the work files. Each test runs in a process of its own.
class Hooker : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qrv-capture-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    fs::create_directories(root / "cache");
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    fs::current_path(root);
    set_title_source([] { return std::optional<std::string>(); });
    rec.clear();
  }
  void TearDown() override {
    detach_hooker();
    set_title_source({});
    fs::current_path("/");
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Installs the fake host; `names` chooses which of the two host names exist.
  fs::path install(const std::string& script, std::vector<std::string> names = {"LunaHostCLI64.exe", "LunaHostCLI32.exe"}) {
    fs::path dir = root / "hooker";
    fs::create_directories(dir);
    for (const auto& n : names) fs::copy_file(QRV_FAKE_HOOKER_HOST, dir / n, fs::copy_options::overwrite_existing);
    if (!script.empty()) std::ofstream(dir / "script.txt") << script;
    return dir;
  }
  fs::path hooker_dir() const { return root / "hooker"; }
  std::vector<std::pair<std::string, pid_t>> started() const {
    std::vector<std::pair<std::string, pid_t>> out;
    std::ifstream in(hooker_dir() / "started.txt");
    std::string name;
    pid_t pid;
    while (in >> name >> pid) out.emplace_back(name, pid);
    return out;
  }
  std::string stdin_bytes() const { return read_file(hooker_dir() / "stdin.bin"); }
  void go(const std::string& flag) { std::ofstream(hooker_dir() / flag) << ""; }
  bool wait_captured(size_t n) {
    return rec.wait_for([&](const auto& ev) {
      size_t k = 0;
      for (const auto& e : ev) k += e.name == "text-captured";
      return k >= n;
    });
  }
  AttachRequest request(std::optional<std::string> hookcode = std::nullopt, bool x86 = false) {
    return AttachRequest{1234, x86, "Game Title", std::move(hookcode)};
  }

  fs::path root;
  Recorder rec;
};

TEST_F(Hooker, TheHostReceivesExactlyTheAttachCommandWithoutAHookCode) {
  const std::optional<std::string> codes[] = {std::nullopt, std::string(), std::string("  \u3000 ")};
  for (const auto& code : codes) {
    install("stay\n");
    std::error_code ec;
    fs::remove(hooker_dir() / "stdin.bin", ec);
    ASSERT_TRUE(attach_hooker(request(code)));
    ASSERT_TRUE(eventually([&] { return stdin_bytes().size() >= 30; }));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(stdin_bytes(), utf16le(u"attach -P1234\r\n"));
    EXPECT_EQ(game_capture_status().hooker, SourceState::connected);
    detach_hooker();
  }
  EXPECT_EQ(game_capture_status().hooker, SourceState::disconnected);
  EXPECT_EQ(started().size(), 3u);
  for (const auto& [name, pid] : started()) {
    EXPECT_EQ(name, "LunaHostCLI64.exe");
    EXPECT_FALSE(alive(pid));
  }
}

TEST_F(Hooker, ATrimmedHookCodeFollowsTheAttachCommandAndPicksItsStream) {
  install(
      "wait_stdin 54\n"
      "line [1:0:0:0:0:Menu:HX] メニューの文字一\n"
      "line [1:0:0:0:0:Menu:HX] メニューの文字二\n"
      "line [1:0:0:0:0:Menu:HX] メニューの文字三\n"
      "line [2:0:0:0:0:Talk:ABC] 会話の台詞\n"
      "stay\n");
  ASSERT_TRUE(attach_hooker(request("  ABC  ")));
  ASSERT_TRUE(wait_captured(2));
  EXPECT_EQ(stdin_bytes(), utf16le(u"attach -P1234\r\nABC -P1234\r\n"));
  // Stream 1 has three Japanese lines and was chosen meanwhile; the saved code's stream wins
  // with its first Japanese line.
  auto p = rec.payloads("text-captured");
  EXPECT_EQ(p.back().dump(), R"({"text":"会話の台詞","source":"hooker","windowTitle":"Game Title"})");
}

TEST_F(Hooker, AHookCodeWithALineBreakIsRefusedBeforeAnythingStarts) {
  install("stay\n");
  auto r = attach_hooker(request("HS0@0\r\ndetach -P1234"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to insert saved hook: the hook code holds the control character U+000D");
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(game_capture_status().hooker, SourceState::disconnected);
}

TEST_F(Hooker, AHookCodeWithATabReachesTheHostAndPicksItsStream) {
  install(
      "wait_stdin 60\n"
      "line [1:0:0:0:0:Talk:HS\t0@1] 会話の台詞\n"
      "stay\n");
  ASSERT_TRUE(attach_hooker(request("HS\t0@1")));
  ASSERT_TRUE(wait_captured(1));  // the saved code's stream is chosen with its first line
  EXPECT_EQ(stdin_bytes(), utf16le(u"attach -P1234\r\nHS\t0@1 -P1234\r\n"));
  EXPECT_EQ(rec.texts(), std::vector<std::string>{"会話の台詞"});
}

TEST_F(Hooker, AHostThatCannotBeStartedGivesTheSystemsReason) {
  fs::path dir = install("stay\n");
  fs::permissions(dir / "LunaHostCLI64.exe", fs::perms::owner_read | fs::perms::owner_write);
  rec.clear();
  auto r = attach_hooker(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "could not start the text hooker: Permission denied (os error 13)");
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(game_capture_status().hooker, SourceState::disconnected);
}

TEST_F(Hooker, ALineBeyondSixteenMebibytesIsDroppedAndTheNextOneHandled) {
  install(
      "long 8388608 [9:0:0:0:0:Huge:HH] 長い\n"
      "line [1:0:0:0:0:Talk:HC] 後の行\n"
      "stay\n");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(attach_hooker(request("HC")));
  bool captured = wait_captured(1);
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(captured);
  EXPECT_NE(log.find("[capture] dropped a text-hooker output line longer than 16 MiB"), std::string::npos) << log;
  EXPECT_EQ(rec.texts(), std::vector<std::string>{"後の行"});
  select_hook_stream("1");
  auto list = rec.payloads("hooker-streams").back();
  ASSERT_EQ(list["streams"].size(), 1u);
  EXPECT_EQ(list["streams"][0]["id"], "1");
}

TEST_F(Hooker, TheStreamListGoesOutAtMostOncePer400Milliseconds) {
  install(
      "line [1:0:0:0:0:Talk:HC] 一行目の台詞\n"
      "line [1:0:0:0:0:Talk:HC] 二行目の台詞\n"
      "line [1:0:0:0:0:Talk:HC] 三行目の台詞\n"
      "line [1:0:0:0:0:Talk:HC] 四行目の台詞\n"
      "line [1:0:0:0:0:Talk:HC] 五行目の台詞\n"
      "stay\n");
  // The clock follows the lines: each line's text is captured before its list is considered,
  // so the first three lines see T0, the fourth T0 + 399 ms and the fifth T0 + 400 ms, however
  // the threads interleave.
  const auto t0 = std::chrono::steady_clock::now();
  set_clock([&] {
    size_t k = rec.payloads("text-captured").size();
    return t0 + milliseconds(k >= 5 ? 400 : k == 4 ? 399 : 0);
  });
  ASSERT_TRUE(attach_hooker(request("HC")));
  ASSERT_TRUE(rec.wait_for([](const auto& ev) {
    size_t lists = 0;
    for (const auto& e : ev) lists += e.name == "hooker-streams";
    return lists >= 2;
  }));
  std::this_thread::sleep_for(milliseconds(200));  // room for a list that should not come
  set_clock({});
  auto lists = rec.payloads("hooker-streams");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0]["streams"][0]["lineCount"], 1);  // the first line's
  EXPECT_EQ(lists[1]["streams"][0]["lineCount"], 5);  // the first 400 ms after it
}

TEST_F(Hooker, HostChoiceByBitnessAndTheDirectoryProbe) {
  install("stay\n", {"LunaHostCLI32.exe"});
  auto r = attach_hooker(request(std::nullopt, true));
  ASSERT_FALSE(r);  // a folder with the 32-bit host alone is never chosen
  EXPECT_EQ(r.error(), "bundled hooker/ directory not found");
  EXPECT_EQ(find_hooker_dir().error(), "bundled hooker/ directory not found");

  install("stay\n");
  EXPECT_EQ(find_hooker_dir().value(), fs::path("hooker"));
  ASSERT_TRUE(attach_hooker(request(std::nullopt, true)));
  ASSERT_TRUE(eventually([&] { return started().size() == 1; }));
  EXPECT_EQ(started()[0].first, "LunaHostCLI32.exe");
}

TEST_F(Hooker, AFailedAttachStillEndsThePreviousHost) {
  install("stay\n");
  ASSERT_TRUE(attach_hooker(request()));
  ASSERT_TRUE(eventually([&] { return started().size() == 1; }));
  pid_t first = started()[0].second;
  uint64_t gen = hooker_generation();
  fs::remove(hooker_dir() / "LunaHostCLI64.exe");
  rec.clear();
  ASSERT_FALSE(attach_hooker(request()));
  EXPECT_FALSE(alive(first));
  EXPECT_EQ(hooker_generation(), gen + 2);
  auto st = rec.payloads("capture-status");
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back()["hooker"], "disconnected");
}

TEST_F(Hooker, OverlappingAttachesLeaveExactlyOneHostAndItIsInTheSlot) {
  install("stay\n");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(attach_hooker(request())); });
  for (auto& t : threads) t.join();
  // Hosts ended early may not have written their record: count the children themselves.
  EXPECT_EQ(running_hosts(), 1);
  EXPECT_EQ(game_capture_status().hooker, SourceState::connected);
  detach_hooker();
  EXPECT_EQ(running_hosts(), 0);
}

TEST_F(Hooker, StreamsChoiceListsAndTheEndOfTheHost) {
  install(
      "line [A:0:0:0:0:TalkA:HA] あいうえお\n"
      "line [B:0:0:0:0:TalkB:HB] first english line\n"
      "line [A:0:0:0:0:TalkA:HA] かきくけこ\n"
      "line [B:0:0:0:0:TalkB:HB] second english line\n"
      "line [B:0:0:0:0:TalkB:HB]  さしすせそ \n"        // B: 3 lines, 1 Japanese: chosen
      "line [A:0:0:0:0:TalkA:HA] たちつてと\n"            // A: 3 Japanese lines: chosen
      "crlf [A:0:0:0:0:TalkA:HA] なにぬねの\n"
      "lone [A:0:0:0:0:TalkA:HA] はひふへほ\n"
      "line [C:0:0:0:0:Blank:HC] \u3000 \n"               // blank text: ignored
      "line  [A:0:0:0:0:TalkA:HA] 先頭に空白\n"          // not a stream line
      "wait_file next\n"
      "line [B:0:0:0:0:TalkB:HB] 選ばれた流れ\n"
      "line [A:0:0:0:0:TalkA:HA] 選ばれていない流れ\n"
      "partial [A:0:0:0:0:TalkA:HA] 終わらない行\n"
      "wait_file end\n"
      "exit 0\n");
  ASSERT_TRUE(attach_hooker(request()));
  ASSERT_TRUE(wait_captured(4));
  auto lists = rec.payloads("hooker-streams");
  ASSERT_FALSE(lists.empty());
  // The first handled line always sends the list.
  EXPECT_EQ(lists[0].dump(),
            R"({"streams":[{"id":"A","name":"TalkA","hookcode":"HA","lastText":"あいうえお","lineCount":1,"cjk":true}],"selected":null,"auto":null})");

  select_hook_stream("B");
  lists = rec.payloads("hooker-streams");
  auto sel = lists.back();
  EXPECT_EQ(sel["selected"], "B");
  EXPECT_TRUE(sel["auto"].is_null());
  ASSERT_EQ(sel["streams"].size(), 2u);  // the blank line made no stream
  EXPECT_EQ(sel["streams"][0]["id"], "A");  // most lines first
  EXPECT_EQ(sel["streams"][0]["lineCount"], 5);
  EXPECT_EQ(sel["streams"][1]["lineCount"], 3);

  go("next");
  ASSERT_TRUE(wait_captured(5));
  go("end");
  // The host exits: its output ends, the unfinished line is dropped, the attachment is over.
  ASSERT_TRUE(rec.wait_for([](const auto& ev) {
    return !ev.empty() && ev.back().name == "capture-status" && ev.back().payload["hooker"] == "disconnected";
  }));
  EXPECT_EQ(rec.texts(), (std::vector<std::string>{"さしすせそ", "たちつてと", "なにぬねの", "\uFFFDはひふへほ", "選ばれた流れ"}));
  for (const auto& p : rec.payloads("text-captured")) EXPECT_EQ(p["windowTitle"], "Game Title");
}

TEST_F(Hooker, SelectingBeforeAnyLineSendsAnEmptyList) {
  install("stay\n");
  ASSERT_TRUE(attach_hooker(request()));
  EXPECT_TRUE(rec.payloads("hooker-streams").empty());
  select_hook_stream("9");
  auto lists = rec.payloads("hooker-streams");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].dump(), R"({"streams":[],"selected":"9","auto":null})");
}

// Pipes this process holds (the runtime's own event descriptors come and go by themselves).
int open_pipes() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += fs::read_symlink(e.path(), ec).string().rfind("pipe:", 0) == 0;
  }
  return n;
}

std::string fd_list() {
  std::string out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out += e.path().filename().string() + "->" + fs::read_symlink(e.path(), ec).string() + " ";
  }
  return out;
}

TEST_F(Hooker, AStopEndsTheReaderEvenWhenTheHostsOutputStaysOpen) {
  install("hold\nstay\n");
  int baseline = open_pipes();
  std::string before = fd_list();
  ASSERT_TRUE(attach_hooker(request()));
  ASSERT_TRUE(eventually([&] { return fs::exists(hooker_dir() / "holder.txt"); }));
  pid_t holder = std::stoi(read_file(hooker_dir() / "holder.txt"));
  detach_hooker();
  // The holder keeps the pipe open, so only the stop itself can end the reader and free it.
  bool freed = eventually([&] { return open_pipes() == baseline; });
  ::kill(holder, SIGKILL);
  EXPECT_TRUE(freed) << fd_list() << " now; before: " << before;
}

TEST_F(Hooker, DetachWithNothingAttachedReportsDisconnected) {
  detach_hooker();
  auto st = rec.payloads("capture-status");
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0]["hooker"], "disconnected");
}

TEST_F(Hooker, TheLogLivesInAPrivateFolderAndPlantedSymlinksAreRefused) {
  install("stay\n");
  ASSERT_TRUE(attach_hooker(request()));
  fs::path work = root / "cache" / "quorvilanth";
  struct stat st;
  ASSERT_EQ(::lstat(work.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(eventually([&] { return read_file(work / "quorvilanth_hooker.log").find("started") != std::string::npos; }));
  EXPECT_EQ(read_file(work / "quorvilanth_hooker.log"), "fake host LunaHostCLI64.exe started\n");
  detach_hooker();

  // A symlink planted where the log goes: refused, and its target left alone.
  fs::path victim = root / "victim.txt";
  std::ofstream(victim) << "keep me";
  fs::remove(work / "quorvilanth_hooker.log");
  fs::create_symlink(victim, work / "quorvilanth_hooker.log");
  auto r = attach_hooker(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(victim), "keep me");

  // A symlink planted as the folder itself: refused.
  fs::remove_all(work);
  fs::create_directories(root / "elsewhere");
  fs::create_symlink(root / "elsewhere", work);
  r = attach_hooker(request());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is not a directory of ours"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(root / "elsewhere" / "quorvilanth_hooker.log"));

  // Our own folder left open to other users: closed again before the log is made in it.
  fs::remove(work);
  fs::create_directories(work);
  fs::permissions(work, fs::perms::owner_all | fs::perms::others_all);
  ASSERT_TRUE(attach_hooker(request()));
  ASSERT_EQ(::lstat(work.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  detach_hooker();
}

}  // namespace
}  // namespace qrv::capture
