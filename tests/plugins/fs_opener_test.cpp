// Reading picked files inside the run-time scope, and the opener's URL scope.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "plugins/plugins.hpp"

namespace qrv::plugins {
namespace {

using namespace qrv::test;
using json = shell::json;
namespace fs = std::filesystem;

// Binary mode puts the bytes on disk exactly as given. The stream is a temporary that closes at
// the end of the statement, so the file is complete before the next statement asks a plugin to
// read it.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Each test works in an emptied folder of its own. Nothing here takes back what fs_scope_allow has
// granted, so tests grant paths under that folder only.
class FsScope : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test_folder("files");
    // The subfolder has to exist for "sub/.." to resolve on disk; otherwise the roundabout paths
    // could fail for want of a folder and say nothing about the scope.
    fs::create_directories(dir / "sub");
  }
  fs::path dir;
  shell::Plugin plugin = fs_plugin();
};

TEST_F(FsScope, ReadsOnlyWhatTheScopeHolds) {
  write_file(dir / "picked.srt", "1\n00:00:01,000 --> 00:00:02,000\n猫\n");
  write_file(dir / "never.srt", "secret");
  // The grant is for the one file, not its folder, which makes never.srt beside it the control.
  fs_scope_allow((dir / "picked.srt").string());

  auto r = call(plugin, "read_text_file", json{{"path", (dir / "picked.srt").string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json("1\n00:00:01,000 --> 00:00:02,000\n猫\n"));
  // The same file by a roundabout path is still the picked file.
  r = call(plugin, "read_text_file", json{{"path", (dir / "sub" / ".." / "picked.srt").string()}});
  EXPECT_TRUE(r) << r.error();

  // These paths try to get past a careless check: a plain sibling, a path that merely begins with
  // the granted one, a detour through a real folder, a bare relative name and an absolute path
  // elsewhere.
  const std::vector<std::string> refused = {
      (dir / "never.srt").string(),
      (dir / "picked.srt" / ".." / "never.srt").string(),
      (dir / "sub" / ".." / "never.srt").string(),
      "picked.srt",
      "/etc/passwd",
  };
  for (const auto& path : refused) {
    // Even "exists" is refused outside the scope, so the answer does not tell whether the file is
    // there. The error repeats the path as the caller wrote it, with its ".." parts left in.
    for (const char* cmd : {"read_text_file", "read_file", "exists"}) {
      auto r2 = call(plugin, cmd, json{{"path", path}});
      ASSERT_FALSE(r2) << cmd << " " << path;
      EXPECT_EQ(r2.error(), "forbidden path: " + path);
    }
  }
  // Without a path there is nothing to check against the scope, so the error is about the
  // arguments and names the key.
  auto missing = call(plugin, "read_text_file", json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `path` for command `read_text_file`: command read_text_file missing "
            "required key path");
}

TEST_F(FsScope, TextIsDecodedLikeTheWebDecoder) {
  struct Case {
    std::string bytes, text;
  };
  // The literal is split after \xFF because "b" is a hex digit and would join the escape. That
  // case turns three bytes into five, as U+FFFD takes three in UTF-8. The NUL case needs its
  // explicit length, or the string would end after "x".
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBFWEBVTT\n", "WEBVTT\n"},          // byte-order mark dropped
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},            // invalid byte replaced
      {"", ""},
      {std::string("x\0y", 3), std::string("x\0y", 3)},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path p = dir / ("case" + std::to_string(i++) + ".txt");
    write_file(p, c.bytes);
    fs_scope_allow(p.string());
    auto r = call(plugin, "read_text_file", json{{"path", p.string()}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->get<std::string>(), c.text) << p;
  }
  fs::path bin = dir / "bytes.bin";
  // The length is given because the first byte is NUL. Values above 127 show that bytes come back
  // unsigned: 0x80 must be 128 and 0xFF must be 255, not -128 and -1.
  write_file(bin, std::string("\x00\x7F\x80\xFF", 4));
  fs_scope_allow(bin.string());
  auto bytes = call(plugin, "read_file", json{{"path", bin.string()}});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, json::parse("[0,127,128,255]"));
  EXPECT_EQ(call(plugin, "exists", json{{"path", bin.string()}}).value(), json(true));
}

