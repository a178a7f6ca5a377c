#pragma once
// Per-user folders and the running executable, following the XDG base directories.
#include <filesystem>
#include <optional>

#include "common/result.hpp"

namespace qrv::platform {

// $XDG_CONFIG_HOME (or ~/.config) / identifier
Result<std::filesystem::path> app_config_dir();
// $XDG_DATA_HOME (or ~/.local/share) / identifier
Result<std::filesystem::path> app_data_dir();
// app_data_dir() / "media": the cards' copies of their media files.
Result<std::filesystem::path> app_media_dir();
// $TMPDIR or /tmp
std::filesystem::path temp_dir();
std::optional<std::filesystem::path> current_exe();

}  // namespace qrv::platform
