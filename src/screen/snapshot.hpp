#pragma once
// One still picture of a window as a PNG file, and the OCR session's last frame as a work file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace qrv::screen {

inline constexpr const char* kSnapshotFileName = "quorvilanth_ocr_snapshot.png";
inline constexpr const char* kOcrFrameFileName = "quorvilanth_ocr_frame.png";

// Captures the window's first frame into `path`. Calls run one at a time, and each call's
// capture thread has ended when it returns, so a late frame never overwrites a newer picture.
// Errors: "capture start failed: {}", "timed out waiting for a frame", "window closed before a
// frame arrived", "saving snapshot failed: {}".
VoidResult capture_window_snapshot(int64_t window, const std::filesystem::path& path,
                                   std::chrono::milliseconds wait = std::chrono::seconds(5));

// The snapshot command's body: the picture in the work folder's fixed file; the path as text.
Result<std::string> snapshot_window(int64_t window);

// Writes last_ocr_frame() to the work folder's fixed file and gives its path as text; "no OCR
// frame captured yet" before the first frame was handed over.
Result<std::string> write_ocr_frame_file();

// Writes `bytes` to `path`, replacing it: a temporary file beside it renamed over it, so a
// reader never sees half a picture. Fails with the system's text.
VoidResult write_file_replacing(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace qrv::screen
