#pragma once
#include "shell/shell.hpp"

namespace qrv::shell {

// Area "shell": "execute" {program, args} (no program is in scope).
Plugin child_process_plugin();

}  // namespace qrv::shell
