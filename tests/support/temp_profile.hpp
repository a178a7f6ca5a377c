#pragma once
// A throw-away profile for tests that start real tools: a temp folder with HOME, the XDG
// folders (the work files go to XDG_CACHE_HOME's) and a private XDG_RUNTIME_DIR inside it, set
// in this process's environment so every child started through inherited_environment() gets
// them too.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace qrv::testing {

// Returns the new folder, or an empty path when it could not be made.
inline std::filesystem::path make_temp_profile(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / (prefix + "_XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return {};
  fs::path root = tmpl;
  fs::create_directories(root / "home/.config");
  fs::create_directories(root / "home/.local/share");
  fs::create_directories(root / "home/.cache");
  fs::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "home/.local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "home/.cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  return root;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace qrv::testing
