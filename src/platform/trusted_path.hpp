#pragma once
// Whether a file or folder the program looks for in the working folder, beside the executable
// or in its resource folder may be used. Anything found there is run or applied as this user,
// so it must not be another user's to place or change.
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace qrv::platform {

// Why `path` may not be used, or nothing when it may. It and the folder that holds it must each
// belong to this user or to root and be writable by neither their group nor others. A symbolic
// link is judged by what it leads to, and that target's folder must pass too. `opened` is the
// status of a descriptor the caller already holds on `path`: it is judged in place of the path's
// own, so that what is read is what was judged.
std::optional<std::string> untrusted_reason(const std::filesystem::path& path,
                                            const struct stat* opened = nullptr);

// True when `path` may be used; otherwise says on standard error which candidate is skipped and
// why ("skipping ../.env: writable by its group").
bool trusted_candidate(const std::filesystem::path& path, const struct stat* opened = nullptr);

}  // namespace qrv::platform
