// The one capability granted to both windows, resolved at start-up into the table of allowed
// plugin commands that the bridge checks.
#include <stdexcept>
#include <utility>

#include "app_config.hpp"
#include "common/args.hpp"

namespace qrv::config {
namespace {

// One entry of the catalogue. An entry may fill commands, includes or neither;
// "fs:deny-webview-data-linux" has both lists empty, so it adds no command, but it has to be
// listed because "fs:deny-default" includes it and grant throws on an id it cannot find.
struct Permission {
  const char* id;                          // "area:name"
  std::vector<const char*> commands;       // commands it allows (for sets: empty)
  std::vector<const char*> includes;       // permission ids it pulls in (sets)
};

// Only the areas' permissions this program grants or that its default sets reach.
const std::vector<Permission>& catalogue() {
  // Built once, on the first call, and then left unchanged, so pointers to its entries stay valid
  // for the rest of the run. Each id named in an includes list needs an entry of its own here, and
  // the includes must not form a cycle, since grant follows them by plain recursion.
  static const std::vector<Permission> perms = {
      {"core:default", {}, {"core:path:default", "core:event:default", "core:window:default",
                            "core:webview:default", "core:app:default", "core:image:default",
                            "core:resources:default", "core:menu:default", "core:tray:default"}},
      {"core:path:default", {"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                             "resolve", "resolve_directory"}, {}},
      {"core:event:default", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"core:window:default",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
       {}},
      {"core:webview:default",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, {}},
      {"core:app:default", {"bundle_type", "identifier", "name", "register_listener",
                            "remove_listener", "supports_multiple_windows", "version",
                            "shell_version"}, {}},
      {"core:image:default", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"core:resources:default", {"close"}, {}},
      {"core:menu:default",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"},
       {}},
      {"core:tray:default",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {}},
      {"core:window:allow-start-dragging", {"start_dragging"}, {}},
      {"core:window:allow-start-resize-dragging", {"start_resize_dragging"}, {}},
      {"clipboard-manager:allow-read-text", {"read_text"}, {}},
      {"clipboard-manager:allow-write-text", {"write_text"}, {}},
      {"dialog:default", {}, {"dialog:allow-message", "dialog:allow-save", "dialog:allow-open"}},
      {"dialog:allow-message", {"message"}, {}},
      {"dialog:allow-save", {"save"}, {}},
      {"dialog:allow-open", {"open"}, {}},
      {"fs:default", {}, {"fs:create-app-specific-dirs", "fs:read-app-specific-dirs-recursive",
                          "fs:deny-default"}},
      {"fs:create-app-specific-dirs", {"mkdir", "scope-app-index"}, {}},
      {"fs:read-app-specific-dirs-recursive",
       {"read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "exists", "scope-app-recursive"},
       {}},
      {"fs:deny-default", {}, {"fs:deny-webview-data-linux", "fs:deny-webview-data-windows"}},
      {"fs:deny-webview-data-linux", {}, {}},
      {"fs:deny-webview-data-windows", {}, {}},
      {"fs:allow-exists", {"exists"}, {}},
      {"fs:allow-mkdir", {"mkdir"}, {}},
      {"fs:allow-read-file", {"read_file"}, {}},
      {"fs:allow-write-file", {"open", "write", "write_file"}, {}},
      {"global-shortcut:allow-is-registered", {"is_registered"}, {}},
      {"global-shortcut:allow-register", {"register"}, {}},
      {"global-shortcut:allow-unregister", {"unregister"}, {}},
      {"global-shortcut:allow-unregister-all", {"unregister_all"}, {}},
      {"notification:default",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission",
        "show"},
       {}},
      {"opener:default", {}, {"opener:allow-open-url", "opener:allow-reveal-item-in-dir",
                              "opener:allow-default-urls"}},
      {"opener:allow-open-url", {"open_url"}, {}},
      {"opener:allow-reveal-item-in-dir", {"reveal_item_in_dir"}, {}},
      {"opener:allow-default-urls", {}, {}},
      {"shell:default", {}, {"shell:allow-open"}},
      {"shell:allow-open", {"open"}, {}},
      {"shell:allow-execute", {"execute"}, {}},
      {"sql:default", {}, {"sql:allow-close", "sql:allow-load", "sql:allow-select"}},
      {"sql:allow-close", {"close"}, {}},
      {"sql:allow-load", {"load"}, {}},
      {"sql:allow-select", {"select"}, {}},
      {"sql:allow-execute", {"execute"}, {}},
      // Our own area: the per-user protection of the translation API key.
      {"secret:default", {"protect", "unprotect"}, {}},
  };
  return perms;
}

// The capability: windows "main" and "overlay", local origin, these permissions.
const std::vector<const char*> kGranted = {
    "core:default", "core:event:default", "core:webview:default", "core:window:default",
    "core:window:allow-start-dragging", "core:window:allow-start-resize-dragging",
    "clipboard-manager:allow-read-text", "clipboard-manager:allow-write-text",
    "dialog:default", "dialog:allow-open", "dialog:allow-save",
    "fs:default", "fs:allow-exists", "fs:allow-mkdir", "fs:allow-read-file", "fs:allow-write-file",
    "global-shortcut:allow-is-registered", "global-shortcut:allow-register",
    "global-shortcut:allow-unregister", "global-shortcut:allow-unregister-all",
    "notification:default", "opener:default", "shell:default", "shell:allow-execute",
    "sql:default", "sql:allow-load", "sql:allow-select", "sql:allow-execute",
    "secret:default",
};

// Scans the catalogue from the front, so with two entries of one id the first would win. The
// result points into the static catalogue, and the caller does not own it; null means the id is
// unknown.
const Permission* find_permission(const std::string& id) {
  for (const auto& p : catalogue())
    if (id == p.id) return &p;
  return nullptr;
}

// "core:window:default" -> "window"; "sql:allow-load" -> "sql".
std::string command_area(const std::string& permission_id) {
  std::string rest = permission_id;
  // rfind with start position 0 can only match at the very front, so this is a prefix test. The
  // five characters of "core:" are dropped, which leaves "window:default" of
  // "core:window:default".
  if (rest.rfind("core:", 0) == 0) rest = rest.substr(5);
  auto colon = rest.find(':');
  // Without a colon the whole rest is the area. That happens for "core:default", whose rest is
  // "default"; the next line then turns it into "core".
  std::string area = colon == std::string::npos ? rest : rest.substr(0, colon);
  if (area == "default") area = "core";  // the top-level core set carries no commands itself
  return area;
}

// Adds g to every command the permission allows, then does the same for each permission it
// includes. For "dialog:default" the first loop finds nothing, and the recursion enters g under
// "plugin:dialog|message", "plugin:dialog|save" and "plugin:dialog|open".
void grant(CommandAuthority& auth, const std::string& permission_id, const CommandGrant& g) {
  const Permission* p = find_permission(permission_id);
  // A misspelt id in kGranted or in an includes list ends the whole build with this exception
  // instead of quietly leaving a command out.
  if (!p) throw std::logic_error("unknown permission " + permission_id);
  // The area is worked out afresh for each id, so what "core:default" includes lands under "path",
  // "event", "window" and so on, not under "core".
  std::string area = command_area(permission_id);
  for (const char* cmd : p->commands)
    auth.granted_commands["plugin:" + area + "|" + cmd].push_back(g);
  // An id reached twice is entered twice: "core:event:default" is granted by name and again
  // through "core:default", so "plugin:event|emit" holds two equal grants. That does not change an
  // answer, because refuse stops at the first one that matches.
  for (const char* inc : p->includes) grant(auth, inc, g);
}

}  // namespace

// Builds the complete table from kGranted and returns it by value. It fills only granted_commands
// and area_scopes and leaves refused_commands as it was constructed. A logic_error from grant
// passes through to the caller.
CommandAuthority build_command_authority() {
  CommandAuthority auth;
  CommandGrant g;
  // refuse compares this flag for equality, so a call from a non-local origin matches none of the
  // grants made here.
  g.origin_local = true;
  // One match is enough, so either window may use every granted command. A window with a new label
  // needs its pattern added here, or refuse turns down all its plugin commands.
  g.window_patterns = {{"main"}, {"overlay"}};
  for (const char* id : kGranted) grant(auth, id, g);
  // The entry has empty lists but it does exist, so area_scope("fs") returns a pointer, whereas an
  // area without an entry, such as "sql", gives null.
  auth.area_scopes["fs"] = ScopeLists{};
  ScopeLists opener;
  // Each pattern is stored as an object with a single "url" member, for example {"url": "tel:*"},
  // not as a bare string.
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"})
    opener.allow.push_back(nlohmann::json{{"url", url}});
  auth.area_scopes["opener"] = opener;
  // refuse does not look at this flag. The table has only "plugin:area|command" keys, so refuse
  // would turn down a plain name such as "get_card"; whoever calls it has to take the flag into
  // account.
  auth.own_commands_guarded = false;
  return auth;
}

// Returns nothing when the command is allowed and the text of the refusal otherwise, so a result
// that holds a value means no. A command without any entry is refused.
std::optional<std::string> CommandAuthority::refuse(const std::string& command,
                                                    const std::string& window_label,
                                                    bool origin_local) const {
  // A grant applies only if the origin agrees and at least one window pattern matches the label. A
  // grant with no patterns therefore matches no window.
  auto matches = [&](const CommandGrant& g) {
    if (g.origin_local != origin_local) return false;
    for (const auto& p : g.window_patterns)
      if (p.matches(window_label)) return true;
    return false;
  };
  // Refusals are looked up before grants, so a command that is both refused and granted for the
  // same window and origin is denied.
  if (auto it = refused_commands.find(command); it != refused_commands.end())
    for (const auto& g : it->second)
      if (matches(g)) return clip_text(command) + " denied for window " + window_label;
  // An entry for the command is not enough by itself. If none of its grants fits this window and
  // origin, control falls through to the "not allowed" text below.
  if (auto it = granted_commands.find(command); it != granted_commands.end())
    for (const auto& g : it->second)
      if (matches(g)) return std::nullopt;
  // The name is the page's own text and may be of any length; it is quoted as argument texts are.
  return clip_text(command) + " not allowed for window " + window_label;
}

// The pointer leads into this object's own map, so it must not outlive the CommandAuthority or the
// entry. Null means that the area has no entry, which differs from an entry with empty lists.
const ScopeLists* CommandAuthority::area_scope(const std::string& area) const {
  auto it = area_scopes.find(area);
  return it == area_scopes.end() ? nullptr : &it->second;
}

}  // namespace qrv::config
