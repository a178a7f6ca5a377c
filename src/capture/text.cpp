// Pure text rules of capture: the Japanese-looking test, the LunaTranslator frame, the host's
// UTF-16LE commands and output lines, and the stream choice.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <tuple>

#include "capture/capture.hpp"
#include "capture/utf.hpp"

namespace qrv::capture {

// True for 2 to 500 scalar values with at least one in the kana, main Han or halfwidth katakana
// ranges. One kana alone fails, the same kana with "!" passes, and so does Chinese text; Han
// outside U+4E00 to U+9FFF does not count.
bool is_cjk_text(std::string_view text) {
  size_t count = 0;
  bool kana_or_han = false;
  for_each_scalar(text, [&](char32_t c) {
    ++count;
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xFF66 && c <= 0xFF9D))
      kana_or_han = true;
  });
  return count >= 2 && count <= 500 && kana_or_han;
}

// Anything that is not a JSON string, or an object whose "text" is a string, comes back as the
// whole frame: {"text":5} is returned unchanged, while {"text":"a"} gives a.
std::string extract_ws_text(std::string_view frame) {
  json v = json::parse(frame, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse failure yields a discarded value, so plain text frames take this
  // path.
  if (v.is_discarded()) return std::string(frame);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object()) {
    auto it = v.find("text");
    if (it != v.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(frame);
}

namespace {

// Ends the command with CR LF and writes each unit low byte first, whatever the machine's byte
// order: "P" becomes 50 00.
std::string utf16le_line(std::string_view utf8) {
  std::u16string units = utf8_to_utf16(utf8);
  units += u"\r\n";
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

}  // namespace

// For pid 1234 this is 13 characters plus CR LF, so 15 units and 30 bytes.
std::string attach_command_bytes(uint32_t pid) {
  return utf16le_line("attach -P" + std::to_string(pid));
}

Result<std::string> hook_command_bytes(std::string_view hookcode, uint32_t pid) {
  // The host reads one command per line, so CR and LF are the only characters that could end
  // this command and start another; every other character is the host's to judge.
  size_t brk = hookcode.find_first_of("\r\n");
  // Refused rather than stripped; a line feed is reported as U+000A. The message takes 49 bytes
  // with its terminator, so it fits the buffer.
  if (brk != std::string_view::npos) {
    char cause[64];
    std::snprintf(cause, sizeof cause, "the hook code holds the control character U+%04X",
                  static_cast<unsigned>(static_cast<unsigned char>(hookcode[brk])));
    return fail(cause);
  }
  return utf16le_line(std::string(hookcode) + " -P" + std::to_string(pid));
}

// "[1:2:3:4:5:Name:CODE] text" gives id 1, name Name, hookcode CODE and text "text". A shorter
// header leaves name or hookcode empty, and fields past the seventh are ignored.
std::optional<HookerLine> parse_hooker_line(std::string_view line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  std::string_view rest = line.substr(1);
  // The first "] " ends the header, so the text may hold further ones.
  size_t sep = rest.find("] ");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, sep);
  std::vector<std::string_view> fields;
  // Pushes at least one field even for an empty header, so fields[0] exists below.
  for (size_t start = 0;;) {
    size_t colon = header.find(':', start);
    fields.push_back(header.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (fields[0].empty()) return std::nullopt;
  HookerLine out;
  out.id = fields[0];
  if (fields.size() > 5) out.name = fields[5];
  if (fields.size() > 6) out.hookcode = fields[6];
  out.text = rest.substr(sep + 2);
  return out;
}

// Returns true when a line is complete, and writes to line only then; an empty line counts as
// complete.
bool HookerLineSplitter::push(uint16_t unit, std::string& line) {
  if (unit == u'\n') {
    bool dropped = overlong_;
    if (!dropped) line = utf16_to_utf8_lossy(buf_);
    buf_.clear();  // keeps its storage for the next line
    overlong_ = false;
    return !dropped;
  }
  // CR is dropped wherever it stands; after an overlong line was given up, its remaining units are
  // skipped up to the newline.
  if (unit == u'\r' || overlong_) return false;
  // Tested before the push, so the buffer stays within the limit. The flag set here keeps the
  // message to one per line.
  if (buf_.size() >= kMaxHookerLineUnits) {
    std::cerr << "[capture] dropped a text-hooker output line longer than "
              << kMaxHookerLineUnits * 2 / (1024 * 1024) << " MiB\n";
    overlong_ = true;
    std::u16string().swap(buf_);  // a rare line this long need not keep its storage
    return false;
  }
  buf_.push_back(static_cast<char16_t>(unit));
  return false;
}

// An odd trailing byte is kept in the members for the next call, so chunks may be cut anywhere.
// on_line gets a string that the next line overwrites, so it must copy what it keeps.
void HookerLineSplitter::feed(std::string_view bytes,
                              const std::function<void(const std::string&)>& on_line) {
  std::string line;
  for (char ch : bytes) {
    auto b = static_cast<uint8_t>(ch);
    if (!have_low_byte_) {
      low_byte_ = b;
      have_low_byte_ = true;
      continue;
    }
    have_low_byte_ = false;
    if (push(static_cast<uint16_t>(low_byte_ | (b << 8)), line)) on_line(line);
  }
}

std::optional<std::string> choose_hook_stream(
    const std::optional<std::string>& selected, const std::optional<std::string>& saved_hookcode,
    const std::vector<std::pair<std::string, HookStreamStats>>& streams) {
  if (selected) return selected;
  auto best_of = [&](auto&& eligible) -> std::optional<std::string> {
    const std::pair<std::string, HookStreamStats>* best = nullptr;
    // Most Japanese lines first, then most characters, then the greater id as text, so "9" beats
    // "10". The id makes the result independent of the order of streams, which comes from a hash
    // map.
    auto key = [](const std::pair<std::string, HookStreamStats>& s) {
      return std::tie(s.second.cjk_lines, s.second.cjk_chars, s.first);
    };
    for (const auto& s : streams)
      if (eligible(s.second) && (!best || key(*best) < key(s))) best = &s;
    if (!best) return std::nullopt;
    return best->first;
  };
  // A saved hook code needs just one Japanese line. If no such stream has one yet, the general
  // rule below still applies and may pick another stream.
  if (saved_hookcode) {
    auto pick = best_of([&](const HookStreamStats& s) {
      return s.hookcode == *saved_hookcode && s.cjk_lines > 0;
    });
    if (pick) return pick;
  }
  return best_of([](const HookStreamStats& s) { return s.cjk_lines > 0 && s.line_count >= 3; });
}

}  // namespace qrv::capture
