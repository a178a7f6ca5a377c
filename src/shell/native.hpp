#pragma once
// The shell's native objects, for plugins that talk to GTK and WebKit themselves. Main thread
// only unless noted.
#include <cstdint>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

namespace qrv::shell {

// nullptr once the window is gone.
GtkWindow* native_window(const std::string& label);
WebKitWebView* native_view(const std::string& label);

// The live windows whose configuration turns the shell's native file drag-and-drop on.
std::vector<std::string> drag_drop_windows();

// The window a dialog asked for by `caller_label` belongs to: the caller's own window, else
// the one the configuration marks as the parent of dialogs; nullptr when neither is live.
GtkWindow* dialog_parent(const std::string& caller_label);

// Calls a page callback that the page registered with window.__QRV_IPC__.register(), in the
// page of the given window. Any thread; never blocks.
void call_page_callback(const std::string& label, uint64_t callback_id,
                        const nlohmann::ordered_json& payload);

}  // namespace qrv::shell
