#pragma once
// Where the outside Python sidecars (the OCR engine's JSON-lines process, the Whisper run) are
// found, which interpreters run them, and the log files their standard error goes to.
// Threads: any.
#include <filesystem>
#include <string_view>

#include "common/result.hpp"
#include "platform/fd.hpp"

namespace qrv::sidecar {

// `python` when there is one, else `python3` (Debian ships only the latter).
inline constexpr std::string_view kInterpreters[] = {"python", "python3"};

// The first existing of python/{name} (relative to the working directory, returned relative),
// {exe dir}/python/{name} and {exe dir}/../share/quorvilanth/python/{name}. One that another
// user could have placed or changed is skipped with a line on standard error (trusted_candidate).
// Error: "{name} not found. Ensure the python/ directory is present."
Result<std::filesystem::path> resolve_sidecar_script(std::string_view name);

// The OCR sidecar's standard error (emptied at each start) and the Whisper run's last
// complaint, both in the work directory.
Result<std::filesystem::path> ocr_log_path();
Result<std::filesystem::path> whisper_log_path();

// Opens a log file for writing, emptied, private to the user, never through a symbolic link.
Result<platform::Fd> open_log(const std::filesystem::path& path);

}  // namespace qrv::sidecar
