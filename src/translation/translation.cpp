// The dispatch between the two providers and the API-key store.
#include "translation/translation.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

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

// The bounds of the environment block the kernel copied into the process at exec (what
// /proc/PID/environ shows): fields 50 and 51 of /proc/self/stat.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> initial_environment_block() {
  std::FILE* f = std::fopen("/proc/self/stat", "re");
  if (!f) return std::nullopt;
  std::string text;
  char buf[1024];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  // The command name (field 2) may hold blanks and parentheses; fields are counted after it.
  size_t at = text.rfind(')');
  if (at == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(at + 1));
  std::string field;
  std::uintptr_t start = 0, end = 0;
  for (int number = 3; number <= 51 && fields >> field; ++number) {
    if (number == 50) start = std::strtoull(field.c_str(), nullptr, 10);
    if (number == 51) end = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (start == 0 || end <= start) return std::nullopt;
  return std::make_pair(start, end);
}

}  // namespace

VoidResult set_gemini_api_key(const std::string& key) {
  const std::string_view trimmed = trim_unicode_ws(key);
  if (!trimmed.empty() && trimmed.find('\0') != std::string_view::npos)
    return fail("the API key was not set: it holds a NUL character");
  if (!trimmed.empty() && holds_control_character(trimmed))
    return fail("the API key was not set: it holds a control character, which cannot be sent in a request");
  if (!trimmed.empty() && !is_valid_utf8(trimmed)) return fail("the API key was not set: it is not valid UTF-8");
  auto& store = key_store();
  std::lock_guard guard(store.lock);
  if (trimmed.empty()) {
    store.key.reset();
  } else {
    store.key = std::string(trimmed);
  }
  return {};
}

void seed_gemini_api_key_from_env() {
  static constexpr std::string_view kEntry = "GEMINI_API_KEY=";
  const char* env = std::getenv("GEMINI_API_KEY");
  if (!env) return;
  if (auto r = set_gemini_api_key(env); !r) std::fprintf(stderr, "GEMINI_API_KEY: %s\n", r.error().c_str());
  // unsetenv only drops the pointers; the text stays in the block the kernel copied in at exec,
  // readable in /proc/PID/environ for as long as the process runs. Strings that setenv made
  // (from the .env file) live on the heap and are not shown there, so only the block's own are
  // wiped, after they left the environment.
  std::vector<char*> in_block;
  if (auto block = initial_environment_block()) {
    for (char** e = environ; *e; ++e) {
      auto at = reinterpret_cast<std::uintptr_t>(*e);
      if (at >= block->first && at < block->second && std::string_view(*e).starts_with(kEntry))
        in_block.push_back(*e);
    }
  }
  ::unsetenv("GEMINI_API_KEY");
  for (char* entry : in_block) {
    volatile char* p = entry;
    while (*p) *p++ = '\0';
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
