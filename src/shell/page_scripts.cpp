// The scripts every page gets at document start; their text lives in page_scripts/*.js.
#include <string>
#include <string_view>

#include "shell/internal.hpp"

namespace qrv::shell::detail {

extern const char* const kBridgeScript;
extern const char* const kDragRegionScript;

namespace {

void replace_once(std::string& text, std::string_view placeholder, const std::string& value) {
  if (auto at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
}

}  // namespace

std::vector<std::string> page_scripts(const std::string& label, bool automation) {
  // JSON text is a JavaScript expression, so a label can never end the literal early.
  std::string bridge = kBridgeScript;
  replace_once(bridge, "__QRV_LABEL__", dump_json(label));
  replace_once(bridge, "__QRV_AUTOMATION__", automation ? "true" : "false");
  replace_once(bridge, "__QRV_MAX_MESSAGE__", std::to_string(kMaxMessageBytes));
  replace_once(bridge, "__QRV_MESSAGE_TOO_LARGE__", dump_json(std::string(kMessageTooLarge)));
  return {std::move(bridge), kDragRegionScript};
}

}  // namespace qrv::shell::detail
