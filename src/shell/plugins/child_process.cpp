// The child-process plugin that pages may reach. Its scope names no program, so execute runs
// nothing. (Its "open" is the opener's: plugins::shell_open_plugin.)
#include "shell/plugins/child_process.hpp"

namespace qrv::shell {

Plugin child_process_plugin() {
  Plugin p;
  p.area = "shell";
  p.commands.emplace_back("execute", [](Invocation inv) {
    auto it = inv.args.is_object() ? inv.args.find("program") : inv.args.end();
    std::string program = it != inv.args.end() && it->is_string() ? it->get<std::string>() : "";
    inv.reply(fail("program not allowed by the shell scope: " + program));
  });
  return p;
}

}  // namespace qrv::shell
