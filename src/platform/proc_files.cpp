#include "platform/proc_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/fd.hpp"

namespace qrv::platform {

std::vector<std::string> proc_list(pid_t pid, const char* entry) {
  std::vector<std::string> out;
  const std::string path = "/proc/" + std::to_string(pid) + "/" + entry;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  // A process that ends while it is read fails the read (ESRCH): what was read so far stands.
  std::string all;
  char buf[4096];
  for (ssize_t n; all.size() < (1u << 20) && (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
    all.append(buf, static_cast<size_t>(n));
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace qrv::platform
