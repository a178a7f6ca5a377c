#pragma once
// The two providers and the pure pieces of their requests and replies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "translation/translation.hpp"

namespace qrv::translation {

using ProviderResult = tl::expected<TranslateResult, TranslationError>;

// --- generative provider ---

// One generateContent call for the whole request. `api_key` absent gives MissingApiKey. The key
// travels only in the x-goog-api-key header and is scrubbed from every failure text.
ProviderResult gemini_translate(const TranslateRequest& request,
                                const std::optional<std::string>& api_key);

// QUORVILANTH_GEMINI_BASE, else the public models endpoint; no trailing "/".
std::string gemini_base();
// GEMINI_MODEL when set and valid UTF-8 (even empty), else "gemini-2.5-flash".
std::string gemini_model();
// "{base}/{model percent-encoded}:generateContent".
std::string gemini_endpoint(const std::string& base, const std::string& model);
// The compact request body, keys in byte order.
std::string gemini_request_body(const TranslateRequest& request);
// Steps after a 2xx reply: JSON, candidate text, numbered lines, cost.
ProviderResult gemini_read_reply(const std::string& body, std::size_t expected_lines);
// A usage count: a JSON integer without sign that fits 64 bits unsigned, else 0.
std::uint64_t token_count(const nlohmann::json& reply, const char* field);
double gemini_cost(std::uint64_t prompt_tokens, std::uint64_t candidate_tokens);

// --- free web provider ---

// One GET per non-blank line, strictly in order; the first failure ends the call.
ProviderResult google_free_translate(const TranslateRequest& request);

// QUORVILANTH_FREE_TRANSLATE_BASE, else the public endpoint's scheme and host; no trailing "/".
std::string google_free_base();
std::string google_free_lang(const std::string& code);  // "zh" is sent as "zh-CN"
// application/x-www-form-urlencoded: space as "+", all but A-Z a-z 0-9 * - . _ percent-encoded.
std::string form_urlencode(std::string_view text);
std::string google_free_url(const std::string& base, const std::string& sl, const std::string& tl,
                            const std::string& line);
// The concatenated segments of a reply, or absent when the reply holds no usable segment.
std::optional<std::string> google_free_extract(const nlohmann::json& reply);

}  // namespace qrv::translation
