#pragma once
// The shell plugins that give pages the desktop: file dialogs, reading picked files, global hot
// keys, notifications, the clipboard, opening links, the per-user protected secret and file
// drops on the main web view. Each factory returns a plugin for shell::Builder::plugin().
//
// Calls from a page: invoke("plugin:<area>|<command>", args). Arguments and results:
//
// dialog
//   open     {filters?: [{name, extensions: ["mp3", ...]}], multiple?: bool, directory?: bool,
//             title?: string, defaultPath?: string}
//            -> null when cancelled; a path; or, with multiple, a list of paths. Every picked
//            path is added to the file-system scope for the rest of the process.
//   message  {message, title?, kind?: "info"|"warning"|"error", okLabel?, cancelLabel?}
//            -> "Ok" or "Cancel". With a cancelLabel the box has two buttons, otherwise one.
// fs (only paths inside the run-time file-system scope; others fail with "forbidden path: P")
//   read_text_file {path} -> the file's text, decoded as UTF-8 the way TextDecoder does
//            (invalid sequences become U+FFFD, one leading byte-order mark is dropped)
//   read_file      {path} -> the file's bytes as a list of numbers
//   exists         {path} -> bool
// global-shortcut (accelerators such as "Alt+A", "F2", "CommandOrControl+Shift+X")
//   register       {shortcuts: [text, ...] | shortcut: text, handler: callback id}
//            -> null; fails when a text is not an accelerator or the key cannot be taken (then
//            none of the list is kept). The callback gets {shortcut, id, state} with state
//            "Pressed" once when the key goes down (auto-repeat gives no more) and "Released"
//            when it comes up.
//   unregister     {shortcuts: [...] | shortcut} -> null
//   unregister_all {} -> null
//   is_registered  {shortcut} -> bool
// notification
//   request_permission {} -> "granted";  is_permission_granted {} -> true
//   notify {title, body?, icon?} (also accepted under "options") -> null
//   Its page script provides the web Notification interface over these commands.
// clipboard-manager
//   read_text {} -> the clipboard's text (fails "clipboard holds no text");
//   write_text {text} -> null
// opener
//   open_url {url} -> null; only URLs matching the opener scope, else "Not allowed to open url U"
//   Its page script hands clicked web and mail links that would open a new window to open_url.
// shell (shell_open_plugin; "execute" is the shell's child-process plugin)
//   open {path} -> null; the same opener scope as open_url, else "Not allowed to open P"
// secret
//   protect   {value}     -> the protected form, a text beginning with kProtectedPrefix
//   unprotect {protected} -> the plain value
//   Both fail (and nothing is stored) when no Secret Service can be reached.
// drag-drop (no commands): file drags over the main window's web view become the events
//   "drag-enter" {paths, position: {x, y}}, "drag-over" {paths, position},
//   "drag-drop" {paths, position} and "drag-leave" null, sent with shell::emit. Positions are
//   physical pixels inside the web view. The web view itself never sees a file drop, so it
//   never navigates to the dropped file.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace qrv::plugins {

shell::Plugin dialog_plugin();
shell::Plugin fs_plugin();
shell::Plugin global_shortcut_plugin();
shell::Plugin notification_plugin();
shell::Plugin clipboard_plugin();
shell::Plugin opener_plugin();
shell::Plugin shell_open_plugin();
shell::Plugin secret_plugin();
shell::Plugin drag_drop_plugin();

// --- Native services ---------------------------------------------------------------------

// The clipboard's text for the back-end (the clipboard watcher): any thread. Off the main
// thread it asks the main loop and waits at most `timeout`; on the main thread it reads at once.
// Fails when the clipboard holds no text, or when the main loop does not answer in time.
Result<std::string> read_clipboard_text(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
// The same without waiting: `done` runs once, on the main thread when the clipboard answers, or
// at once on the calling thread when the main loop has ended. Nothing waits for it: a caller
// that gives up first leaves `done` to find nobody waiting. Thread rule: any thread.
void request_clipboard_text(std::function<void(Result<std::string>)> done);

// --- Bodies (plain functions the commands wrap; also used by tests) ----------------------

// Turns an accelerator of the page's notation into GTK's ("Alt+A" -> "<Alt>a").
Result<std::string> accelerator_to_gtk(std::string_view text);

// Tests only (main thread): turns the X server's detectable auto-repeat for the hot keys on or
// off, so the way held keys are told apart on a server without it can be run on one with it.
VoidResult global_shortcut_detectable_repeat_for_tests(bool on);

// Whether `url` passes the opener scope (deny patterns first, then allow), each pattern a
// {"url": glob} object where '*' matches any run of characters.
bool opener_scope_allows(const std::string& url, const std::vector<nlohmann::json>& allow,
                         const std::vector<nlohmann::json>& deny);

// The fs commands' run-time path scope: exact files, compared after resolving the path (".."
// steps and links). The open dialog adds every picked path; nothing is ever taken out. Any
// thread.
void fs_scope_allow(const std::string& path);
bool fs_scope_allows(const std::string& path);

// Reads a file for the fs commands: regular files only.
Result<std::string> read_scoped_file(const std::string& path);

// The protected form starts with this text; anything else held where a protected value is
// expected is a plain value from before protection.
inline constexpr std::string_view kProtectedPrefix = "qrv-protected:1:";

// Secret Service calls; they block, so never on the main thread.
Result<std::string> protect_secret(const std::string& value);
Result<std::string> unprotect_secret(const std::string& protected_form);

}  // namespace qrv::plugins
