// System notifications through the desktop's notification server (libnotify), and the web
// Notification interface for pages on top of them.
#include <libnotify/notify.h>

#include <mutex>

#include "platform/runtime.hpp"
#include "plugins/args.hpp"
#include "plugins/plugins.hpp"

namespace qrv::plugins {

extern const char* const kNotificationScript;  // page_scripts/notification.js

namespace {

using shell::Invocation;
using json = shell::json;


VoidResult ensure_notify() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (notify_is_initted() || notify_init("Quorvilanth")) return {};
  return fail("failed to show notification: the notification service cannot be set up");
}

VoidResult show_notification(const std::string& title, const std::string& body,
                             const std::string& icon) {
  if (auto r = ensure_notify(); !r) return r;
  NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(),
                                                  icon.empty() ? nullptr : icon.c_str());
  GError* err = nullptr;
  gboolean shown = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!shown) {
    std::string msg = std::string("failed to show notification: ") +
                      (err && err->message ? err->message : "unknown error");
    g_clear_error(&err);
    return fail(msg);
  }
  return {};
}

}  // namespace

shell::Plugin notification_plugin() {
  shell::Plugin p;
  p.area = "notification";
  p.page_script = kNotificationScript;
  p.commands.emplace_back("request_permission", [](Invocation inv) { inv.reply(json("granted")); });
  p.commands.emplace_back("is_permission_granted", [](Invocation inv) { inv.reply(json(true)); });
  p.commands.emplace_back("notify", [](Invocation inv) {
    // {title, body, icon} or, as the web plugin API sends it, the same under "options".
    auto outer = detail::args(inv);
    auto options = outer.opt_object("options");
    if (!options) return inv.reply(fail(options.error()));
    const ArgReader& a = options->has_value() ? **options : outer;
    auto title = a.text("title");
    if (!title) return inv.reply(fail(title.error()));
    auto body = a.opt_text("body");
    if (!body) return inv.reply(fail(body.error()));
    auto icon = a.opt_text("icon");
    if (!icon) return inv.reply(fail(icon.error()));
    // Showing is a D-Bus round trip to the notification server: off the main thread.
    platform::spawn_blocking([inv = std::move(inv), t = *title, b = body->value_or(""),
                              i = icon->value_or("")]() mutable {
      inv.reply(platform::run_guarded([&]() -> Result<json> {
        auto r = show_notification(t, b, i);
        if (!r) return fail(r.error());
        return json(nullptr);
      }));
    });
  });
  return p;
}

}  // namespace qrv::plugins
