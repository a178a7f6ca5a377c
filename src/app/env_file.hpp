#pragma once
// The optional environment file applied at start-up.
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qrv::app {

// ".env" and "../.env" in the working directory, then ".env" beside the executable.
std::vector<std::filesystem::path> env_file_candidates();

// Applies the lines of one file; variables already in the environment are kept. A variable
// that cannot be set fails with a message naming it (never its value, which may be a key).
VoidResult apply_env_text(std::string_view text);

// Applies the first readable UTF-8 candidate that no other user could have written (one that
// fails is skipped with a line on standard error); on a variable that cannot be set, reports it and
// ends the process with code 101.
void load_env_file();

}  // namespace qrv::app
