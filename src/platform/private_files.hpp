#pragma once
// The program's own folders and files are the learner's alone: another local user may not list
// the folders, read the cards from the database or the media copies. New ones are made private
// whatever the umask; ones an earlier run made with the umask's modes are narrowed at start.
//
// Only what belongs to this user is changed, and a symlink is never followed: a folder that the
// learner linked elsewhere, or one of another user's, is left as it is (and used as before).
//
// Thread rule: any thread; nothing is cached.
#include <filesystem>
#include <vector>

#include "common/result.hpp"

namespace qrv::platform {

enum class EntryKind { Folder, File };

// What was found at a path given to make_private.
enum class Found {
  Ours,       // a real folder or regular file of this user's, now private
  Missing,
  Link,       // a symlink, not followed
  OtherKind,  // a file where a folder was asked for, a folder or device where a file was
  OtherUser,  // left as it is
};

// Narrows `path` when it is a real entry of `kind` owned by this user: a folder becomes 0700, a
// file loses its group, other and execute bits (0644 and 0755 become 0600; 0400 stays). Nothing
// is created. Fails only when an entry of ours cannot be looked at or narrowed.
Result<Found> make_private(const std::filesystem::path& path, EntryKind kind);

// Makes the missing folders of `dir`, outermost first, each 0700 (what the XDG rule asks of a
// base folder it makes), then narrows `dir` as make_private does. Fails when `dir` cannot be
// made, with the system's reason; what was found there is the caller's to judge.
Result<Found> make_private_dir(const std::filesystem::path& dir);

// Creates `file` empty with mode 0600 when it is missing, so that whatever opens it later (SQLite
// gives a database's -wal and -shm the database's own mode) finds it private from the start. An
// existing entry is left as it is.
VoidResult create_private_file(const std::filesystem::path& file);

// Once, at start: narrows the configuration and data folders, the media folder and `files` (the
// databases with their companions), as make_private does; the web view's folders are narrowed
// where the shell hands them to WebKit. Each one that cannot be narrowed is named on standard error; the program goes on.
void narrow_profile(const std::vector<std::filesystem::path>& files);

}  // namespace qrv::platform
