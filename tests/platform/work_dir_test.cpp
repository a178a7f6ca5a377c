// The private work directory: where it is made for each set of XDG_CACHE_HOME, HOME and
// TMPDIR, and what it refuses, under a temp root.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/work_dir.hpp"

namespace fs = std::filesystem;

class WorkDir : public ::testing::Test {
 protected:
  fs::path root;
  std::optional<std::string> saved[4];
  static constexpr const char* kVars[4] = {"TMPDIR", "HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
  void SetUp() override {
    for (int i = 0; i < 4; ++i)
      if (const char* v = std::getenv(kVars[i])) saved[i] = v;
    std::string tmpl = (fs::temp_directory_path() / "qrv_workdir_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "run");
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::unsetenv("HOME");
    ::unsetenv("XDG_CACHE_HOME");
    // A runtime folder that would be taken if anything still looked at it.
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  }
  void TearDown() override {
    for (int i = 0; i < 4; ++i)
      if (saved[i]) ::setenv(kVars[i], saved[i]->c_str(), 1); else ::unsetenv(kVars[i]);
    fs::remove_all(root);
  }
  fs::path under_tmp() const { return root / "tmp" / ("quorvilanth-" + std::to_string(::geteuid())); }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
  }
};

TEST_F(WorkDir, OnDiskNeverInTheRuntimeFolder) {
  struct Case {
    const char* home;   // below root, or null for none
    const char* cache;  // XDG_CACHE_HOME: below root when it starts with "r:", as given otherwise
    fs::path expected;  // below root, empty for the temp fallback
    const char* made_private;  // a parent that did not exist and is made 0700, or null
  } cases[] = {
      {"h1", "r:c1/deep", "c1/deep/quorvilanth", "c1/deep"},
      {"h2", nullptr, "h2/.cache/quorvilanth", "h2/.cache"},
      // The XDG rule: a relative XDG_CACHE_HOME does not count.
      {"h3", "relative/cache", "h3/.cache/quorvilanth", "h3/.cache"},
      {nullptr, nullptr, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    if (c.home) {
      fs::create_directories(root / c.home);
      ::setenv("HOME", (root / c.home).c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    if (!c.cache) ::unsetenv("XDG_CACHE_HOME");
    else if (std::string(c.cache).rfind("r:", 0) == 0) ::setenv("XDG_CACHE_HOME", (root / (c.cache + 2)).c_str(), 1);
    else ::setenv("XDG_CACHE_HOME", c.cache, 1);
    fs::path want = c.expected.empty() ? under_tmp() : root / c.expected;
    auto d = qrv::platform::work_dir();
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, want);
    EXPECT_EQ(mode_of(*d), 0700u);
    if (c.made_private) {
      EXPECT_EQ(mode_of(root / c.made_private), 0700u);
    }
    EXPECT_EQ(*qrv::platform::work_file("quorvilanth_screen.mp4"), want / "quorvilanth_screen.mp4");
  }
  EXPECT_TRUE(fs::is_empty(root / "run"));
}

TEST_F(WorkDir, AFolderLeftOpenIsNarrowedAndAnExistingParentKeepsItsMode) {
  fs::create_directories(root / "c");
  fs::permissions(root / "c", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  ::setenv("XDG_CACHE_HOME", (root / "c").c_str(), 1);
  auto d = qrv::platform::work_dir();
  ASSERT_TRUE(d) << d.error();
  ::chmod(d->c_str(), 0777);
  ASSERT_TRUE(qrv::platform::work_dir());
  EXPECT_EQ(mode_of(*d), 0700u);
  EXPECT_EQ(mode_of(root / "c"), 0755u);
}

TEST_F(WorkDir, PlantedSymlinkOrFileIsRefused) {
  ::setenv("XDG_CACHE_HOME", (root / "c").c_str(), 1);
  fs::create_directories(root / "c");
  fs::create_directories(root / "elsewhere");
  fs::path dir = root / "c" / "quorvilanth";
  fs::create_directory_symlink(root / "elsewhere", dir);
  EXPECT_FALSE(qrv::platform::work_dir());
  EXPECT_FALSE(qrv::platform::work_file("quorvilanth_audio.m4a"));
  fs::remove(dir);
  { std::FILE* f = std::fopen(dir.c_str(), "w"); std::fclose(f); }
  EXPECT_FALSE(qrv::platform::work_dir());
}
