// The program's private folders and files on a real file system under a temp root, with the
// umask a desktop session gives (022): what is narrowed, what is made, and what is left alone
// (links, another user's entries, other kinds of file).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/private_files.hpp"

namespace fs = std::filesystem;
using qrv::platform::EntryKind;
using qrv::platform::Found;

namespace {

// No account of the test machine has it.
constexpr uid_t kOtherUid = 54329;

// Turns the result into words so that a failed comparison prints a name, not a number. Callers
// wrap one side in std::string, since EXPECT_EQ on two const char* would compare the pointers, not
// the text. The "?" is reached only by a value outside the listed enumerators.
const char* found_name(Found f) {
  switch (f) {
    case Found::Ours: return "ours";
    case Found::Missing: return "missing";
    case Found::Link: return "link";
    case Found::OtherKind: return "other kind";
    case Found::OtherUser: return "other user";
  }
  return "?";
}

// Each test gets an empty folder of its own under the temp directory. The umask and the two XDG
// variables belong to the whole process, so they are saved before a test and put back after it,
// whatever the test set them to.
class PrivateFiles : public ::testing::Test {
 protected:
  fs::path root;
  mode_t saved_umask = 0;
  // An empty optional means the variable was not set at all, which differs from set to an empty
  // string: TearDown unsets the first and writes the second back.
  std::optional<std::string> saved_config, saved_data;

  void SetUp() override {
    saved_umask = ::umask(022);
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_config = v;
    if (const char* v = std::getenv("XDG_DATA_HOME")) saved_data = v;
    std::string tmpl = (fs::temp_directory_path() / "qrv_private_XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and tmpl
    // holds the real path only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    ::umask(saved_umask);
    auto restore = [](const char* var, const std::optional<std::string>& v) {
      if (v) ::setenv(var, v->c_str(), 1); else ::unsetenv(var);
    };
    restore("XDG_CONFIG_HOME", saved_config);
    restore("XDG_DATA_HOME", saved_data);
    fs::remove_all(root);
  }
  // lstat describes a link itself, not its target. The mask drops the file type but keeps setuid,
  // setgid and sticky. A path that can't be examined gives 010000, one bit above 07777, so it
  // can't be mistaken for a real mode.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 010000;
  }
  // The chmod is needed because creation is subject to the umask: 0777 under 022 would come out as
  // 0755. Only the last folder gets the given mode; parents made on the way keep what the umask
  // left them.
  static void folder(const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  // The stream is a temporary, closed before the chmod. The text is five bytes long, which the
  // file size check on old.db relies on.
  static void file(const fs::path& p, mode_t mode) {
    std::ofstream(p) << "cards";
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
};

TEST_F(PrivateFiles, NarrowsOnlyRealEntriesOfTheKindAsked) {
  struct Case {
    const char* name;
    EntryKind kind;
    // "dir", "file", "fifo", "none", "link-dir" or "link-file" (a symlink to a 0755 folder or a
    // 0644 file outside)
    const char* entry;
    // Used only for entries the test makes as a folder, file or FIFO; rows with "none" or a link
    // leave it 0.
    mode_t mode;
    Found found;
    // For a file the expected mode keeps only the owner's read and write bits it already had: 0755
    // gives 0600, but 0400 stays 0400. For a folder the setgid bit must go too: 02750 gives 0700.
    // 010000 means there is still no entry.
    unsigned after;  // the entry's mode afterwards (the link target's for a link)
  } cases[] = {
      {"open folder", EntryKind::Folder, "dir", 0755, Found::Ours, 0700},
      {"folder anyone may write", EntryKind::Folder, "dir", 0777, Found::Ours, 0700},
      {"setgid folder", EntryKind::Folder, "dir", 02750, Found::Ours, 0700},
      {"private folder", EntryKind::Folder, "dir", 0700, Found::Ours, 0700},
      {"readable file", EntryKind::File, "file", 0644, Found::Ours, 0600},
      {"runnable file", EntryKind::File, "file", 0755, Found::Ours, 0600},
      {"file anyone may write", EntryKind::File, "file", 0666, Found::Ours, 0600},
      {"read-only file stays read-only", EntryKind::File, "file", 0400, Found::Ours, 0400},
      {"missing folder is not made", EntryKind::Folder, "none", 0, Found::Missing, 010000},
      {"missing file is not made", EntryKind::File, "none", 0, Found::Missing, 010000},
      {"linked folder is not followed", EntryKind::Folder, "link-dir", 0, Found::Link, 0755},
      {"linked file is not followed", EntryKind::File, "link-file", 0, Found::Link, 0644},
      {"file where a folder belongs", EntryKind::Folder, "file", 0644, Found::OtherKind, 0644},
      {"folder where a file belongs", EntryKind::File, "dir", 0755, Found::OtherKind, 0755},
      {"FIFO where a file belongs", EntryKind::File, "fifo", 0644, Found::OtherKind, 0644},
  };
  folder(root / "outside-dir", 0755);
  file(root / "outside-file", 0644);
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new number for each row, so no row meets an entry left by an earlier one.
    fs::path p = root / ("entry" + std::to_string(i++));
    std::string entry = c.entry;
    if (entry == "dir") folder(p, c.mode);
    if (entry == "file") file(p, c.mode);
    if (entry == "fifo") {
      ASSERT_EQ(::mkfifo(p.c_str(), c.mode), 0);
      ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    }
    if (entry == "link-dir") fs::create_directory_symlink(root / "outside-dir", p);
    if (entry == "link-file") fs::create_symlink(root / "outside-file", p);

    auto r = qrv::platform::make_private(p, c.kind);
    // A missing entry, a link or the wrong kind is an answer, not an error, so every row must
    // yield a value.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(found_name(*r), std::string(found_name(c.found)));
    if (entry == "link-dir") EXPECT_EQ(mode_of(root / "outside-dir"), c.after);
    else if (entry == "link-file") EXPECT_EQ(mode_of(root / "outside-file"), c.after);
    else EXPECT_EQ(mode_of(p), c.after);
  }
}

TEST_F(PrivateFiles, AnotherUsersEntriesAreLeftAsTheyAre) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving an entry to another user needs root";
  folder(root / "theirs", 0755);
  file(root / "theirs.db", 0644);
  ASSERT_EQ(::chown((root / "theirs").c_str(), kOtherUid, kOtherUid), 0);
  ASSERT_EQ(::chown((root / "theirs.db").c_str(), kOtherUid, kOtherUid), 0);

