// The child-process plugin that pages may reach. Its scope names no program, so execute runs
// nothing; open hands a URL to the system only within the opener's URL patterns.
#include "shell/plugins/child_process.hpp"

#include <gio/gio.h>

#include "common/strings.hpp"

namespace qrv::shell {
namespace {

bool url_allowed(const std::string& url) {
  const auto* scope = authority().area_scope("opener");
  if (!scope) return false;
  for (const auto& entry : scope->allow) {
    if (!entry.contains("url") || !entry["url"].is_string()) continue;
    if (glob_match(entry["url"].get<std::string>(), url)) return true;
  }
  return false;
}

}  // namespace

Plugin child_process_plugin() {
  Plugin p;
  p.area = "shell";
  p.commands.emplace_back("execute", [](Invocation inv) {
    std::string program = inv.args.value("program", std::string());
    inv.reply(fail("program not allowed by the shell scope: " + program));
  });
  p.commands.emplace_back("open", [](Invocation inv) {
    std::string path = inv.args.value("path", std::string());
    if (!url_allowed(path)) return inv.reply(fail("Not allowed to open " + path));
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(path.c_str(), nullptr, &err)) {
      std::string msg = err ? err->message : "failed to open";
      g_clear_error(&err);
      return inv.reply(fail(msg));
    }
    inv.reply(json(nullptr));
  });
  return p;
}

}  // namespace qrv::shell
