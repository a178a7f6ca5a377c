// The real GTK dialogs under a private X server, answered by typing into them with xdotool.
#include <fstream>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "plugins/plugins.hpp"

namespace qrv::plugins {
namespace {

using namespace qrv::test;
using json = shell::json;
namespace fs = std::filesystem;

class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_gtk();
    if (!main_window) {
      main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(main_window), "Quorvilanth");
      gtk_window_set_default_size(GTK_WINDOW(main_window), 800, 600);
      gtk_widget_show_all(main_window);
      set_native_window("main", GTK_WINDOW(main_window), nullptr);
    }
    dir = test_folder("picks");
  }
  // Finds the dialog by its title, gives it the keyboard, then presses keys. The keys go in a
  // run of their own so that xdotool sends them through XTEST like a keyboard would; chained
  // after the search it would send them to the window, and the release of a key that closed the
  // dialog would be sent to a window already gone.
  int answer(const std::string& title, const std::vector<std::string>& actions) {
    int found = run_pumping({"xdotool", "search", "--sync", "--onlyvisible", "--name",
                             "^" + title + "$", "windowfocus", "--sync", "sleep", "0.5"});
    if (found != 0) return found;
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), actions.begin(), actions.end());
    return run_pumping(argv);
  }
  // The path goes in through the clipboard into the location field: typed letter by letter it
  // would race the field's completion, which inserts text of its own as folders load. Keys that
  // reach a chooser still setting itself up (on a loaded machine) are lost, so they are sent
  // again until the dialog answers; sending them twice picks the same file.
  void type_path(const std::string& title, const std::string& path,
                 const std::shared_ptr<PendingCall>& pending) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), path.c_str(), -1);
    for (int attempt = 0; attempt < 4; ++attempt) {
      ASSERT_EQ(answer(title, {"key", "ctrl+l", "sleep", "0.5", "key", "ctrl+a", "ctrl+v",
                               "sleep", "1", "key", "Return"}),
                0);
      if (pump_until([&] {
            std::lock_guard lock(pending->mu);
            return pending->replies > 0;
          }, 8s))
        return;
    }
  }
  static inline GtkWidget* main_window = nullptr;
  fs::path dir;
  shell::Plugin dialog = dialog_plugin();
  shell::Plugin files = fs_plugin();
};

TEST_F(Dialogs, PickedFileJoinsTheScopeAndCanBeRead) {
  fs::path sub = dir / "episode 1.srt";
  std::ofstream(sub) << "1\n00:00:01,000 --> 00:00:02,000\nこんにちは\n";
  std::ofstream(dir / "other.srt") << "not picked";

  auto pending = start_call(dialog, "open",
                            json{{"title", "Pick subtitles"},
                                 {"filters", {{{"name", "Subtitles"}, {"extensions", {"srt", "vtt"}}}}},
                                 {"multiple", false}});
  type_path("Pick subtitles", sub.string(), pending);
  auto picked = wait_call(pending);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, json(sub.string()));

  auto text = call(files, "read_text_file", json{{"path", sub.string()}});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, json("1\n00:00:01,000 --> 00:00:02,000\nこんにちは\n"));
  auto other = call(files, "read_text_file", json{{"path", (dir / "other.srt").string()}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "forbidden path: " + (dir / "other.srt").string());
}

TEST_F(Dialogs, MultipleGivesAListAndCancelGivesNull) {
  fs::path clip = dir / "clip.WAV";
  std::ofstream(clip) << "RIFF";
  auto pending = start_call(dialog, "open",
                            json{{"title", "Pick audio"},
                                 {"filters", {{{"name", "Audio"}, {"extensions", {"mp3", "wav"}}}}},
                                 {"multiple", true}});
  type_path("Pick audio", clip.string(), pending);
  auto picked = wait_call(pending);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, json::array({clip.string()}));
  EXPECT_TRUE(fs_scope_allows(clip.string()));

  pending = start_call(dialog, "open", json{{"title", "Pick nothing"}});
  ASSERT_EQ(answer("Pick nothing", {"key", "Escape"}), 0);
  auto cancelled = wait_call(pending);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(*cancelled, json(nullptr));
}

TEST_F(Dialogs, MessageAnswersOkOrCancel) {
  const json question = {{"message", "Delete \"N5 verbs\" and its 3 cards? This cannot be undone."},
                         {"title", "Delete deck"},
                         {"kind", "warning"},
                         {"okLabel", "OK"},
                         {"cancelLabel", "Cancel"}};
  auto pending = start_call(dialog, "message", question);
  ASSERT_EQ(answer("Delete deck", {"key", "Return"}), 0);
  auto r = wait_call(pending);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json("Ok"));

  // Each dialog its own title, so the search cannot find the one just closed.
  json second = question;
  second["title"] = "Delete deck again";
  pending = start_call(dialog, "message", second);
  ASSERT_EQ(answer("Delete deck again", {"key", "Escape"}), 0);
  r = wait_call(pending);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json("Cancel"));

  // A message is shown as text, never read as a format string.
  pending = start_call(dialog, "message", json{{"message", "%s%n%s"}, {"title", "Format"}});
  ASSERT_EQ(answer("Format", {"key", "Return"}), 0);
  r = wait_call(pending);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json("Ok"));
}

}  // namespace
}  // namespace qrv::plugins
