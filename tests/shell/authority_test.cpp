/*
 * Pins down which commands the pages may call, from both sides of the authority that
 * build_command_authority returns. One test reads its tables directly, so a grant added or lost
 * shows up as a changed count; the next asks refuse for a verdict on a command, a window label and
 * an origin. The last tries the window label globs alone, on patterns built by hand.
 */
#include <gtest/gtest.h>

#include "config/app_config.hpp"

using qrv::config::build_command_authority;

namespace {

TEST(CommandAuthority, GrantTableCountsPerArea) {
  auto auth = build_command_authority();
  std::map<std::string, int> per_area;
  for (const auto& [id, grants] : auth.granted_commands) {
    // Fatal, because the substr below assumes the prefix and would throw on an id shorter than its
    // seven characters.
    ASSERT_EQ(id.rfind("plugin:", 0), 0u) << id;
    // The area lies between the prefix and the bar: in "plugin:sql|load" the bar is at 10, so 10 -
    // 7 = 3 characters from index 7 give "sql".
    per_area[id.substr(7, id.find('|') - 7)]++;
  }
  // Compared as whole maps, so an area missing here fails the test as much as a wrong count.
  std::map<std::string, int> want = {{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8},
                                     {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 30},
                                     {"clipboard-manager", 2}, {"dialog", 3}, {"fs", 12},
                                     {"global-shortcut", 4}, {"notification", 16}, {"opener", 2},
                                     {"shell", 2}, {"sql", 4}, {"secret", 2}};
  EXPECT_EQ(per_area, want);
  // 139 shell and plugin commands, and the two of our own secret area.
  EXPECT_EQ(auth.granted_commands.size(), 141u);
  EXPECT_TRUE(auth.refused_commands.empty());
  EXPECT_TRUE(auth.numbered_scopes.empty());
  EXPECT_FALSE(auth.own_commands_guarded);
  ASSERT_NE(auth.area_scope("opener"), nullptr);
  EXPECT_EQ(auth.area_scope("opener")->allow.size(), 4u);
  EXPECT_EQ(auth.area_scope("opener")->allow[3].dump(), R"({"url":"https://*"})");
  // The area has a scope entry, but one that allows nothing by itself: a null pointer and an empty
  // list are different results.
  ASSERT_NE(auth.area_scope("fs"), nullptr);
  EXPECT_TRUE(auth.area_scope("fs")->allow.empty());
}

TEST(CommandAuthority, Decisions) {
  auto auth = build_command_authority();
  struct Case {
    const char* command;
    const char* window;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:sql|load", "main", true},           {"plugin:sql|close", "overlay", true},
      {"plugin:sql|execute", "overlay", true},     {"plugin:window|is_visible", "main", true},
      {"plugin:window|start_resize_dragging", "overlay", true},
      {"plugin:window|set_position", "main", false}, {"plugin:window|show", "overlay", false},
      {"plugin:window|hide", "main", false},       {"plugin:window|set_focus", "main", false},
      {"plugin:global-shortcut|register_all", "main", false},
      {"plugin:global-shortcut|is_registered", "main", true},
      {"plugin:dialog|confirm", "main", false},    {"plugin:dialog|message", "main", true},
      {"plugin:opener|open_path", "main", false},  {"plugin:opener|open_url", "main", true},
      {"plugin:shell|spawn", "main", false},       {"plugin:shell|execute", "main", true},
      {"plugin:fs|write_text_file", "main", false}, {"plugin:fs|read_text_file", "main", true},
      {"plugin:clipboard-manager|read_image", "main", false},
      {"plugin:sql|load", "other", false},         {"plugin:sql|load", "main2", false},
      {"plugin:event|listen", "", false},
      {"plugin:secret|protect", "main", true},     {"plugin:secret|unprotect", "overlay", true},
  };
  for (const auto& c : cases) {
    // An empty result means the command is allowed; a value is the refusal.
    auto refusal = auth.refuse(c.command, c.window, true);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.command << " from " << c.window;
  }
  // Grants are for the local origin only.
  EXPECT_TRUE(auth.refuse("plugin:sql|load", "main", false).has_value());
}

TEST(WindowPattern, Globs) {
  // The star takes "i" in "main" and "XX" in "maXXn". A pattern must cover the whole label, so the
  // trailing "s" of "mains" fails, and letter case counts.
  qrv::config::WindowPattern p{"ma*n"}, q{"main"};
  EXPECT_TRUE(p.matches("main"));
  EXPECT_TRUE(p.matches("maXXn"));
  EXPECT_FALSE(p.matches("mains"));
  EXPECT_TRUE(q.matches("main"));
  EXPECT_FALSE(q.matches("Main"));
}

}  // namespace
