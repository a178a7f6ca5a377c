// The media folder on a real file system under a private XDG_DATA_HOME.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "media/media.hpp"

namespace fs = std::filesystem;
using qrv::media::delete_media;
using qrv::media::persist_media;

namespace {

// Replaces existing content but does not create the parent folder. The stream closes on return, so
// a following read or copy sees all of it.
void write(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Directory order is unspecified, hence the sort before lists are compared. Dot files are listed
// too, so a leftover work file would show up under whatever name it has.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test a fresh directory tree and points the process environment at it, so the code
// under test resolves its data folder there and not in the real home.
class MediaFolder : public ::testing::Test {
 protected:
  // SetUp creates the folders for sources and home but neither `data` nor `media`, so tests can
  // check when the code under test makes them.
  fs::path root, data, media, src;

  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp overwrites the X's in place, which needs a writable string; afterwards it holds the
    // real path.
    std::string tmpl = (fs::path(tmp && *tmp ? tmp : "/tmp") / "qrv_media_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    data = root / "data";
    media = data / "com.quorvilanth.app" / "media";
    src = root / "work";
    fs::create_directories(src);
    fs::create_directories(root / "home");
    // The variables are set anew before each test and not restored afterwards, so a test may unset
    // them without affecting the next one.
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root); }
};

TEST_F(MediaFolder, StoresUnderTheCardAndKind) {
  struct Case {
    std::string source, card, kind, stored;
  };
  // The stored name is card, underscore, kind and the source's extension, with characters dropped
  // from card and kind: "a/b c.d" becomes "abcd" and "Audio!" becomes "Audio". Without an
  // extension, as in "clip" or ".hidden", or with one that is not UTF-8, it is "bin"; "ends."
  // keeps its empty one. All the stored names differ, which the count at the end relies on.
  const std::vector<Case> cases = {
      {"clip.wav", "3f2a-77", "audio", "3f2a-77_audio.wav"},
      {"clip.wav", "a/b c.d", "Audio!", "abcd_Audio.wav"},
      {"clip.wav", "", "", "_.wav"},
      {"clip", "c", "image", "c_image.bin"},
      {".hidden", "c", "hidden", "c_hidden.bin"},
      {"movie.tar.gz", "c", "video", "c_video.gz"},
      {"SHOT.PNG", "c", "image", "c_image.PNG"},
      {"ends.", "c", "dot", "c_dot."},
      {"bad.\xFF", "c", "bad", "c_bad.bin"},
      {"\xE6\x97\xA5.wav", "\xE6\x97\xA5-1", "\xE9\x9F\xB3", "-1_.wav"},
  };
  // The first call therefore has to create the whole chain of folders itself.
  ASSERT_FALSE(fs::exists(data));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.card + " " + c.kind);
    write(src / c.source, "content of " + c.source);
    auto stored = persist_media((src / c.source).string(), c.card, c.kind);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(*stored, (media / c.stored).string());
    EXPECT_EQ(read(media / c.stored), "content of " + c.source);
  }
  // Nothing but the stored files: no work copies left behind.
  EXPECT_EQ(names_in(media).size(), cases.size());
}

