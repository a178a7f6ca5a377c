#pragma once
// Translation: the request and result records, the two providers behind one entry
// (`translate_with_fallback`) and the in-process store of the generative provider's API key.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace qrv::translation {

enum class Register { Casual, Neutral, Formal, Preserve };
enum class TranslationMode { Quick, Reflective };

struct GlossaryPair {
  std::string source;
  std::string target;
};

struct TranslateRequest {
  std::vector<std::string> lines;
  std::string source_lang;
  std::string target_lang;
  std::optional<std::vector<std::string>> context;
  std::optional<std::vector<GlossaryPair>> glossary;
  // `register` is a reserved word in C++; the JSON key stays "register".
  std::optional<Register> register_;
  std::optional<TranslationMode> mode;
};

struct TranslateResult {
  std::vector<std::string> lines;
  std::string provider;  // "noop", "gemini" or "google-free"
  double cost_estimate_usd = 0.0;
  bool cached = false;
};

// Payload of `text-translated`.
struct TranslatedText {
  std::string text;
  std::string translation;
};

// A provider's failure; `text()` is what callers see.
struct TranslationError {
  enum class Kind { MissingApiKey, Network, Http, Parse };
  Kind kind = Kind::Parse;
  // MissingApiKey: the variable's name; Network: the HTTP client's description;
  // Http: the response body text; Parse: the description of the unusable reply.
  std::string detail;
  std::uint16_t status = 0;  // Http only

  static TranslationError missing_api_key(std::string variable);
  static TranslationError network(std::string description);
  static TranslationError http(std::uint16_t status, std::string body);
  static TranslationError parse(std::string description);

  std::string text() const;
};

// Reads the `req` argument of `translate`. The failure is the JSON reader's reason alone
// (e.g. "missing field `lines`"); the dispatcher wraps it in its invalid-argument message.
Result<TranslateRequest> read_translate_request(const nlohmann::ordered_json& value);

// Keys in the order lines, provider, cost_estimate_usd, cached.
nlohmann::ordered_json to_json(const TranslateResult& result);
// Keys in the order text, translation.
nlohmann::ordered_json to_json(const TranslatedText& payload);

// The `text-translated` payload for a source text and its result (lines joined with "\n").
TranslatedText make_translated_text(const std::string& source_text, const TranslateResult& result);

// The one entry to translation. Blocking: performs the HTTP exchanges on the calling thread,
// so run it on a worker or blocking-pool thread, never on the GTK main thread. An empty request
// answers "noop" at once. With a key in the store the generative provider is tried first and
// any failure of it falls back to the free provider; the error is the free provider's text.
Result<TranslateResult> translate_with_fallback(const TranslateRequest& request);

// Body of the synchronous command `set_gemini_api_key` (reply null). The value is trimmed of
// white space; an empty or blank value clears the key. A value holding a NUL or another control
// character (which would break the request header) is refused with a message that says why
// (never the key itself) and the previous key is kept.
VoidResult set_gemini_api_key(const std::string& key);

// Start-up calls this once, after the .env file was applied and before worker threads run:
// moves GEMINI_API_KEY from the process environment into the key store and removes it from the
// environment, so that child processes do not inherit it; the text it had in the environment
// block the process started with is overwritten, so /proc/PID/environ no longer shows it.
void seed_gemini_api_key_from_env();

}  // namespace qrv::translation
