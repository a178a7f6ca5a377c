#pragma once
// Routes each of the program's own commands from the pages to its body.
#include <functional>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace qrv::app {

using CommandBody = Result<shell::json> (*)(const shell::Invocation&);

// Returns false (without answering) when the name is not one of ours.
bool command_dispatcher(shell::Invocation& inv);

// Runs the body now, on the calling (main) thread, and answers.
void sync_command_wrapper(shell::Invocation& inv, CommandBody body);
// Starts the body as a task on the async runtime; the task answers when it ends.
void command_future(shell::Invocation& inv, CommandBody body);

// Names the dispatcher knows, for tests and diagnostics.
std::vector<std::string> known_commands();

}  // namespace qrv::app