TEST_F(MediaFolder, CopiesArePrivateWhateverTheSourceAndUmask) {
  // The umask belongs to the whole process, and a failed ASSERT returns early, so a destructor
  // puts the old one back.
  struct UmaskKept {
    mode_t old;
    ~UmaskKept() { ::umask(old); }
  } kept{::umask(022)};
  struct Case {
    const char* source;
    mode_t mode;
  } cases[] = {{"run.sh", 0755}, {"open.wav", 0666}, {"shared.png", 0644}, {"locked.wav", 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    write(src / c.source, "content");
    // chmod is not subject to the umask, so the source gets exactly the listed mode.
    ASSERT_EQ(::chmod((src / c.source).c_str(), c.mode), 0);
    auto stored = persist_media((src / c.source).string(), c.source, "kind");
    ASSERT_TRUE(stored.has_value()) << stored.error();
    struct stat st {};
    ASSERT_EQ(::stat(stored->c_str(), &st), 0);
    // The mask removes the file type but keeps the setuid, setgid and sticky bits, so a stray one
    // would fail the comparison. Under umask 022 an ordinary create would give 0644, not 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // The media folder and the folders made for it are the learner's alone too.
  for (const fs::path& dir : {data, data / "com.quorvilanth.app", media}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

TEST_F(MediaFolder, RefusesWhatIsNoRegularFile) {
  fs::create_directory(src / "folder.wav");
  // Opening a FIFO for reading normally blocks until a writer appears, so a copy that simply
  // opened its source would hang here.
  ASSERT_EQ(::mkfifo((src / "pipe.wav").c_str(), 0600), 0);
  for (const std::string& path :
       {(src / "missing.wav").string(), (src / "folder.wav").string(), (src / "pipe.wav").string(),
        std::string("relative/../clip.wav"), std::string("")}) {
    auto r = persist_media(path, "c", "audio");
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error(), "source file not found: " + path);
  }
  // A refused source must not even cause the media folder to be created.
  EXPECT_FALSE(fs::exists(media));
}

TEST_F(MediaFolder, ReplacesAnEarlierFile) {
  // Longer than the second clip on purpose: overwriting in place without truncating would leave
  // its tail behind.
  write(src / "one.wav", "first clip, rather long");
  write(src / "two.wav", "second");
  ASSERT_TRUE(persist_media((src / "one.wav").string(), "card", "audio"));
  auto again = persist_media((src / "two.wav").string(), "card", "audio");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(names_in(media), std::vector<std::string>{"card_audio.wav"});
  EXPECT_EQ(read(*again), "second");
}

TEST_F(MediaFolder, PersistingAStoredFileOntoItselfKeepsIt) {
  write(src / "shot.png", std::string(300000, 'p'));
  auto stored = persist_media((src / "shot.png").string(), "card", "image");
  ASSERT_TRUE(stored.has_value());
  // Source and target are now one file; truncating the target before reading the source would lose
  // the content.
  auto again = persist_media(*stored, "card", "image");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *stored);
  EXPECT_EQ(read(*stored), std::string(300000, 'p'));
  // Also when the path the card holds is written another way.
  auto third = persist_media((media / "." / "card_image.png").string(), "card", "image");
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ(read(*stored), std::string(300000, 'p'));
  EXPECT_EQ(names_in(media), std::vector<std::string>{"card_image.png"});
}

TEST_F(MediaFolder, AFailedCopyLeavesTheStoredFileWhole) {
  write(src / "old.wav", "the old clip");
  ASSERT_TRUE(persist_media((src / "old.wav").string(), "card", "audio"));
  write(src / "new.wav", std::string(200000, 'n'));

  // A file-size limit makes the copy fail half way, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error code instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowers just the soft limit, so it can be raised again without privileges. The 200000-byte
  // source is over 65536, so the copy fails partway.
  small.rlim_cur = 65536;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = persist_media((src / "new.wav").string(), "card", "audio");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler are back in place before the first assertion, which could leave the test
  // early.
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(read(media / "card_audio.wav"), "the old clip");
  EXPECT_EQ(names_in(media), std::vector<std::string>{"card_audio.wav"});
}

TEST_F(MediaFolder, WithoutADataFolderBothFail) {
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  write(src / "clip.wav", "x");
  auto p = persist_media((src / "clip.wav").string(), "c", "audio");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), "unknown path");
  // Even an empty list fails, so the missing data folder is reported whether or not there is
  // anything to delete.
  auto d = delete_media({});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), "unknown path");
}

TEST_F(MediaFolder, DeleteBeforeAnythingWasStoredMakesNoFolder) {
  EXPECT_TRUE(delete_media({(media / "a.wav").string()}).has_value());
  EXPECT_TRUE(delete_media({}).has_value());
  EXPECT_FALSE(fs::exists(media));
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(MediaFolder, DeletesOnlyRegularFilesInsideTheFolder) {
  fs::create_directories(media / "sub");
  fs::create_directories(media / "empty");
  // A sibling whose path starts with the same characters as the media folder: a plain string
  // prefix test would count it as inside.
  fs::create_directories(media.parent_path() / "media2");
  for (const auto& name : {"a.wav", "b.png", "c.wav", "linked.wav", "kept.wav"})
    write(media / name, name);
  write(media / "sub" / "inner.wav", "inner");
  write(media.parent_path() / "media2" / "d.wav", "d");
  write(src / "outside.wav", "outside");
  // One link lies inside and points out, the next lies outside and points in. What counts is where
  // a path leads: the first stays along with its target, while the second gets linked.wav deleted.
  fs::create_symlink(src / "outside.wav", media / "points_out.wav");
  fs::create_symlink(media / "linked.wav", src / "points_in.wav");

  const std::string m = media.string();
  const std::string app = media.parent_path().string();
  auto r = delete_media({
      // Written other ways, still the files inside.
      app + "/./media/../media/a.wav",
      app + "//media//b.png",
      (src / "points_in.wav").string(),
      // Left alone.
      (media.parent_path() / "media2" / "d.wav").string(),
      (src / "outside.wav").string(),
      (media / "points_out.wav").string(),
      m,
      m + "/",
      (media / "empty").string(),
      (media / "sub").string(),
      (media / "missing.wav").string(),
      "",
      // Relative to the working directory, which is not the folder.
      "c.wav",
  });
  // Paths that are skipped, the missing one included, do not turn the call into an error.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(names_in(media), (std::vector<std::string>{"c.wav", "empty", "kept.wav",
                                                       "points_out.wav", "sub"}));
  EXPECT_TRUE(fs::exists(media / "sub" / "inner.wav"));
  EXPECT_TRUE(fs::exists(media.parent_path() / "media2" / "d.wav"));
  EXPECT_EQ(read(src / "outside.wav"), "outside");
}

TEST_F(MediaFolder, TheEmptyFolderItselfSurvives) {
  fs::create_directories(media);
  // Removing an empty directory would succeed at file system level, so nothing but the code's own
  // check keeps the folder here.
  EXPECT_TRUE(delete_media({media.string(), media.string() + "/."}).has_value());
  EXPECT_TRUE(fs::is_directory(media));
}

}  // namespace
