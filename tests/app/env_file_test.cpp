/*
 * Checks how the text of an env file changes the process environment, and which of the candidate
 * files gets loaded. The text tests pass strings to apply_env_text and read the variables back.
 * The candidate tests build a temporary tree, make its "work" folder the current directory and
 * call load_env_file. Environment and current directory belong to the whole process, so the tests
 * keep variable names apart or unset them, and the fixture puts the old directory back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "app/env_file.hpp"

namespace fs = std::filesystem;
using qrv::app::apply_env_text;

namespace {

// Each case uses variables of its own prefix so cases cannot see each other.
struct EnvCase {
  const char* name;
  std::string text;
  std::vector<std::pair<std::string, const char*>> expect;  // nullptr: must stay unset
};

// Gives an unset variable a text of its own, which keeps it distinct from one set to the empty
// string.
std::string get(const std::string& n) {
  const char* v = std::getenv(n.c_str());
  return v ? v : "<unset>";
}

TEST(EnvFile, LineRules) {
  using namespace std::string_literals;
  // Set but empty still counts as existing, so the file must not replace it.
  setenv("QE_PRESET", "", 1);
  setenv("QE_PRESET2", "orig", 1);
  setenv("QE_PRESET3", "orig", 1);
  // Double quotes are stripped from both ends however many there are, and inner ones stay:
  // ""quoted" gives quoted, "in"side" gives in"side. The text with a NUL needs the s suffix, as a
  // plain literal would be cut at that byte.
  const EnvCase cases[] = {
      {"plain", "QE_A=1\n", {{"QE_A", "1"}}},
      {"crlf", "QE_B=x\r\nQE_C=y\r\n", {{"QE_B", "x"}, {"QE_C", "y"}}},
      {"spaces", "  QE_D  =   spaced value  \n", {{"QE_D", "spaced value"}}},
      {"quotes", "QE_E=\"\"quoted\"\nQE_F=\"in\"side\"\n", {{"QE_E", "quoted"}, {"QE_F", "in\"side"}}},
      {"single quotes stay", "QE_G='single'\n", {{"QE_G", "'single'"}}},
      {"empty value", "QE_H=\n", {{"QE_H", ""}}},
      {"hash in value", "QE_I=a # not a comment\n", {{"QE_I", "a # not a comment"}}},
      {"first equals splits", "QE_J=a=b=c\n", {{"QE_J", "a=b=c"}}},
      {"comment and empty name", "#QE_K=1\n=QE_L\n  # QE_M=1\nQE_N\n", {{"QE_K", nullptr}, {"#QE_K", nullptr}, {"QE_N", nullptr}}},
      {"export prefix kept", "export QE_O=1\n", {{"export QE_O", "1"}, {"QE_O", nullptr}}},
      {"first line wins", "QE_P=first\nQE_P=second\n", {{"QE_P", "first"}}},
      {"existing kept", "QE_PRESET=new\nQE_PRESET2=new\n", {{"QE_PRESET", ""}, {"QE_PRESET2", "orig"}}},
      // The variable is kept before the value is looked at, so a NUL in it ends nothing.
      {"existing kept, NUL in the value", "QE_PRESET3=a\0b\nQE_U=after\n"s, {{"QE_PRESET3", "orig"}, {"QE_U", "after"}}},
      {"last line without newline", "QE_Q=1\nQE_R=2", {{"QE_Q", "1"}, {"QE_R", "2"}}},
      {"bom belongs to the name", "\xEF\xBB\xBFQE_S=1\n", {{"\xEF\xBB\xBFQE_S", "1"}, {"QE_S", nullptr}}},
      {"unicode white space trimmed", "\xE3\x80\x80QE_T\xC2\xA0=\xE2\x80\x83v\xE3\x80\x80\n", {{"QE_T", "v"}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(apply_env_text(c.text).has_value()) << c.name;
    for (const auto& [n, v] : c.expect) EXPECT_EQ(get(n), v ? v : "<unset>") << c.name << ": " << n;
  }
}

TEST(EnvFile, UnsettableVariableNamesItButNotItsValue) {
  std::string text = "QE_SECRET=sk-live-123\0abc\n";
  // The NUL is appended separately because a string built from a plain literal stops at the first
  // one, and the failure under test needs it inside the value.
  text = std::string("QE_SECRET=sk-live-123") + '\0' + "abc\n";
  auto r = apply_env_text(text);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("QE_SECRET"), std::string::npos);
  // The message may name the variable but must not carry its value, which could be a secret.
  EXPECT_EQ(r.error().find("sk-live"), std::string::npos) << r.error();
  EXPECT_EQ(get("QE_SECRET"), "<unset>");
}

class EnvFileCandidates : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's tree.
    root_ = fs::temp_directory_path() / ("qrv-env-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "work");
    old_ = fs::current_path();
    fs::current_path(root_ / "work");
  }
  void TearDown() override {
    // Leave the tree before deleting it, so that the process is not left in a removed directory.
    fs::current_path(old_);
    fs::remove_all(root_);
  }
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // loader runs. Binary mode writes the bytes unchanged.
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  fs::path root_, old_;
};

// What stands at ".env" of the working directory, and whether "../.env" is applied instead.
TEST_F(EnvFileCandidates, FirstReadableRegularFileIsAppliedAndLaterOnesAreNotRead) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make_here;  // creates work/.env
    bool parent_applied;
  };
  // Only the first case may stop the search. The FIFO has no writer, so a plain blocking open for
  // reading would hang the test.
  const Case cases[] = {
      {"valid file", [&](const fs::path& p) { write(p, "QE_CAND_HERE=here\n"); }, false},
      {"not UTF-8", [&](const fs::path& p) { write(p, "QE_CAND_HERE=\xff\xfe\n"); }, true},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, true},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"a dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, true},
      {"nothing", [](const fs::path&) {}, true},
  };
  const fs::path here = root_ / "work" / ".env";
  for (const auto& c : cases) {
    // Values left by the previous round would falsify the checks below, so both variables are
    // cleared first.
    SCOPED_TRACE(c.name);
    ::unsetenv("QE_CAND_HERE");
    ::unsetenv("QE_CAND_PARENT");
    // Removes whatever kind of entry the last round made, and accepts that there may be none.
    fs::remove_all(here);
    c.make_here(here);
    // The parent file exists in every round, so an unset QE_CAND_PARENT shows that the search
    // ended at the first file.
    write(root_ / ".env", "QE_CAND_PARENT=parent\n");
    qrv::app::load_env_file();
    EXPECT_EQ(get("QE_CAND_PARENT"), c.parent_applied ? "parent" : "<unset>");
    EXPECT_EQ(get("QE_CAND_HERE"), c.parent_applied ? "<unset>" : "here");
  }
}

// The fixture starts without a .env in "work" or its parent; PATH serves as the sample of an
// untouched environment.
TEST_F(EnvFileCandidates, NoFileChangesNothing) {
  auto before = get("PATH");
  qrv::app::load_env_file();
  EXPECT_EQ(get("PATH"), before);
  EXPECT_EQ(qrv::app::env_file_candidates().size(), 3u);
}

}  // namespace
