// The title of the focused window, which names the game a line most likely came from.
#include "capture/capture.hpp"

namespace qrv::capture {

std::optional<std::string> foreground_window_title() { return std::nullopt; }

}  // namespace qrv::capture
