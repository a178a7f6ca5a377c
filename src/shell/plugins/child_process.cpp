// The child-process plugin that pages may reach. Its scope names no program, so execute runs
// nothing. (Its "open" is the opener's: plugins::shell_open_plugin.)
#include "shell/plugins/child_process.hpp"

#include "common/args.hpp"

namespace qrv::shell {

Plugin child_process_plugin() {
  Plugin p;
  p.area = "shell";
  p.commands.emplace_back("execute", [](Invocation inv) {
    auto program = ArgReader(inv.args, "execute").opt_text("program");
    if (!program) return inv.reply(fail(program.error()));
    inv.reply(fail("program not allowed by the shell scope: " + clip_text(program->value_or(""))));
  });
  return p;
}

}  // namespace qrv::shell
