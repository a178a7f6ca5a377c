// The private work directory under a temp XDG_RUNTIME_DIR and a temp TMPDIR.
#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/work_dir.hpp"

namespace fs = std::filesystem;

class WorkDir : public ::testing::Test {
 protected:
  fs::path root;
  std::string saved_tmpdir;
  void SetUp() override {
    if (const char* t = std::getenv("TMPDIR")) saved_tmpdir = t;
    std::string tmpl = (fs::temp_directory_path() / "qrv_workdir_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    fs::create_directories(root / "tmp");
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    if (saved_tmpdir.empty()) ::unsetenv("TMPDIR"); else ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    fs::remove_all(root);
  }
  fs::path under_tmp() const { return root / "tmp" / ("quorvilanth-" + std::to_string(::geteuid())); }
};

TEST_F(WorkDir, CreatedPrivateAndReused) {
  auto d = qrv::platform::work_dir();
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, under_tmp());
  struct stat st {};
  ASSERT_EQ(::lstat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A directory left too open is narrowed.
  ::chmod(d->c_str(), 0777);
  ASSERT_TRUE(qrv::platform::work_dir());
  ASSERT_EQ(::lstat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*qrv::platform::work_file("quorvilanth_loopback.wav"), under_tmp() / "quorvilanth_loopback.wav");
}

TEST_F(WorkDir, PlantedSymlinkOrFileIsRefused) {
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", under_tmp());
  EXPECT_FALSE(qrv::platform::work_dir());
  EXPECT_FALSE(qrv::platform::work_file("quorvilanth_audio.m4a"));
  fs::remove(under_tmp());
  { std::FILE* f = std::fopen(under_tmp().c_str(), "w"); std::fclose(f); }
  EXPECT_FALSE(qrv::platform::work_dir());
}

TEST_F(WorkDir, RuntimeDirPreferredWhenSet) {
  fs::create_directories(root / "run");
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  auto d = qrv::platform::work_dir();
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, root / "run" / "quorvilanth");
}
