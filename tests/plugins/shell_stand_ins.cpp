// Stand-ins for the shell's windows, events and authority, which a plugin test has no real
// shell for; they record what the plugins asked for.
#include <map>
#include <mutex>

#include "harness.hpp"
#include "shell/native.hpp"

namespace qrv::test {
namespace {

// The one store behind both halves of this file: the plugins write to it through the qrv::shell
// functions, and the tests read it through the qrv::test ones. The mutex guards every field, and
// `events` and `event_windows` must keep equal lengths, since entry i of one belongs to entry i of
// the other.
struct Records {
  std::mutex mu;
  std::vector<PageCallback> callbacks;
  std::vector<std::pair<std::string, shell::json>> events;
  std::vector<std::string> event_windows;  // beside `events`: the one window, or "" for all
  std::map<std::string, std::pair<GtkWindow*, WebKitWebView*>> windows;
};
// Never deleted, so a thread that still records during process exit finds the store alive.
Records& records() {
  static Records* r = new Records;
  return *r;
}

}  // namespace

// Returns a copy made under the lock, so the test can walk it while plugins go on recording.
std::vector<PageCallback> page_callbacks() {
  std::lock_guard lock(records().mu);
  return records().callbacks;
}

std::vector<std::pair<std::string, shell::json>> emitted_events() {
  std::lock_guard lock(records().mu);
  return records().events;
}

// With events sent to "", "main" and "overlay", asking for "main" gives the first two, in the
// order they were sent.
std::vector<std::pair<std::string, shell::json>> emitted_events_to(const std::string& label) {
  std::lock_guard lock(records().mu);
  std::vector<std::pair<std::string, shell::json>> out;
  for (size_t i = 0; i < records().events.size(); ++i)
    if (records().event_windows[i].empty() || records().event_windows[i] == label)
      out.push_back(records().events[i]);
  return out;
}

// Leaves the windows registered, so a test can clear between two steps and keep its views.
void clear_records() {
  std::lock_guard lock(records().mu);
  records().callbacks.clear();
  records().events.clear();
  records().event_windows.clear();
}

// The pointers are borrowed. Passing nulls after destroying a window keeps the map entry but makes
// the lookups below answer as if the label were unknown.
void set_native_window(const std::string& label, GtkWindow* window, WebKitWebView* view) {
  std::lock_guard lock(records().mu);
  records().windows[label] = {window, view};
}

}  // namespace qrv::test

// --- Stand-ins for the shell functions the plugins call -----------------------------------------

namespace qrv::shell {

using test::records;

// Null for an unknown label as well as for one whose window was reset.
GtkWindow* native_window(const std::string& label) {
  std::lock_guard lock(records().mu);
  auto it = records().windows.find(label);
  return it == records().windows.end() ? nullptr : it->second.first;
}

WebKitWebView* native_view(const std::string& label) {
  std::lock_guard lock(records().mu);
  auto it = records().windows.find(label);
  return it == records().windows.end() ? nullptr : it->second.second;
}

// Only notes the call; no page script runs.
void call_page_callback(const std::string& label, uint64_t callback_id,
                        const nlohmann::ordered_json& payload) {
  std::lock_guard lock(records().mu);
  records().callbacks.push_back({label, callback_id, payload});
}

namespace {
// Both pushes happen under one lock, which keeps the two vectors in step when several threads
// emit.
void record_event(const std::string& label, const std::string& event, const json& payload) {
  std::lock_guard lock(records().mu);
  records().events.emplace_back(event, payload);
  records().event_windows.push_back(label);
}
}  // namespace

void emit(const std::string& event, const json& payload) { record_event("", event, payload); }

// An empty label is dropped here, because in the records "" means every window and the event would
// pass for a broadcast.
void emit_to(const std::string& label, const std::string& event, const json& payload) {
  if (!label.empty()) record_event(label, event, payload);
}

// Labels whose view was reset to null are left out; the rest come in alphabetical order, from the
// map.
std::vector<std::string> drag_drop_windows() {
  std::lock_guard lock(records().mu);
  std::vector<std::string> labels;
  for (const auto& [label, w] : records().windows)
    if (w.second) labels.push_back(label);
  return labels;
}

// Built on the first call and kept, so the reference stays valid for the life of the process.
const config::CommandAuthority& authority() {
  static const config::CommandAuthority a = config::build_command_authority();
  return a;
}

// Must not hold the records lock itself: native_window takes it, and std::mutex cannot be locked
// twice by one thread. The result is null when "main" is not registered either.
GtkWindow* dialog_parent(const std::string& caller_label) {
  if (GtkWindow* w = native_window(caller_label)) return w;
  return native_window("main");
}

}  // namespace qrv::shell
