#pragma once
// What the plugin tests share: a private HOME and XDG folders, services the tests start and end
// by pid (Xvfb, a D-Bus session, child processes), stand-ins for the shell's windows, events
// and authority (the main-thread hand-off is the shell's own), and a way to call a plugin command and wait for its reply while the main loop
// turns.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/result.hpp"
#include "shell/shell.hpp"
#include "support/test_env.hpp"

namespace qrv::test {

using namespace std::chrono_literals;

// A private X server for this test process (DISPLAY set), and GTK on it.
void ensure_gtk();

// A private D-Bus session bus (DBUS_SESSION_BUS_ADDRESS set) without service activation.
// Until one is started the address points nowhere, so nothing reaches a real bus.
std::string start_dbus_session();
void stop_dbus_session();

// Turns the main loop until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);
void pump_for(std::chrono::milliseconds d);

// Runs a program to its end while the main loop turns; its exit status (-1 if it hung).
int run_pumping(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 30s);

// A command call in flight.
struct PendingCall {
  std::mutex mu;  // replies may come from any thread
  int replies = 0;
  std::optional<Result<shell::json>> result;
};
std::shared_ptr<PendingCall> start_call(const shell::Plugin& plugin, const std::string& command,
                                        shell::json args, const std::string& window = "main");
Result<shell::json> wait_call(const std::shared_ptr<PendingCall>& call,
                              std::chrono::milliseconds timeout = 20s);
Result<shell::json> call(const shell::Plugin& plugin, const std::string& command,
                         shell::json args = shell::json::object(),
                         const std::string& window = "main");

// --- What the shell stand-ins saw -----------------------------------------------------------

struct PageCallback {
  std::string label;
  uint64_t id;
  nlohmann::ordered_json payload;
};
std::vector<PageCallback> page_callbacks();
std::vector<std::pair<std::string, shell::json>> emitted_events();
// The events that reached one window: those sent to it and those sent to every window.
std::vector<std::pair<std::string, shell::json>> emitted_events_to(const std::string& label);
void clear_records();

// Windows the stand-in native_window()/native_view() return.
void set_native_window(const std::string& label, GtkWindow* window, WebKitWebView* view);

// A fresh folder below temp_root() for the running test, so that what one test put into the
// file-system scope names no file of another.
std::filesystem::path test_folder(const std::string& what);

}  // namespace qrv::test
