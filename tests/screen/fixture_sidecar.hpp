#pragma once
// Puts our fixture sidecar (tests/screen/ocr_sidecar.py) where the program looks for it: a
// temp profile becomes the working directory and gets python/ocr_sidecar.py.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "../support/temp_profile.hpp"

namespace qrv::testing {

// pyenv's shims are shell scripts that read standard input before they hand over to Python, so
// they would swallow the first request line: the tests run the interpreter itself.
inline void use_plain_python() {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::string kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && dir.find("/.pyenv/") == std::string::npos) kept += (kept.empty() ? "" : ":") + dir;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  ::setenv("PATH", kept.c_str(), 1);
}

// The new working directory, or an empty path when it could not be set up.
inline std::filesystem::path enter_fixture_sidecar_profile(const std::string& prefix) {
  namespace fs = std::filesystem;
  fs::path root = make_temp_profile(prefix);
  if (root.empty()) return {};
  std::error_code ec;
  fs::create_directories(root / "python", ec);
  fs::copy_file(fs::path(std::getenv("QRV_SOURCE_DIR")) / "tests/screen/ocr_sidecar.py", root / "python/ocr_sidecar.py", ec);
  if (ec || ::chdir(root.c_str()) != 0) return {};
  use_plain_python();
  return root;
}

}  // namespace qrv::testing
