// Hands web and mail links to the desktop's default handler, within the opener scope only.
#include <gio/gio.h>

#include <memory>

#include "plugins/args.hpp"
#include "common/strings.hpp"
#include "plugins/plugins.hpp"

namespace qrv::plugins {

extern const char* const kOpenerScript;  // page_scripts/opener.js

namespace {

using shell::Invocation;
using json = shell::json;

// The first matching entry decides. Entries that are not objects, or whose "url" is absent or not
// a string, are skipped, so they neither allow nor deny; an empty list matches nothing.
bool any_matches(const std::string& url, const std::vector<nlohmann::json>& patterns) {
  for (const auto& entry : patterns) {
    if (!entry.is_object()) continue;
    auto it = entry.find("url");
    if (it != entry.end() && it->is_string() && glob_match(it->get<std::string>(), url))
      return true;
  }
  return false;
}


}  // namespace

bool opener_scope_allows(const std::string& url, const std::vector<nlohmann::json>& allow,
                         const std::vector<nlohmann::json>& deny) {
  // Deny wins when a URL matches both lists, and a URL matching neither is refused too, because
  // only an allow match gives true.
  if (any_matches(url, deny)) return false;
  return any_matches(url, allow);
}

namespace {

// Starts the desktop's handler for `url` without waiting on the main loop; `failed_prefix`
// begins the reply when it cannot be started.
void launch(Invocation inv, const std::string& url, std::string failed_prefix) {
  struct Launch {
    Invocation inv;
    std::string failed_prefix;
  };
  // The launch finishes after this function has returned, so the invocation and prefix live on the
  // heap until the callback takes them over.
  auto* pending = new Launch{std::move(inv), std::move(failed_prefix)};
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* res, gpointer data) {
        // Owning the record from the first line frees it on both the failure and the success path.
        std::unique_ptr<Launch> l(static_cast<Launch*>(data));
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(res, &err)) {
          std::string msg = l->failed_prefix + (err ? err->message : "unknown error");
          // The message was copied into msg above, so the error can be freed before the reply.
          g_clear_error(&err);
          return l->inv.reply(fail(msg));
        }
        l->inv.reply(json(nullptr));
      },
      pending);
}

bool scope_allows(const std::string& url) {
  // With no "opener" scope the pointer is null and every URL is refused.
  const auto* scope = shell::authority().area_scope("opener");
  return scope && opener_scope_allows(url, scope->allow, scope->deny);
}

}  // namespace

shell::Plugin opener_plugin() {
  shell::Plugin p;
  p.area = "opener";
  p.page_script = kOpenerScript;
  p.commands.emplace_back("open_url", [](Invocation inv) {
    auto url = detail::args(inv).text("url");
    if (!url) return inv.reply(fail(url.error()));
    if (!scope_allows(*url)) return inv.reply(fail("Not allowed to open url " + clip_text(*url)));
    // inv is moved away here, so both refusals above have to reply first.
    launch(std::move(inv), *url, "failed to open url: ");
  });
  return p;
}

shell::Plugin shell_open_plugin() {
  shell::Plugin p;
  p.area = "shell";
  p.commands.emplace_back("open", [](Invocation inv) {
    auto path = detail::args(inv).text("path");
    if (!path) return inv.reply(fail(path.error()));
    if (!scope_allows(*path)) return inv.reply(fail("Not allowed to open " + clip_text(*path)));
    // With an empty prefix, a failed launch replies with the bare error message.
    launch(std::move(inv), *path, "");
  });
  return p;
}

}  // namespace qrv::plugins
