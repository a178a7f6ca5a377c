#pragma once
// Whether this machine has a GPU that programs can render with.
#include <filesystem>

namespace qrv::platform {

// True when `dri_dir` holds a DRM render node (renderD*), the device through which Mesa and
// the proprietary drivers render on a GPU. Without one, OpenGL falls back to a software
// rasterizer. A folder that is missing or unreadable counts as no GPU.
bool has_gpu_render_node(const std::filesystem::path& dri_dir = "/dev/dri");

}  // namespace qrv::platform
