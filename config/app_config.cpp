/*
 * Builds the program's fixed configuration in code: its identity, two windows, the content
 * security policy and the icons. The configuration is made once, on first use, and shared
 * read-only from then on; the package record is derived from it, with the version text parsed into
 * numbers. The default window icon is drawn separately, pixel by pixel, while the program's
 * statics are initialised.
 */
#include "app_config.hpp"

#include "common/strings.hpp"

#include <array>
#include <stdexcept>

namespace qrv::config {
namespace {

// The separator goes in only once something has been written, so {"a", "b"} gives "a; b" and an
// empty list gives an empty string.
std::string join_policy(const std::vector<std::string>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

AppConfig make_config() {
  AppConfig c;
  c.product_name = "Quorvilanth";
  c.version_text = "0.1.0";
  c.identifier = "com.quorvilanth.app";
  c.frontend_dist = "../dist";
  c.dev_url = "http://localhost:1422/";

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Quorvilanth";
  main.width = 1200;
  main.height = 800;
  main.min_width = 900;
  main.min_height = 600;
  main.visible = true;
  main.focus = true;
  main.decorations = true;
  main.closing_ends_program = true;
  main.parent_of_dialogs = true;

  // The overlay starts as a copy of the main window, so a setting added to main above also reaches
  // the overlay unless it is reset here. That is why the two role flags are switched off again
  // below.
  WindowConfig overlay = main;
  overlay.label = "overlay";
  overlay.url = "overlay.html";
  overlay.title = "";
  overlay.width = 420;
  overlay.height = 360;
  overlay.min_width = 240;
  overlay.min_height = 160;
  overlay.visible = false;
  overlay.focus = false;
  overlay.decorations = false;
  overlay.transparent = true;
  overlay.always_on_top = true;
  overlay.skip_taskbar = true;
  overlay.closing_ends_program = false;
  overlay.parent_of_dialogs = false;
  overlay.utility_type_hint = true;

  c.windows = {main, overlay};

  // The origins a web view uses for custom schemes served over plain HTTP.
  const std::string localvideo_origin = "http://localvideo.localhost";
  const std::string ipc_origin = "http://ipc.localhost";
  c.csp = join_policy({
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob: localvideo: " + localvideo_origin,
      "media-src 'self' blob: data: localvideo: " + localvideo_origin,
      "font-src 'self' data:",
      "connect-src 'self' ipc: " + ipc_origin,
      "object-src 'none'",
      "base-uri 'self'",
      "frame-ancestors 'none'",
  });
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
             "icons/icon.ico"};
  return c;
}

}  // namespace

const AppConfig& app_config() {
  static const AppConfig config = make_config();
  return config;
}

SemVer parse_semver(const std::string& text) {
  SemVer v;
  size_t pos = 0;
  int* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t end = text.find('.', pos);
    std::string piece = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos ||
        (piece.size() > 1 && piece[0] == '0'))
      throw std::invalid_argument("invalid version text: " + text);
    *parts[i] = std::stoi(piece);
    // The first two parts must be followed by a dot and the third must end the text.
    if (i < 2) {
      if (end == std::string::npos) throw std::invalid_argument("invalid version text: " + text);
      pos = end + 1;
    } else if (end != std::string::npos) {
      throw std::invalid_argument("invalid version text: " + text);
    }
  }
  return v;
}

// Parses the version on each call, so a malformed version_text in make_config() would surface here
// as an exception.
PackageInfo package_info() {
  PackageInfo p;
  p.name = app_config().product_name;
  p.version = parse_semver(app_config().version_text);
  p.authors = "";
  p.description = "Quorvilanth \u2014 language immersion mining tool";
  p.crate_name = "quorvilanth";
  return p;
}

bool WindowPattern::matches(const std::string& label) const { return glob_match(pattern, label); }

// A small 16x16 RGBA mark: a red disc on transparent ground.
static std::array<unsigned char, 1024> make_icon() {
  std::array<unsigned char, 1024> px{};
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      // Doubling the coordinates keeps the centre, 7.5, in whole numbers. Pixel (7, 7) gives 1 + 1
      // = 2, inside 225; (7, 0) gives 1 + 225 = 226, just outside, so the outermost rows and
      // columns stay transparent.
      int dx = 2 * x - 15, dy = 2 * y - 15;
      bool in = dx * dx + dy * dy <= 15 * 15;
      unsigned char* p = &px[(y * 16 + x) * 4];
      p[0] = 0xE9;
      p[1] = 0x45;
      p[2] = 0x60;
      p[3] = in ? 0xFF : 0x00;
    }
  return px;
}
static const std::array<unsigned char, 1024> kIcon = make_icon();
// The pointer refers to static storage: it stays valid until the program exits and is not the
// caller's to free.
const unsigned char* default_window_icon() { return kIcon.data(); }

}  // namespace qrv::config
