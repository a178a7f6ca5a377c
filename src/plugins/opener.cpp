// Hands web and mail links to the desktop's default handler, within the opener scope only.
#include <gio/gio.h>

#include <memory>

#include "plugins/args.hpp"
#include "common/strings.hpp"
#include "plugins/plugins.hpp"

namespace qrv::plugins {
namespace {

using shell::Invocation;
using json = shell::json;

bool any_matches(const std::string& url, const std::vector<nlohmann::json>& patterns) {
  for (const auto& entry : patterns) {
    if (!entry.is_object()) continue;
    auto it = entry.find("url");
    if (it != entry.end() && it->is_string() && glob_match(it->get<std::string>(), url))
      return true;
  }
  return false;
}

// A primary click without Meta or Alt that no earlier listener cancelled, on a link with an
// address that would open a new window (target "_blank", or Ctrl/Shift held), for a web or mail
// address: the desktop opens it instead of the web view.
constexpr const char* kOpenerScript = R"JS((function () {
  var schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = typeof e.composedPath === "function" ? e.composedPath() : [e.target];
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var n = path[i];
      if (n && n.tagName && n.tagName.toLowerCase() === "a") { link = n; break; }
    }
    if (!link) return;
    var href = typeof link.href === "string" ? link.href : link.getAttribute("href");
    if (!href) return;
    var target = typeof link.target === "string" ? link.target : link.getAttribute("target");
    if (!(target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(href, document.baseURI); } catch (_) { return; }
    if (schemes.indexOf(url.protocol) < 0) return;
    var ipc = window.__QRV_IPC__;
    if (!ipc) return;
    e.preventDefault();
    ipc.post("plugin:opener|open_url", { url: url.href }).then(function (text) {
      var r = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(r, "err")) console.error("open_url failed:", r.err);
    });
  });
})();
)JS";

}  // namespace

bool opener_scope_allows(const std::string& url, const std::vector<nlohmann::json>& allow,
                         const std::vector<nlohmann::json>& deny) {
  if (any_matches(url, deny)) return false;
  return any_matches(url, allow);
}

shell::Plugin opener_plugin() {
  shell::Plugin p;
  p.area = "opener";
  p.page_script = kOpenerScript;
  p.commands.emplace_back("open_url", [](Invocation inv) {
    auto url = detail::args(inv).text("url");
    if (!url) return inv.reply(fail(url.error()));
    const auto* scope = shell::authority().area_scope("opener");
    if (!scope || !opener_scope_allows(*url, scope->allow, scope->deny))
      return inv.reply(fail("Not allowed to open url " + clip_text(*url)));
    // Asynchronous: finding and starting the handler never holds up the main loop.
    auto* pending = new Invocation(std::move(inv));
    g_app_info_launch_default_for_uri_async(
        url->c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Invocation> inv(static_cast<Invocation*>(data));
          GError* err = nullptr;
          if (!g_app_info_launch_default_for_uri_finish(res, &err)) {
            std::string msg = std::string("failed to open url: ") +
                              (err ? err->message : "unknown error");
            g_clear_error(&err);
            return inv->reply(fail(msg));
          }
          inv->reply(json(nullptr));
        },
        pending);
  });
  return p;
}

}  // namespace qrv::plugins
