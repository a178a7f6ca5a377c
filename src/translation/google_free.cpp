/*
 * Translates a request line by line, each non-blank line with its own GET, and joins the segments
 * of each JSON reply. google_free_translate settles the base and language codes once, then for
 * each line forms the URL, sends it, checks transport, status and body, parses the JSON and
 * extracts the text. Results are appended in input order, so result line i belongs to input line
 * i. A failure discards the lines already translated.
 */
#include <cstdlib>

#include "common/strings.hpp"
#include "translation/http.hpp"
#include "translation/providers.hpp"

namespace qrv::translation {
namespace {

using nlohmann::json;

constexpr const char* kDefaultFreeBase = "https://translate.googleapis.com";

std::string parser_message(const std::exception& e) {
  std::string text = e.what();
  // Keeps what follows the bracketed prefix: "[json.exception.parse_error.101] parse error"
  // becomes "parse error". Text without a prefix stays whole.
  if (!text.empty() && text.front() == '[') {
    if (auto close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
  }
  return "error decoding response body: " + text;
}

}  // namespace

std::string google_free_base() {
  const char* env = std::getenv("QUORVILANTH_FREE_TRANSLATE_BASE");
  // A variable that is set but empty counts as unset. Trailing slashes go because google_free_url
  // starts its path with "/".
  std::string base = (env && *env) ? env : kDefaultFreeBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string google_free_lang(const std::string& code) { return code == "zh" ? "zh-CN" : code; }

std::string form_urlencode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so a byte of 0x80 or above gives a table index from 0 to 15 below and not a negative
  // one.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Works on bytes, not characters: "é" in UTF-8 is C3 A9 and becomes "%C3%A9".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::string google_free_url(const std::string& base, const std::string& sl, const std::string& tl,
                            const std::string& line) {
  // Encoding keeps a "&" or "=" in the line from ending the q parameter early; `base` goes in as
  // it is.
  return base + "/translate_a/single?client=gtx&sl=" + form_urlencode(sl) +
         "&tl=" + form_urlencode(tl) + "&dt=t&q=" + form_urlencode(line);
}

// The first element of the reply lists the segments, each with its text at index 0: [[["Hallo
// "],["Welt"]]] gives "Hallo Welt".
std::optional<std::string> google_free_extract(const json& reply) {
  if (!reply.is_array() || reply.empty() || !reply[0].is_array()) return std::nullopt;
  std::optional<std::string> out;
  for (const auto& segment : reply[0]) {
    if (!segment.is_array() || segment.empty() || !segment[0].is_string()) continue;
    // Created at the first string segment, so absent means no segment at all, while a segment
    // holding "" still gives a present, empty result.
    if (!out) out.emplace();
    *out += segment[0].get_ref<const std::string&>();
  }
  return out;
}

ProviderResult google_free_translate(const TranslateRequest& request) {
  HttpClient client;  // shared by the call's requests, so they may reuse one connection
  const std::string base = google_free_base();
  const std::string sl = google_free_lang(request.source_lang);
  const std::string tl = google_free_lang(request.target_lang);

  TranslateResult result;
  result.provider = "google-free";
  result.cost_estimate_usd = 0.0;
  result.cached = false;
  result.lines.reserve(request.lines.size());

  for (const auto& line : request.lines) {
    // The empty entry keeps later lines at their index. Trimming serves only this test; other
    // lines are sent with their whitespace.
    if (trim_unicode_ws(line).empty()) {
      result.lines.emplace_back();
      continue;
    }
    HttpRequest http;
    http.method = "GET";
    http.url = google_free_url(base, sl, tl, line);
    http.headers = {"User-Agent: Mozilla/5.0"};
    http.follow_redirects = true;
    auto reply = client.send(http);
    if (!reply) return tl::unexpected(TranslationError::network(reply.error()));
    if (reply->status < 200 || reply->status > 299) {
      return tl::unexpected(
          TranslationError::http(static_cast<std::uint16_t>(reply->status), reply_text(*reply)));
    }
    // Checked before parsing, so a body cut short is reported with its transfer error and not as
    // bad JSON.
    if (reply->body_error) {
      return tl::unexpected(
          TranslationError::parse("error decoding response body: " + *reply->body_error));
    }
    json parsed;
    try {
      parsed = json::parse(reply->body);
    } catch (const std::exception& e) {
      return tl::unexpected(TranslationError::parse(parser_message(e)));
    }
    auto text = google_free_extract(parsed);
    if (!text) {
      // A line with text that comes back with nothing usable was not translated; an empty
      // result here would pass for a translation.
      return tl::unexpected(TranslationError::parse(
          "no translated segment in response: " +
          parsed.dump(-1, ' ', false, json::error_handler_t::replace)));
    }
    result.lines.push_back(std::move(*text));
  }
  return result;
}

}  // namespace qrv::translation
