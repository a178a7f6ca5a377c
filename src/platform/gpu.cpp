/*
 * Scans the folder's entry names without throwing: a failed open or a failed step ends the loop,
 * which answers false.
 */
#include "platform/gpu.hpp"

#include <string>
#include <system_error>

namespace qrv::platform {

bool has_gpu_render_node(const std::filesystem::path& dri_dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

}  // namespace qrv::platform
