#pragma once
// How the screen room reaches the windows: `ocr-status` goes to every
// window through the shell's event channel, or to a test's sink while one is installed.
// Threads: any; never blocks.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace qrv::screen {

using EventSink = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

// Replaces the shell as the receiver of this room's events; an empty sink puts the shell back.
void set_event_sink(EventSink sink);
void emit_event(const std::string& event, const nlohmann::ordered_json& payload);

}  // namespace qrv::screen
