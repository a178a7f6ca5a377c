/*
 * Translates a whole request with one generateContent POST and turns the answer back into one
 * string per input line. gemini_translate drives the sequence: it builds URL, headers and body,
 * sends them, turns transport errors, non-2xx statuses and broken bodies into failures, and hands
 * the rest to gemini_read_reply. That walks the JSON down to the first candidate's text and lets
 * parse_numbered_lines cut it by the numbered tags that build_user_prompt put around the lines.
 * Failures from the send onwards pass through scrubbed, which masks the key in their detail.
 */
#include <cstdlib>

#include "common/strings.hpp"
#include "translation/http.hpp"
#include "translation/prompt.hpp"
#include "translation/providers.hpp"

namespace qrv::translation {
namespace {

using nlohmann::json;

constexpr const char* kDefaultGeminiBase = "https://generativelanguage.googleapis.com/v1beta/models";
constexpr const char* kDefaultModel = "gemini-2.5-flash";

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A server may echo what it was sent; the key must not reach any text we pass on.
std::string scrub_key(std::string text, const std::string& key) {
  // An empty key would match at every position, and the loop would insert markers without end.
  if (key.empty()) return text;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "[redacted]");
    // Steps over the 10 characters of "[redacted]"; otherwise a key such as "red" would match
    // inside its own marker forever.
    at += 10;
  }
  return text;
}

TranslationError scrubbed(TranslationError error, const std::string& key) {
  error.detail = scrub_key(std::move(error.detail), key);
  return error;
}

std::string parser_message(const std::exception& e) {
  std::string text = e.what();
  // nlohmann prefixes its messages with "[json.exception.…] ".
  if (!text.empty() && text.front() == '[') {
    if (auto close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
  }
  return "error decoding response body: " + text;
}

// The pointer leads into `v` and holds only while that value lives unchanged. Null covers both a
// missing key and a value that is no object.
const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

const json* first_element(const json* v) {
  // Null is accepted, so the result of member can be passed in unchecked.
  if (!v || !v->is_array() || v->empty()) return nullptr;
  return &(*v)[0];
}

}  // namespace

std::string gemini_base() {
  const char* env = std::getenv("QUORVILANTH_GEMINI_BASE");
  if (env && *env) return strip_trailing_slashes(env);
  return kDefaultGeminiBase;
}

std::string gemini_model() {
  const char* env = std::getenv("GEMINI_MODEL");
  if (env && is_valid_utf8(env)) return env;
  return kDefaultModel;
}

std::string gemini_endpoint(const std::string& base, const std::string& model) {
  // The ":" is added after the encoding, so it stays literal whatever the model name holds.
  return base + "/" + percent_encode(model) + ":generateContent";
}

std::string gemini_request_body(const TranslateRequest& request) {
  // nlohmann::json keeps object keys sorted bytewise, which is the order the body needs.
  json body = json::object();
  // json::array is spelled out because nlohmann may read a bare brace list of pairs as an object.
  body["contents"] = json::array({json{{"parts", json::array({json{{"text", build_user_prompt(request)}}})},
                                       {"role", "user"}}});
  body["generationConfig"] = json{{"maxOutputTokens", 4096}, {"temperature", 0.0}, {"topP", 1.0}};
  body["systemInstruction"] =
      json{{"parts", json::array({json{{"text", build_system_prompt(request)}}})}};
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::uint64_t token_count(const json& reply, const char* field) {
  const json* usage = member(reply, "usageMetadata");
  const json* count = usage ? member(*usage, field) : nullptr;
  // Negative, fractional or missing counts give 0, so odd usage data lowers the cost estimate but
  // does not fail a translation.
  if (!count || !count->is_number_unsigned()) return 0;
  return count->get<std::uint64_t>();
}

double gemini_cost(std::uint64_t prompt_tokens, std::uint64_t candidate_tokens) {
  const double p = static_cast<double>(prompt_tokens);
  const double c = static_cast<double>(candidate_tokens);
  // Dollars per million tokens: 2000 prompt and 500 candidate tokens give 0.0002 + 0.0002 =
  // 0.0004.
  return (p / 1'000'000.0) * 0.1 + (c / 1'000'000.0) * 0.4;
}

ProviderResult gemini_read_reply(const std::string& body, std::size_t expected_lines) {
  json reply;
  try {
    reply = json::parse(body);
  } catch (const std::exception& e) {
    return tl::unexpected(TranslationError::parse("response not JSON: " + parser_message(e)));
  }
  // A step that finds nothing leaves null, which runs through the rest of the chain to the single
  // check below.
  const json* candidate = first_element(member(reply, "candidates"));
  const json* content = candidate ? member(*candidate, "content") : nullptr;
  const json* part = content ? first_element(member(*content, "parts")) : nullptr;
  const json* text = part ? member(*part, "text") : nullptr;
  if (!text || !text->is_string()) {
    return tl::unexpected(TranslationError::parse(
        "no candidate text in response: " +
        reply.dump(-1, ' ', false, json::error_handler_t::replace)));
  }
  const std::string& answer = text->get_ref<const std::string&>();
  auto lines = parse_numbered_lines(answer, expected_lines);
  if (!lines) {
    return tl::unexpected(TranslationError::parse(lines.error() + "\nraw output:\n" + answer));
  }
  TranslateResult result;
  result.lines = std::move(*lines);
  result.provider = "gemini";
  result.cost_estimate_usd =
      gemini_cost(token_count(reply, "promptTokenCount"), token_count(reply, "candidatesTokenCount"));
  result.cached = false;
  return result;
}

ProviderResult gemini_translate(const TranslateRequest& request,
                                const std::optional<std::string>& api_key) {
  if (!api_key) return tl::unexpected(TranslationError::missing_api_key("GEMINI_API_KEY"));
  const std::string& key = *api_key;

  HttpRequest http;
  http.method = "POST";
  http.body = gemini_request_body(request);
  http.url = gemini_endpoint(gemini_base(), gemini_model());
  http.headers = {"Content-Type: application/json", "x-goog-api-key: " + key};
  // Never follow a redirect: the key header would travel on to wherever it points.
  http.follow_redirects = false;

  HttpClient client;
  auto reply = client.send(http);
  if (!reply) return tl::unexpected(scrubbed(TranslationError::network(reply.error()), key));
  // Tested before body_error, so an error status is reported even when its body broke off.
  // Redirects are not followed, so a 3xx ends here too.
  if (reply->status < 200 || reply->status > 299) {
    return tl::unexpected(scrubbed(
        TranslationError::http(static_cast<std::uint16_t>(reply->status), reply_text(*reply)), key));
  }
  if (reply->body_error) {
    return tl::unexpected(scrubbed(
        TranslationError::parse("response not JSON: error decoding response body: " +
                                *reply->body_error),
        key));
  }
  // Blank input lines count as well: they were sent with tags, and the answer must return a block
  // for each.
  auto result = gemini_read_reply(reply->body, request.lines.size());
  if (!result) return tl::unexpected(scrubbed(std::move(result.error()), key));
  return result;
}

}  // namespace qrv::translation
