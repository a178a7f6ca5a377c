// Which found files and folders may be used: owners and write bits of the entry, the folder
// that holds it and, for a link, the folder of what it leads to. Fixtures are made under a
// private temp folder; those owned by another user need root to make.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/trusted_path.hpp"

namespace fs = std::filesystem;
using qrv::platform::trusted_candidate;
using qrv::platform::untrusted_reason;

namespace {

// Must differ from root's uid and from the uid that runs the tests. No account needs to exist for
// it, since lchown takes the bare number.
constexpr uid_t kOtherUid = 54321;

class TrustedPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template is a writable string and root_ is
    // taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "qrv_trusted_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // A fresh folder `name` (mode 0700) under the root, holding a file ".env" of mode 0600.
  fs::path folder_with_file(const std::string& name) {
    fs::path dir = root_ / name;
    // The umask shapes the modes that create_directory and ofstream give, so a chmod follows each.
    // Under umask 0002 the file would start as 0664, group-writable, and the cases that expect no
    // reason would fail.
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    std::ofstream(dir / ".env") << "A=1\n";
    ::chmod((dir / ".env").c_str(), 0600);
    return dir;
  }
  // Static, so that the captureless lambdas of the case table can call it. lchown acts on a link
  // itself, not on its target. A failed ASSERT returns from this helper only; the caller goes on.
  static void own(const fs::path& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, 0), 0) << p; }
  static void mode(const fs::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; }

  fs::path root_;
};

TEST_F(TrustedPath, OwnersAndWriteBitsOfTheEntryAndItsFolders) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    // Giving a file to another uid takes root; without it these cases are skipped, not failed.
    bool needs_root;
    // Makes the fixture in a fresh folder `dir` and returns the candidate to judge.
    std::function<fs::path(const fs::path& dir)> make;
    std::string reason;  // with "DIR" for the fresh folder, "" when it may be used
  };
  const std::string foreign = "owned by uid " + std::to_string(kOtherUid) + ", not by this user or root";
  const Case cases[] = {
      {"own file in own folder", false, [](const fs::path& d) { return d / ".env"; }, ""},
      {"root's file", true, [](const fs::path& d) { own(d / ".env", 0); return d / ".env"; }, ""},
      {"another user's file", true,
       [](const fs::path& d) { own(d / ".env", kOtherUid); return d / ".env"; }, foreign},
      {"group-writable file", false, [](const fs::path& d) { mode(d / ".env", 0620); return d / ".env"; },
       "writable by its group"},
      {"file writable by others", false, [](const fs::path& d) { mode(d / ".env", 0602); return d / ".env"; },
       "writable by others"},
      {"folder writable by others", false, [](const fs::path& d) { mode(d, 0707); return d / ".env"; },
       "its folder (DIR) is writable by others"},
      {"sticky shared folder", false, [](const fs::path& d) { mode(d, 01777); return d / ".env"; },
       "its folder (DIR) is writable by others"},
      {"another user's folder", true, [](const fs::path& d) { own(d, kOtherUid); return d / ".env"; },
       "its folder (DIR) is " + foreign},
      {"group-writable folder as the candidate", false,
       [](const fs::path& d) {
         fs::create_directory(d / "hooker");
         // Only the candidate has the group write bit (0770); the folder above it stays 0700, so
         // the reason carries no "its folder" part.
         mode(d / "hooker", 0770);
         return d / "hooker";
       },
       "writable by its group"},
      {"link to another user's file", true,
       [](const fs::path& d) {
         // The link belongs to whoever runs the test, so the reason can only come from the
         // target's owner.
         own(d / ".env", kOtherUid);
         fs::create_symlink(d / ".env", d / "link");
         return d / "link";
       },
       foreign},
      {"link to a file in a folder writable by others", false,
       [](const fs::path& d) {
         fs::create_directory(d / "shared");
         std::ofstream(d / "shared" / "x") << "A=1\n";
         // With the file itself at 0600, only the bits of its folder are left to object to.
         mode(d / "shared" / "x", 0600);
         mode(d / "shared", 01777);
         fs::create_symlink(d / "shared" / "x", d / "link");
         return d / "link";
       },
       "is a link to DIR/shared/x, and its folder (DIR/shared) is writable by others"},
      {"link, in a folder writable by others, to a good file", false,
       [](const fs::path& d) {
         fs::create_directory(d / "shared");
         // 0777 sets both the group's and the others' write bit; the expected text names the
         // others alone.
         mode(d / "shared", 0777);
         fs::create_symlink(d / ".env", d / "shared" / "link");
         return d / "shared" / "link";
       },
       "its folder (DIR/shared) is writable by others"},
      {"link to a good file", false,
       [](const fs::path& d) {
         // A relative target is resolved from the link's own folder, not from the working
         // directory.
         fs::create_symlink(".env", d / "link");
         return d / "link";
       },
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    // Canonical, so that the expected text still matches a resolved link target when the temp
    // folder is itself reached through a link.
    fs::path dir = fs::canonical(folder_with_file("case" + std::to_string(n++)));
    fs::path candidate = c.make(dir);
    std::string want = c.reason;
    // A reason can hold DIR twice, as "DIR/shared/x" and "DIR/shared" do. Each search restarts at
    // the front, so the folder's path must not contain "DIR" itself.
    for (size_t at; (at = want.find("DIR")) != std::string::npos;) want.replace(at, 3, dir.string());
    EXPECT_EQ(untrusted_reason(candidate).value_or(""), want);
  }
}

// What the caller has open is judged, not what the path names by the time it is looked at.
TEST_F(TrustedPath, TheOpenedFilesStatusIsJudged) {
  fs::path dir = folder_with_file("here");
  fs::path loose = root_ / "loose";
  std::ofstream(loose) << "A=1\n";
  mode(loose, 0666);
  int fd = ::open(loose.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  // By its path alone the file passes, so the refusal below can only come from the status passed
  // in.
  EXPECT_EQ(untrusted_reason(dir / ".env"), std::nullopt);
  EXPECT_EQ(untrusted_reason(dir / ".env", &st).value_or(""), "writable by others");
}

TEST_F(TrustedPath, ARelativeCandidateNamesItsFolderAndTheSkipLineSaysWhy) {
  fs::path dir = folder_with_file("work");
  mode(dir / ".env", 0660);
  fs::path old = fs::current_path();
  fs::current_path(dir / "..");
  testing::internal::CaptureStderr();
  bool used = trusted_candidate("work/.env");
  std::string err = testing::internal::GetCapturedStderr();
  // The working directory is restored before the checks and before TearDown removes the folder.
  fs::current_path(old);
  EXPECT_FALSE(used);
  EXPECT_EQ(err, "skipping work/.env: writable by its group\n");

  // The file is made good again, which leaves the folder's 0777 as the only reason.
  mode(dir / ".env", 0600);
  mode(dir, 0777);
  fs::current_path(dir);
  testing::internal::CaptureStderr();
  // A bare name has an empty parent path; the message must show that folder as ".".
  used = trusted_candidate(".env");
  err = testing::internal::GetCapturedStderr();
  fs::current_path(old);
  EXPECT_FALSE(used);
  EXPECT_EQ(err, "skipping .env: its folder (.) is writable by others\n");
}

}  // namespace