// All three paths are granted first, so each failure comes from the file itself and not from the
// scope.
TEST_F(FsScope, OnlyRegularFilesAreRead) {
  // A FIFO in the scope must not hang the read (nobody writes to it).
  fs::path fifo = dir / "pipe.srt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs_scope_allow(fifo.string());
  auto r = call(plugin, "read_text_file", json{{"path", fifo.string()}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not a regular file"), std::string::npos) << r.error();

  fs_scope_allow(dir.string());
  r = call(plugin, "read_text_file", json{{"path", dir.string()}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("not a regular file"), std::string::npos) << r.error();

  // The file is never created. A granted path that is missing gets the system's own reason, not
  // "forbidden path".
  fs::path gone = dir / "gone.srt";
  fs_scope_allow(gone.string());
  r = call(plugin, "read_text_file", json{{"path", gone.string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to open file at path: " + gone.string() +
                           " with error: No such file or directory (os error 2)");
}

TEST(OpenerScope, TheFourPatternsOnly) {
  const auto* scope = shell::authority().area_scope("opener");
  ASSERT_NE(scope, nullptr);
  // The near misses matter most: "httpx:" would pass a bare "http" prefix test, and the leading
  // space shows that the URL is not trimmed before matching.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.invalid/page?q=1", true},
      {"http://example.invalid", true},
      {"mailto:someone@example.invalid", true},
      {"tel:+81-3-0000-0000", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.invalid/", false},
      {"httpx://example.invalid/", false},
      {"localvideo://localhost/%2Fetc%2Fpasswd", false},
      {" https://example.invalid", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases)
    EXPECT_EQ(opener_scope_allows(url, scope->allow, scope->deny), allowed) << url;
  // A deny pattern wins over an allow pattern.
  std::vector<nlohmann::json> deny = {nlohmann::json{{"url", "https://blocked.invalid/*"}}};
  EXPECT_FALSE(opener_scope_allows("https://blocked.invalid/x", scope->allow, deny));
  // A second host under the same deny list shows that the list refuses only what it matches.
  EXPECT_TRUE(opener_scope_allows("https://open.invalid/x", scope->allow, deny));
}

// The desktop's handler for https is a script of ours (set in the private XDG folders), so the
// test sees exactly what would be launched and nothing leaves the machine.
TEST(Opener, HandsAllowedUrlsToTheDefaultHandler) {
  fs::path out = temp_root() / "opened.txt";
  fs::path script = temp_root() / "fake-browser.sh";
  // printf adds no newline, so the file holds the URL and nothing else, and the quotes around $1
  // keep the argument whole. The shell creates the output file empty before printf fills it, which
  // is why the wait below also looks at the size.
  write_file(script, "#!/bin/sh\nprintf '%s' \"$1\" > " + out.string() + "\n");
  ::chmod(script.c_str(), 0755);
  fs::path apps = temp_root() / "data" / "applications";
  fs::create_directories(apps);
  write_file(apps / "qrv-fake-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/https;\n");
  write_file(temp_root() / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=qrv-fake-browser.desktop\n");

  // The page's two ways to open a link share one scope and one asynchronous launch.
  struct Way {
    shell::Plugin plugin;
    const char* command;
    const char* key;
    std::string refusal;
  };
  // Both rows run through the same checks; they differ in command name, argument key and the text
  // before the refused URL.
  const std::vector<Way> ways = {
      {opener_plugin(), "open_url", "url", "Not allowed to open url "},
      {shell_open_plugin(), "open", "path", "Not allowed to open "},
  };
  int n = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.command);
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm"}) {
      auto refused = call(way.plugin, way.command, json{{way.key, bad}});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), way.refusal + bad);
    }
    // A number in place of the string is reported as a bad argument, not as a URL that is not
    // allowed.
    auto wrong = call(way.plugin, way.command, json{{way.key, 5}});
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find(std::string("invalid args `") + way.key + "`"), std::string::npos)
        << wrong.error();

    // Without this the second round would find the first round's file and stop waiting at once.
    // The counter also makes the URLs differ, id=1 and then id=2, so an old result cannot pass for
    // a new one.
    fs::remove(out);
    const std::string url = "https://127.0.0.1:9/card?id=" + std::to_string(++n) + "&x=2";
    auto r = call(way.plugin, way.command, json{{way.key, url}});
    ASSERT_TRUE(r) << r.error();
    // A successful reply does not mean the script has already written its file, so the loop is
    // turned until there is content.
    ASSERT_TRUE(pump_until([&] { return fs::exists(out) && fs::file_size(out) > 0; }, 20s));
    std::ifstream in(out);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, url);
  }
}

}  // namespace
}  // namespace qrv::plugins
