/*
 * Answers page requests from a table of assets built into the program, and completes the content
 * security policy of each HTML page it hands out. serve_asset turns the URL into a key, tries a
 * few candidate paths in the table, unpacks the first that can be read and picks its content type.
 * For HTML it then has compose_page_policy write fresh nonces into the body and the same numbers
 * into the policy, so the two belong to one response and must be sent together.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <random>

#include <brotli/decode.h>
#include <sys/random.h>

#include "common/strings.hpp"

namespace qrv::config {

// Binary search, so the table must be sorted by path in byte order; an entry out of place may not
// be found. The match is exact, and the pointer returned points into the table itself.
const CompressedAsset* EmbeddedAssetTable::find(std::string_view path) const {
  auto end = compressed_assets + asset_count;
  auto it = std::lower_bound(compressed_assets, end, path,
                             [](const CompressedAsset& a, std::string_view p) { return a.path < p; });
  if (it == end || it->path != path) return nullptr;
  return it;
}

// An empty result means either no such path or data that would not decompress; callers that need
// to tell them apart must call find first.
std::optional<std::string> EmbeddedAssetTable::get(std::string_view path) const {
  const CompressedAsset* a = find(path);
  if (!a) return std::nullopt;
  if (!a->brotli) return std::string(reinterpret_cast<const char*>(a->data), a->size);
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = a->size;
  const uint8_t* next_in = a->data;
  BrotliDecoderResult r;
  do {
    char buf[65536];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is what the decoder left unused, so only the bytes it wrote in this round are
    // appended.
    out.append(buf, sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A truncated stream ends the loop by asking for more input, which is not success, so partial
  // output is never returned.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// The hashes shared by all pages come first, then those of the page whose path matches exactly; an
// unknown page gets the shared ones alone.
std::vector<HashSource> EmbeddedAssetTable::csp_hashes(std::string_view page) const {
  std::vector<HashSource> out(script_hash_sources, script_hash_sources + script_hash_count);
  for (size_t i = 0; i < page_count; ++i)
    if (page_hash_sources[i].page == page)
      out.insert(out.end(), page_hash_sources[i].sources,
                 page_hash_sources[i].sources + page_hash_sources[i].count);
  return out;
}

}  // namespace qrv::config

namespace qrv::shell {

const char* const kScriptNoncePlaceholder = "__QRV_SCRIPT_NONCE__";
const char* const kStyleNoncePlaceholder = "__QRV_STYLE_NONCE__";

namespace {

unsigned long long system_nonce() {
  unsigned long long v = 0;
  // A failed or short read falls back to two draws of random_device, one for each 32-bit half.
  if (getrandom(&v, sizeof v, 0) != sizeof v) {
    static std::random_device rd;
    v = (static_cast<unsigned long long>(rd()) << 32) ^ rd();
  }
  return v;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Replaces each placeholder with a fresh number; returns one "'nonce-N'" source per number.
std::vector<std::string> replace_nonces(std::string& page, std::string_view placeholder,
                                        unsigned long long (*nonce)()) {
  std::vector<std::string> sources;
  size_t pos = 0;
  while ((pos = page.find(placeholder, pos)) != std::string::npos) {
    std::string n = std::to_string(nonce());
    page.replace(pos, placeholder.size(), n);
    // The search resumes after the inserted digits, so each placeholder gets its own number and
    // the loop moves on.
    pos += n.size();
    sources.push_back("'nonce-" + n + "'");
  }
  return sources;
}

}  // namespace

// Splits the policy into directives, adds the page's sources and joins them again, changing the
// page in place. With the policy "default-src 'self'; script-src 'self'", no hashes, one script
// placeholder and the nonce 7, the result is "default-src 'self'; script-src 'self' 'nonce-7'". A
// null nonce function selects the system's random numbers.
std::string compose_page_policy(const std::string& policy,
                                const std::vector<config::HashSource>& hashes, std::string& page,
                                unsigned long long (*nonce)()) {
  if (!nonce) nonce = system_nonce;
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  size_t start = 0;
  // The bound includes the size itself, so an empty policy or one ending in ";" yields a last
  // empty part, which has no name and is dropped.
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    std::string_view part(policy.data() + start,
                          (end == std::string::npos ? policy.size() : end) - start);
    Directive d;
    size_t i = 0;
    auto next_word = [&](std::string& w) {
      while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
      size_t b = i;
      while (i < part.size() && part[i] != ' ' && part[i] != '\t') ++i;
      w.assign(part.substr(b, i - b));
      return !w.empty();
    };
    std::string w;
    if (next_word(w)) {
      d.name = w;
      while (next_word(w)) d.sources.push_back(w);
      directives.push_back(std::move(d));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }

  auto complete = [&](const char* directive, std::string_view placeholder, bool script) {
    std::vector<std::string> add = replace_nonces(page, placeholder, nonce);
    for (const auto& h : hashes)
      if (h.for_script == script) add.emplace_back(h.source);
    // With nothing to add the directive must not be created: one with an empty source list would
    // block every script or style.
    if (add.empty()) return;
    for (auto& d : directives)
      if (d.name == directive) {
        d.sources.insert(d.sources.end(), add.begin(), add.end());
        return;
      }
    directives.push_back({directive, add});
  };
  complete("script-src", kScriptNoncePlaceholder, true);
  complete("style-src", kStyleNoncePlaceholder, false);

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

// SVG is text without a fixed signature, so its extension decides first. Otherwise leading bytes
// outrank the extension: a JPEG stored as "a.png" is served as image/jpeg. What neither identifies
// is taken for HTML.
std::string content_type_for(std::string_view path, std::string_view bytes) {
  if (ends_with(path, ".svg")) return "image/svg+xml";
  auto starts = [&](std::string_view magic) {
    return bytes.size() >= magic.size() && bytes.substr(0, magic.size()) == magic;
  };
  if (starts("\x1f\x8b")) return "application/gzip";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF8")) return "image/gif";
  // RIFF is a container that other formats share, so the form type at byte 8 has to match too.
  if (starts("RIFF") && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP") return "image/webp";
  // The explicit length is needed because the literal starts with a NUL; without it the view would
  // be empty and match any content.
  if (starts(std::string_view("\0asm", 4))) return "application/wasm";
  static const std::pair<const char*, const char*> by_ext[] = {
      {".html", "text/html"},       {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".png", "image/png"},
      {".ico", "image/vnd.microsoft.icon"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".txt", "text/plain"},       {".wasm", "application/wasm"}, {".gz", "application/gzip"},
  };
  std::string lower = to_lower_ascii(path);
  for (const auto& [ext, type] : by_ext)
    if (ends_with(lower, ext)) return type;
  return "text/html";
}

AssetResponse serve_asset(const config::EmbeddedAssetTable& table, const std::string& policy,
                          std::string_view url_path, unsigned long long (*nonce)()) {
  // The query and fragment are not part of the lookup.
  std::string_view raw = url_path;
  // Cut before decoding, so that an encoded "%3F" in a path does not start a query.
  if (auto q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw, true);
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.erase(0, 1);
  std::string key = "/" + path;

  // Tried in order: "/docs/?x=1" becomes the key "/docs", then "/docs.html", "/docs/index.html"
  // and at last the root page, which lets paths known only to the page's own scripts load it.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  const std::string* found = nullptr;
  std::optional<std::string> bytes;
  for (const auto& c : candidates) {
    if (table.find(c)) {
      bytes = table.get(c);
      // An entry that is present but fails to unpack is passed over for the next candidate.
      if (bytes) {
        found = &c;
        break;
      }
    }
  }
  AssetResponse resp;
  if (!found) {
    resp.status = 404;
    resp.content_type = "text/plain";
    resp.body = "not found";
    return resp;
  }
  resp.body = std::move(*bytes);
  // Typing goes by the requested path first (so a fallback page is still "text/html").
  resp.content_type = content_type_for(ends_with(*found, ".html") ? *found : key, resp.body);
  if (ends_with(*found, ".html")) {
    // Invalid UTF-8 in a page becomes U+FFFD before the policy is composed.
    resp.body = to_valid_utf8(resp.body);
    // Hashes are looked up by the path that was found, not the one requested, since a fallback
    // serves the root page's inline code.
    resp.csp = compose_page_policy(policy, table.csp_hashes(*found), resp.body, nonce);
  }
  return resp;
}

}  // namespace qrv::shell
