#pragma once
// Where the program's work files (the loopback clip, the screen recording, extracted tracks,
// the transcoded video, the children's logs...) live: a directory of this user's alone, so
// another local user can neither read the clips nor plant a symlink under a fixed file name
// that ffmpeg or our own writers would follow.
//
// It is on disk, not under $XDG_RUNTIME_DIR: that one is a tmpfs in memory that logind caps at
// a tenth of the RAM, shared by every program of the session, and a transcoded film or an hour
// of screen recording would fill it. None of the work files is a socket or a small marker that
// belongs there; the logs go along too, as they grow with the run of a child we do not control.
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace qrv::platform {

// $XDG_CACHE_HOME/quorvilanth when that variable is an absolute path, else
// $HOME/.cache/quorvilanth, else (no HOME) {temp dir}/quorvilanth-{uid}. Missing parents are
// made with mode 0700, the folder itself too. An existing folder is accepted only when it is a
// real directory (not a symlink) owned by this user; its mode is then narrowed to 0700.
// Thread rule: any thread.
Result<std::filesystem::path> work_dir();

// work_dir() / name, for one of the fixed "quorvilanth_..." names.
Result<std::filesystem::path> work_file(std::string_view name);

}  // namespace qrv::platform
