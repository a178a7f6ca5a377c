#pragma once
// The application's configuration and the record start-up hands to the shell: identity,
// windows, content security policy, the command authority and the embedded front-end.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qrv::config {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool fullscreen = false;
  bool maximized = false;
  bool zoom_hotkeys_enabled = false;
  // Roles of a window in this program (not part of the window options above): closing this
  // window ends the program (the others close with it); it parents dialogs whose caller has no
  // window; it is a utility window to the window manager (no taskbar entry, kept above).
  bool closing_ends_program = false;
  bool parent_of_dialogs = false;
  bool utility_type_hint = false;
};

struct SemVer {
  int major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name;         // product name
  SemVer version;
  std::string authors;      // empty
  std::string description;
  std::string crate_name;   // lower-case package name
};

struct AppConfig {
  std::string product_name;
  std::string version_text;
  std::string identifier;
  std::string frontend_dist;
  std::string dev_url;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::vector<std::string> icons;
};

// A window-label pattern: plain names here, with '*' matching any run of characters.
struct WindowPattern {
  std::string pattern;
  bool matches(const std::string& label) const;
};

struct CommandGrant {
  bool origin_local = true;
  std::vector<WindowPattern> window_patterns;
  std::vector<WindowPattern> webview_patterns;
  std::optional<int> scope_number;
};

struct ScopeLists {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct CommandAuthority {
  std::map<std::string, std::vector<CommandGrant>> granted_commands;
  std::map<std::string, std::vector<CommandGrant>> refused_commands;
  std::map<int, ScopeLists> numbered_scopes;
  std::map<std::string, ScopeLists> area_scopes;
  bool own_commands_guarded = false;

  // The bridge's access decision for a plugin command ("plugin:area|command"). On refusal
  // returns the message the page's call fails with.
  std::optional<std::string> refuse(const std::string& command, const std::string& window_label,
                                    bool origin_local) const;
  const ScopeLists* area_scope(const std::string& area) const;
};

struct EmbeddedAssetTable;  // shell/assets.hpp

struct ApplicationContext {
  AppConfig config;
  PackageInfo package;
  CommandAuthority authority;
  const EmbeddedAssetTable* assets = nullptr;
  const unsigned char* default_window_icon = nullptr;  // 16x16 RGBA, 1024 bytes
};

const AppConfig& app_config();
PackageInfo package_info();
SemVer parse_semver(const std::string& text);  // throws std::invalid_argument
CommandAuthority build_command_authority();
const unsigned char* default_window_icon();  // 1024 bytes

}  // namespace qrv::config