  auto dir = qrv::platform::make_private_dir(root / "theirs");
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(found_name(*dir), std::string("other user"));
  // The test runs as root here, so a chmod would have succeeded: an unchanged mode shows that the
  // entry was left alone, not that the system refused.
  EXPECT_EQ(mode_of(root / "theirs"), 0755u);
  auto db = qrv::platform::make_private(root / "theirs.db", EntryKind::File);
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(found_name(*db), std::string("other user"));
  EXPECT_EQ(mode_of(root / "theirs.db"), 0644u);
}

TEST_F(PrivateFiles, MadeFoldersArePrivateAndAnExistingParentKeepsItsMode) {
  folder(root / "home", 0755);
  auto r = qrv::platform::make_private_dir(root / "home" / "a" / "b" / "app");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(found_name(*r), std::string("ours"));
  // Every level that had to be made is checked, not just the last.
  for (const char* made : {"home/a", "home/a/b", "home/a/b/app"}) EXPECT_EQ(mode_of(root / made), 0700u) << made;
  EXPECT_EQ(mode_of(root / "home"), 0755u);

  // A file where the folder should be: made fails with the system's reason.
  file(root / "blocker", 0644);
  auto blocked = qrv::platform::make_private_dir(root / "blocker" / "app");
  ASSERT_FALSE(blocked);
  // Error 20 is ENOTDIR on Linux: a regular file stands where the path needs a folder.
  EXPECT_NE(blocked.error().find("(os error 20)"), std::string::npos) << blocked.error();
}

TEST_F(PrivateFiles, CreatedFileIsPrivateAndAnExistingOneIsNotTouched) {
  ::umask(0);
  // With a umask of 0 nothing is masked off, so the 0600 has to come from the call itself.
  ASSERT_TRUE(qrv::platform::create_private_file(root / "new.db"));
  EXPECT_EQ(mode_of(root / "new.db"), 0600u);
  EXPECT_EQ(fs::file_size(root / "new.db"), 0u);

  file(root / "old.db", 0644);
  // An existing file counts as success, and its five bytes and its mode must both survive.
  ASSERT_TRUE(qrv::platform::create_private_file(root / "old.db"));
  EXPECT_EQ(mode_of(root / "old.db"), 0644u);
  EXPECT_EQ(fs::file_size(root / "old.db"), 5u);

  // A dangling link is not followed to make its target.
  fs::create_symlink(root / "target.db", root / "link.db");
  ASSERT_TRUE(qrv::platform::create_private_file(root / "link.db"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "target.db")));
}

TEST_F(PrivateFiles, AtStartTheProfileAnEarlierRunLeftOpenIsNarrowed) {
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  const fs::path config = root / "config" / "com.quorvilanth.app";
  const fs::path data = root / "data" / "com.quorvilanth.app";
  folder(config, 0755);
  folder(data / "media", 0755);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root / "config").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root / "data").c_str(), 0755), 0);
  const fs::path db = config / "quorvilanth.db";
  for (const char* ending : {"", "-wal", "-shm"}) file(db.string() + ending, 0644);
  // Something in the folder that is not named is not the start's to change.
  file(config / "notes.txt", 0644);

  // The data folder is in none of these paths; the XDG variables set above place it under the
  // test's root, so they must be set before this call. The -journal path is named though no such
  // file exists, to check that narrowing doesn't create it.
  qrv::platform::narrow_profile({db, db.string() + "-wal", db.string() + "-shm", db.string() + "-journal"});

  for (const fs::path& dir : {config, data, data / "media"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  for (const char* ending : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(db.string() + ending), 0600u) << ending;
  EXPECT_FALSE(fs::exists(db.string() + "-journal"));
  EXPECT_EQ(mode_of(config / "notes.txt"), 0644u);
  // The XDG base folders are the learner's, not ours.
  EXPECT_EQ(mode_of(root / "config"), 0755u);
  EXPECT_EQ(mode_of(root / "data"), 0755u);
}

}  // namespace
