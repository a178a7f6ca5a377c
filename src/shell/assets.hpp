#pragma once
// The front-end's files, brotli-compressed into the executable at build time (those that are
// compressed already are stored as they are), and the handler that serves them to the web views
// under the composed content security policy.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"

namespace qrv::config {

struct CompressedAsset {
  std::string_view path;        // "/assets/main-XXXX.js"
  const unsigned char* data;
  size_t size;
  // False: `data` is the file itself. Gzip files (the dictionary) shrink by a few percent under
  // brotli but cost a full decode on the main thread for every request.
  bool brotli = true;
};

struct HashSource {
  std::string_view source;      // "'sha256-…'"
  bool for_script;              // false: style directive
};

struct PageHashSources {
  std::string_view page;
  const HashSource* sources;
  size_t count;
};

struct EmbeddedAssetTable {
  const CompressedAsset* compressed_assets;  // sorted by path
  size_t asset_count;
  const HashSource* script_hash_sources;
  size_t script_hash_count;
  const PageHashSources* page_hash_sources;
  size_t page_count;

  // Plain bytes of a path; nothing when the path is unknown or its stream is broken.
  std::optional<std::string> get(std::string_view path) const;
  const CompressedAsset* find(std::string_view path) const;
  // The script hash sources followed by the page's own.
  std::vector<HashSource> csp_hashes(std::string_view page) const;
};

// Linked in from the build step's generated table.
const EmbeddedAssetTable& embedded_asset_table();

}  // namespace qrv::config

namespace qrv::shell {

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::optional<std::string> csp;  // set for pages
  std::string body;
};

// Answers one request for the app's own origin. `nonce` gives a fresh number per placeholder.
AssetResponse serve_asset(const config::EmbeddedAssetTable& table, const std::string& policy,
                          std::string_view url_path, unsigned long long (*nonce)() = nullptr);

// The policy text of one page: directives completed with nonces and hashes. Placeholders in
// `page` are replaced in place.
std::string compose_page_policy(const std::string& policy,
                                const std::vector<config::HashSource>& hashes, std::string& page,
                                unsigned long long (*nonce)());

extern const char* const kScriptNoncePlaceholder;
extern const char* const kStyleNoncePlaceholder;

std::string content_type_for(std::string_view path, std::string_view bytes);

}  // namespace qrv::shell
