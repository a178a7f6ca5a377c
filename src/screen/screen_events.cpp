#include "screen/screen_events.hpp"

#include <mutex>

#include "shell/shell.hpp"

namespace qrv::screen {
namespace {

struct Sink {
  std::mutex mu;
  EventSink sink;
};

Sink& sink() {
  static auto* s = new Sink;  // leaked: tasks may still emit while statics go at exit
  return *s;
}

}  // namespace

void set_event_sink(EventSink s) {
  std::lock_guard lock(sink().mu);
  sink().sink = std::move(s);
}

void emit_event(const std::string& event, const nlohmann::ordered_json& payload) {
  EventSink s;
  {
    std::lock_guard lock(sink().mu);
    s = sink().sink;
  }
  if (s) s(event, payload);
  else shell::emit(event, payload);
}

}  // namespace qrv::screen
