#pragma once
// Where the program's work files (the loopback clip, the screen recording, extracted tracks...)
// live: a directory of this user's alone, so another local user can neither read the clips
// nor plant a symlink under a fixed file name that ffmpeg or our own writers would follow.
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace qrv::platform {

// $XDG_RUNTIME_DIR/quorvilanth when that variable names a directory, else
// {temp dir}/quorvilanth-{uid}. Created with mode 0700 when missing. An existing entry is
// accepted only when it is a real directory (not a symlink) owned by this user; its mode is
// then narrowed to 0700. Thread rule: any thread.
Result<std::filesystem::path> work_dir();

// work_dir() / name, for one of the fixed "quorvilanth_..." names.
Result<std::filesystem::path> work_file(std::string_view name);

}  // namespace qrv::platform
