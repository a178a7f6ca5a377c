// The dispatch between the two providers and the API-key store.
#include "translation/translation.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/strings.hpp"
#include "translation/providers.hpp"

namespace qrv::translation {
namespace {

// The key lives here rather than in the process environment: worker threads would read the
// environment while the main thread writes it, and child processes would inherit it.
struct KeyStore {
  std::mutex lock;
  std::optional<std::string> key;
};

KeyStore& key_store() {
  static KeyStore store;
  return store;
}

std::optional<std::string> current_key() {
  auto& store = key_store();
  std::lock_guard guard(store.lock);
  return store.key;
}

// A control character (CR, LF, NUL…) would end or split the header line the key is sent in.
bool holds_control_character(std::string_view key) {
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

void set_gemini_api_key(const std::string& key) {
  const std::string_view trimmed = trim_unicode_ws(key);
  if (!trimmed.empty() && (holds_control_character(trimmed) || !is_valid_utf8(trimmed))) return;
  auto& store = key_store();
  std::lock_guard guard(store.lock);
  if (trimmed.empty()) {
    store.key.reset();
  } else {
    store.key = std::string(trimmed);
  }
}

void seed_gemini_api_key_from_env() {
  const char* env = std::getenv("GEMINI_API_KEY");
  if (env) {
    set_gemini_api_key(env);
    ::unsetenv("GEMINI_API_KEY");
  }
}

Result<TranslateResult> translate_with_fallback(const TranslateRequest& request) {
  if (request.lines.empty()) {
    TranslateResult noop;
    noop.provider = "noop";
    return noop;
  }
  // Read once: a key set while this translation runs applies from the next one on.
  const std::optional<std::string> key = current_key();
  if (key) {
    auto gemini = gemini_translate(request, key);
    if (gemini) return std::move(*gemini);
    std::fprintf(stderr, "Gemini translate failed (%s); falling back to free Google\n",
                 gemini.error().text().c_str());
    std::fflush(stderr);
  }
  auto free = google_free_translate(request);
  if (free) return std::move(*free);
  return fail(free.error().text());
}

}  // namespace qrv::translation
