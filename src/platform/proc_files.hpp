#pragma once
// What /proc says of a process, any process, not only our children.
// Thread rule: any thread.
#include <string>
#include <vector>

#include <sys/types.h>

namespace qrv::platform {

// The NUL-separated entries of /proc/{pid}/{entry} ("cmdline", "environ"): as much as one read
// of up to 1 MiB gives, nothing when the process is gone or the file cannot be read.
std::vector<std::string> proc_list(pid_t pid, const char* entry);

}  // namespace qrv::platform
