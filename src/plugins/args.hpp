#pragma once
// A plugin command's arguments go through the shared reader, named by the command's own part.
#include <string>

#include "common/args.hpp"
#include "shell/shell.hpp"

namespace qrv::plugins::detail {

// "plugin:fs|read_text_file" -> "read_text_file"
inline std::string command_name(const shell::Invocation& inv) {
  auto bar = inv.command.rfind('|');
  return bar == std::string::npos ? inv.command : inv.command.substr(bar + 1);
}

inline ArgReader args(const shell::Invocation& inv) { return ArgReader(inv.args, command_name(inv)); }

}  // namespace qrv::plugins::detail
