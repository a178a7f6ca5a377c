// Pure pieces of translation: argument reading, prompts, reply parsing, cost, request forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "translation/prompt.hpp"
#include "translation/providers.hpp"
#include "translation/translation.hpp"

namespace qrv::translation {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------- reading `req`

TEST(ReadTranslateRequest, AcceptsObjectFormWithOptionalFieldsAndIgnoresUnknownKeys) {
  // The input mixes the spellings the reader has to accept for one type: the first glossary pair
  // is an object and the second a two-element array, while the register is a map whose single key
  // is the variant and whose value is null. The unknown key "extra" holds an array, so a whole
  // nested value has to be skipped, not just a scalar.
  auto r = read_translate_request(nlohmann::ordered_json::parse(R"({
    "lines": ["猫", ""], "source_lang": "ja", "target_lang": "en",
    "context": ["前"], "glossary": [{"source": "勇者", "target": "hero"}, ["a", "b"]],
    "register": {"formal": null}, "mode": "reflective", "extra": [1, 2, 3]})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->lines, (std::vector<std::string>{"猫", ""}));
  EXPECT_EQ(r->source_lang, "ja");
  EXPECT_EQ(r->target_lang, "en");
  EXPECT_EQ(r->context, (std::vector<std::string>{"前"}));
  ASSERT_TRUE(r->glossary);
  // The size is asserted rather than expected because the next lines index the vector, and
  // indexing past its end would be undefined behaviour.
  ASSERT_EQ(r->glossary->size(), 2u);
  EXPECT_EQ((*r->glossary)[0].source, "勇者");
  EXPECT_EQ((*r->glossary)[1].target, "b");
  // Comparing an optional with a plain value is false when the optional is empty, so this also
  // proves that the field was present.
  EXPECT_EQ(r->register_, Register::Formal);
  EXPECT_EQ(r->mode, TranslationMode::Reflective);
}

TEST(ReadTranslateRequest, NullOptionalsAreAbsentAndArrayFormMayDropTrailingOptionals) {
  // An explicit null has to read the same as a key that was left out. The empty "lines" array is
  // accepted too: it is a present field that holds no elements.
  auto r = read_translate_request(nlohmann::ordered_json::parse(
      R"({"lines": [], "source_lang": "auto", "target_lang": "en", "register": null,
          "glossary": null, "context": null, "mode": null})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->register_);
  EXPECT_FALSE(r->glossary);
  EXPECT_FALSE(r->context);
  EXPECT_FALSE(r->mode);

  // In the array form position stands in for the key: lines, source_lang, target_lang, context,
  // glossary, register, mode. Six of the seven elements are given here, so nulls hold the places
  // of context and glossary to reach register, and the dropped seventh leaves mode absent.
  auto a = read_translate_request(nlohmann::ordered_json::parse(R"([["x"], "ja", "en", null, null, "casual"])"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->lines, std::vector<std::string>{"x"});
  EXPECT_EQ(a->register_, Register::Casual);
  EXPECT_FALSE(a->mode);
}

TEST(ReadTranslateRequest, FailuresGiveTheReadersReason) {
  struct Case {
    const char* input;
    const char* reason;
  };
  // The reasons are compared whole, so a change of wording in the reader breaks rows here. Variant
  // names match by exact case, which is why "Casual" is refused. The map form of a variant needs
  // exactly one key with a null value: {} fails on the key count and {"quick": 1} on the value. An
  // array of two elements is too short because target_lang, the third, is required; one of eight
  // is too long because there are seven fields.
  const Case cases[] = {
      {R"({"lines": ["a"], "source_lang": "ja"})", "missing field `target_lang`"},
      {R"({"source_lang": "ja", "target_lang": "en"})", "missing field `lines`"},
      {R"({"lines": 5, "source_lang": "ja", "target_lang": "en"})",
       "invalid type: integer `5`, expected a sequence"},
      {R"({"lines": ["a", 5], "source_lang": "ja", "target_lang": "en"})",
       "invalid type: integer `5`, expected a string"},
      {R"({"lines": ["a"], "source_lang": -2, "target_lang": "en"})",
       "invalid type: integer `-2`, expected a string"},
      {R"({"lines": ["a"], "source_lang": 1.5, "target_lang": "en"})",
       "invalid type: floating point `1.5`, expected a string"},
      {R"({"lines": null, "source_lang": "ja", "target_lang": "en"})",
       "invalid type: null, expected a sequence"},
      {R"({"lines": ["a"], "source_lang": true, "target_lang": "en"})",
       "invalid type: boolean `true`, expected a string"},
      {R"({"lines": {}, "source_lang": "ja", "target_lang": "en"})",
       "invalid type: map, expected a sequence"},
      // A bad value is reported before a missing field.
      {R"({"lines": "x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"lines": [], "source_lang": "ja", "target_lang": "en", "register": "Casual"})",
       "unknown variant `Casual`, expected one of `casual`, `neutral`, `formal`, `preserve`"},
      {R"({"lines": [], "source_lang": "ja", "target_lang": "en", "mode": "slow"})",
       "unknown variant `slow`, expected `quick` or `reflective`"},
      {R"({"lines": [], "source_lang": "ja", "target_lang": "en", "mode": 3})",
       "invalid type: integer `3`, expected string or map"},
      {R"({"lines": [], "source_lang": "ja", "target_lang": "en", "mode": {"quick": 1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"lines": [], "source_lang": "ja", "target_lang": "en", "mode": {}})",
       "invalid value: map, expected map with a single key"},
      {R"({"lines": [], "source_lang": "ja", "target_lang": "en", "glossary": [{"source": "a"}]})",
       "missing field `target`"},
      {R"({"lines": [], "source_lang": "ja", "target_lang": "en", "glossary": [7]})",
       "invalid type: integer `7`, expected struct GlossaryPair"},
      {R"({"lines": [], "source_lang": "ja", "target_lang": "en", "glossary": [["a"]]})",
       "invalid length 1, expected struct GlossaryPair with 2 elements"},
      {R"([["a"], "ja"])", "invalid length 2, expected struct TranslateRequest with 7 elements"},
      {R"([["a"], "ja", "en", null, null, null, null, 1])",
       "invalid length 8, expected fewer elements in array"},
      {R"("text \"q\"")", "invalid type: string \"text \\\"q\\\"\", expected struct TranslateRequest"},
  };
  // An input that is wrongly accepted ends the whole test, since there is then no error to read. A
  // wrong text is only recorded, so one run can show every row whose wording differs. The input is
  // streamed into both messages because the loop gives no other hint of the row.
  for (const auto& c : cases) {
    auto r = read_translate_request(nlohmann::ordered_json::parse(c.input));
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.reason) << c.input;
  }
}

// ---------------------------------------------------------------- result and error texts

TEST(TranslateResultJson, KeysInFixedOrderAndZeroCostWrittenAsFloat) {
  // Apart from the provider the result keeps its defaults, so this also pins them: no lines, zero
  // cost, not cached. The cost has to stay a floating-point value up to the dump, as an integer
  // zero would be written 0 and not 0.0.
  TranslateResult noop;
  noop.provider = "noop";
  EXPECT_EQ(to_json(noop).dump(),
            R"({"lines":[],"provider":"noop","cost_estimate_usd":0.0,"cached":false})");
  TranslateResult gemini{{"Hello", "猫"}, "gemini", 0.5, false};
  EXPECT_EQ(to_json(gemini).dump(),
            R"({"lines":["Hello","猫"],"provider":"gemini","cost_estimate_usd":0.5,"cached":false})");
  // The payload pairs the source text with the result's lines joined by a newline. In the raw
  // string below, \n is a backslash and an n, the JSON escape of that one newline.
  auto payload = make_translated_text("源", gemini);
  EXPECT_EQ(to_json(payload).dump(), R"({"text":"源","translation":"Hello\n猫"})");
}

TEST(TranslationErrorText, EachKindHasItsText) {
  // The factory takes the bare variable name; the dollar sign and the words round it are added by
  // text().
  EXPECT_EQ(TranslationError::missing_api_key("GEMINI_API_KEY").text(),
            "missing API key (set $GEMINI_API_KEY env var)");
  EXPECT_EQ(TranslationError::network("timed out").text(), "network error: timed out");
  EXPECT_EQ(TranslationError::http(429, "slow down").text(), "provider HTTP 429: slow down");
  EXPECT_EQ(TranslationError::http(503, "").text(), "provider HTTP 503: ");
  EXPECT_EQ(TranslationError::parse("bad").text(), "parse error: bad");
}

// ---------------------------------------------------------------- prompts

const char* const kSystemJaEn =
    "You are a Japanese-to-English translator for a language-learning app.\n"
    "\n"
    "Rules:\n"
    "1. Output exactly one line per input line, wrapped in <n>...</n> tags numbered from 1.\n"
    "2. Preserve the original register and politeness level unless the user requests otherwise.\n"
    "3. Leave proper nouns and the following glossary terms untranslated.\n"
    "4. Do not add commentary, romanisation, or explanation.\n"
    "5. If a line is unclear, translate it as best you can. Do not skip it.\n"
    "\n"
    "Glossary (source -> target, do not deviate):\n"
    "  (none)\n"
    "\n"
    "Style: neutral";

TEST(Prompts, ThreeConfigurationsByteForByte) {
  struct Case {
    TranslateRequest request;
    std::string system;
    std::string user;
  };
  // All the optionals are absent here. The second line holds only spaces, yet it must still be
  // sent, untrimmed and with its own number: dropping it would shift the numbers of later lines
  // and break the match between input and output lines.
  TranslateRequest plain{{"猫がいる", "  "}, "ja", "en", std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt};
  // Every optional is set. The context's second entry is empty and must survive as a blank line
  // inside the <ctx> block, and the glossary pairs must keep the order given.
  TranslateRequest rich{{"a"},
                        "auto",
                        "de",
                        std::vector<std::string>{"前の行", ""},
                        std::vector<GlossaryPair>{{"勇者", "Held"}, {"魔王", "Dämonenkönig"}},
                        Register::Casual,
                        TranslationMode::Quick};
  // An empty context and an empty glossary have to act like absent ones: no <ctx> block, and
  // "(none)" in the glossary. The text contains something that looks like a tag and goes into the
  // prompt unescaped, giving <1>x <2></1>.
  TranslateRequest odd{{"x <2>"}, "JA", "zh", std::vector<std::string>{},
                       std::vector<GlossaryPair>{}, Register::Preserve, std::nullopt};
  const Case cases[] = {
      {plain, kSystemJaEn, "Translate these lines:\n<1>猫がいる</1>\n<2>  </2>\n"},
      {rich,
       "You are a the source language-to-German translator for a language-learning app.\n"
       "\n"
       "Rules:\n"
       "1. Output exactly one line per input line, wrapped in <n>...</n> tags numbered from 1.\n"
       "2. Preserve the original register and politeness level unless the user requests "
       "otherwise.\n"
       "3. Leave proper nouns and the following glossary terms untranslated.\n"
       "4. Do not add commentary, romanisation, or explanation.\n"
       "5. If a line is unclear, translate it as best you can. Do not skip it.\n"
       "\n"
       "Glossary (source -> target, do not deviate):\n"
       "  勇者 -> Held\n"
       "  魔王 -> Dämonenkönig\n"
       "\n"
       "Style: casual, spoken",
       "Previous context (translate consistently with this):\n<ctx>\n前の行\n\n</ctx>\n\n"
       "Translate these lines:\n<1>a</1>\n"},
      {odd,
       "You are a JA-to-Chinese translator for a language-learning app.\n"
       "\n"
       "Rules:\n"
       "1. Output exactly one line per input line, wrapped in <n>...</n> tags numbered from 1.\n"
       "2. Preserve the original register and politeness level unless the user requests "
       "otherwise.\n"
       "3. Leave proper nouns and the following glossary terms untranslated.\n"
       "4. Do not add commentary, romanisation, or explanation.\n"
       "5. If a line is unclear, translate it as best you can. Do not skip it.\n"
       "\n"
       "Glossary (source -> target, do not deviate):\n"
       "  (none)\n"
       "\n"
       "Style: preserve the source register exactly",
       "Translate these lines:\n<1>x <2></1>\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_system_prompt(c.request), c.system);
    EXPECT_EQ(build_user_prompt(c.request), c.user);
  }
}

TEST(Prompts, LanguageAndStyleNames) {
  // Codes are matched by exact case and as a whole, so "JA" and "zh-TW" are not taken for "ja" and
  // "zh". A code without a name comes back unchanged instead of failing.
  const std::pair<const char*, const char*> names[] = {
      {"auto", "the source language"}, {"en", "English"}, {"de", "German"}, {"fr", "French"},
      {"es", "Spanish"},               {"zh", "Chinese"}, {"ko", "Korean"}, {"ja", "Japanese"},
      {"JA", "JA"},                    {"zh-TW", "zh-TW"}, {"", ""}};
  for (const auto& [code, name] : names) EXPECT_EQ(language_name(code), name) << code;

  // No register and Neutral must give the same style line, so the prompt does not show whether the
  // caller chose it.
  const std::pair<std::optional<Register>, const char*> styles[] = {
      {std::nullopt, "Style: neutral"},
      {Register::Neutral, "Style: neutral"},
      {Register::Formal, "Style: formal"}};
  for (const auto& [reg, last_line] : styles) {
    TranslateRequest r{{"a"}, "ja", "en", std::nullopt, std::nullopt, reg, std::nullopt};
    const std::string system = build_system_prompt(r);
    // Takes what follows the last newline. This also requires the prompt to end with the style
    // line itself: a trailing newline would leave an empty string here and fail the comparison.
    EXPECT_EQ(system.substr(system.rfind('\n') + 1), last_line);
  }
}

// ---------------------------------------------------------------- parse_numbered_lines

TEST(ParseNumberedLines, Table) {
  struct Case {
    const char* text;
    std::size_t n;
    std::vector<std::string> lines;  // expected when error is empty
    const char* error;
  };
  // Each number from 1 to n is looked up by itself, from its first opening tag to the first
  // matching closing tag after it. Blocks may therefore come in any order or overlap: in the "see
  // <1>early" row, 1 gives "early</2> then" and 2 gives "see <1>early". A repeated number keeps
  // its first block, and numbers above n are ignored. Contents are trimmed, the ideographic space
  // U+3000 included. On failure the count is of the wanted numbers found, so 1 and 3 out of three
  // report 2.
  const Case cases[] = {
      {"<2>b</2>\n<1> a \t</1>", 2, {"a", "b"}, ""},
      {"<3>c</3><1>a</1><2>b</2>", 3, {"a", "b", "c"}, ""},
      {"<1>only</1>", 2, {}, "expected 2 <n>...</n> blocks, parsed 1"},
      {"<1>a</1><3>c</3>", 3, {}, "expected 3 <n>...</n> blocks, parsed 2"},
      {"<1></1>", 1, {""}, ""},
      {"<1>\u3000 \n</1>", 1, {""}, ""},
      {"<1>first</1><1>second</1>", 1, {"first"}, ""},
      {"<2>see <1>early</2> then</1> <1>real</1>", 2, {"early</2> then", "see <1>early"}, ""},
      {"<10>ten</10>", 1, {}, "expected 1 <n>...</n> blocks, parsed 0"},
      {"<1>open only", 1, {}, "expected 1 <n>...</n> blocks, parsed 0"},
      {"</1>x<1>y", 1, {}, "expected 1 <n>...</n> blocks, parsed 0"},
      {"noise <1>x</1> <7>extra</7> noise", 1, {"x"}, ""},
      {"anything <1>x</1>", 0, {}, ""},
      {"", 0, {}, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_numbered_lines(c.text, c.n);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, c.lines) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

// ---------------------------------------------------------------- generative provider pieces

std::string escape_newlines(const std::string& s) {
  // Escapes newlines and nothing else. That is enough for the system prompt it is used on, which
  // has no quotes or backslashes; a text with either would need full JSON escaping before it could
  // be placed in the expected body.
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n"; else out += c;
  }
  return out;
}

TEST(GeminiRequest, BodyIsCompactWithSortedKeys) {
  TranslateRequest r{{"猫 \"x\""}, "ja", "en", std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt};
  // The keys stand in alphabetical order at each level, for example contents, generationConfig,
  // systemInstruction. Temperature and topP must be floating-point values to be written 0.0 and
  // 1.0, while maxOutputTokens is an integer. The \n and \" in these raw strings are JSON escapes,
  // not C++ ones.
  const std::string expected =
      R"({"contents":[{"parts":[{"text":"Translate these lines:\n<1>猫 \"x\"</1>\n"}],"role":"user"}],)"
      R"("generationConfig":{"maxOutputTokens":4096,"temperature":0.0,"topP":1.0},)"
      R"("systemInstruction":{"parts":[{"text":")" +
      escape_newlines(kSystemJaEn) + R"("}]}})";
  EXPECT_EQ(gemini_request_body(r), expected);
}

TEST(GeminiRequest, ModelIsPercentEncodedIntoThePath) {
  EXPECT_EQ(gemini_endpoint("http://h/v1beta/models", "gemini-2.5-flash"),
            "http://h/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(gemini_endpoint("http://h/v1beta/models", ""), "http://h/v1beta/models/:generateContent");
  // The slashes, the question mark, the equals sign and the hash are encoded, so the model name
  // stays one path segment and cannot start a query or a fragment. Dots are left as they are, and
  // the colon before generateContent is not part of the encoded name.
  EXPECT_EQ(gemini_endpoint("http://h/v1beta/models", "a/../b?key=x#f"),
            "http://h/v1beta/models/a%2F..%2Fb%3Fkey%3Dx%23f:generateContent");
}

TEST(GeminiReply, Shapes) {
  struct Case {
    std::string body;
    std::size_t n;
    std::vector<std::string> lines;
    double cost;
    std::string error;  // the failure's text, or a prefix of it when it ends in "*"
  };
  // Only the first part's text is read: in the second row block 2 sits in another part, so one
  // block of two is found. Errors about missing text quote the reply as parsed and written again,
  // not the bytes received, which is why "z" moves behind "candidates". An array where an object
  // belongs, or the reverse, counts as no text, even when a usable block lies deeper inside.
  const Case cases[] = {
      {R"({"candidates":[{"content":{"parts":[{"text":"<1> Hi </1><2>猫</2>"}],"role":"model"}}],
          "usageMetadata":{"promptTokenCount":1000000,"candidatesTokenCount":1000000}})",
       2, {"Hi", "猫"}, 0.5, ""},
      {R"({"candidates":[{"content":{"parts":[{"text":"<1>a</1>"},{"text":"<2>b</2>"}]}}]})",
       2, {}, 0, "parse error: expected 2 <n>...</n> blocks, parsed 1\nraw output:\n<1>a</1>"},
      {R"({"candidates":[{"content":{"parts":[{"text":"<1>a</1>\n<3>c</3>"}]}}]})", 3, {}, 0,
       "parse error: expected 3 <n>...</n> blocks, parsed 2\nraw output:\n<1>a</1>\n<3>c</3>"},
      {R"({"candidates":[]})", 1, {}, 0, R"(parse error: no candidate text in response: {"candidates":[]})"},
      {R"({"z":1,"candidates":[{"content":{"parts":[{"text":5}]}}]})", 1, {}, 0,
       R"(parse error: no candidate text in response: {"candidates":[{"content":{"parts":[{"text":5}]}}],"z":1})"},
      {R"({"candidates":[{"content":[{"parts":[{"text":"<1>a</1>"}]}]}]})", 1, {}, 0,
       "parse error: no candidate text in response: *"},
      {R"({"candidates":{"0":{}}})", 1, {}, 0, "parse error: no candidate text in response: *"},
      {R"([1,2])", 1, {}, 0, "parse error: no candidate text in response: [1,2]"},
      {"<html>oops</html>", 1, {}, 0, "parse error: response not JSON: *"},
      {"", 1, {}, 0, "parse error: response not JSON: *"},
  };
  for (const auto& c : cases) {
    auto r = gemini_read_reply(c.body, c.n);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().text();
      EXPECT_EQ(r->lines, c.lines);
      EXPECT_EQ(r->provider, "gemini");
      EXPECT_DOUBLE_EQ(r->cost_estimate_usd, c.cost);
      EXPECT_FALSE(r->cached);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().kind, TranslationError::Kind::Parse);
      if (c.error.back() == '*') {
        // Searching backwards from position 0 can only match at the very start, so a result of 0
        // means that the text begins with the prefix once its "*" is cut off.
        EXPECT_EQ(r.error().text().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u)
            << r.error().text();
      } else {
        EXPECT_EQ(r.error().text(), c.error);
      }
    }
  }
}

TEST(GeminiCost, TokenCountsAndFormula) {
  struct Case {
    const char* usage;  // the reply's usageMetadata, or "" for none
    double cost;
  };
  // The rates are 0.1 per million prompt tokens and 0.4 per million candidate tokens, so 2,500,000
  // candidate tokens cost 2.5 * 0.4 = 1.0. Only non-negative JSON integers count. 12.0 and 1e6 are
  // parsed as floating point, and so is the 23-digit number, which does not fit 64 bits; each of
  // them counts as zero tokens, as do -5 and the string "7".
  const Case cases[] = {
      {R"({"promptTokenCount":1000000,"candidatesTokenCount":1000000})", 0.5},
      {R"({"promptTokenCount":1000000})", 0.1},
      {R"({"candidatesTokenCount":2500000})", 1.0},
      {R"({"promptTokenCount":12.0,"candidatesTokenCount":1000000})", 0.4},
      {R"({"promptTokenCount":-5,"candidatesTokenCount":"7"})", 0.0},
      {R"({"promptTokenCount":1e6})", 0.0},
      {R"({"promptTokenCount":99999999999999999999999})", 0.0},
      {R"([])", 0.0},
      {"", 0.0},
  };
  for (const auto& c : cases) {
    // Starts as an object so that a row without usage tests a reply that lacks the usageMetadata
    // key, not a null reply.
    json reply = json::object();
    if (*c.usage) reply["usageMetadata"] = json::parse(c.usage);
    const double cost = gemini_cost(token_count(reply, "promptTokenCount"),
                                    token_count(reply, "candidatesTokenCount"));
    EXPECT_DOUBLE_EQ(cost, c.cost) << c.usage;
  }
  // The order of operations fixes the last bits of the sum.
  EXPECT_EQ(gemini_cost(123, 456), (123.0 / 1e6) * 0.1 + (456.0 / 1e6) * 0.4);
  EXPECT_EQ(gemini_cost(0, 0), 0.0);
}

// ---------------------------------------------------------------- free provider pieces

TEST(FreeRequest, LanguageCodesAndQueryEncoding) {
  // Only the exact code "zh" is rewritten, to "zh-CN". A code that already names a region, or is
  // written in another case, passes through.
  const std::pair<const char*, const char*> langs[] = {
      {"zh", "zh-CN"}, {"zh-TW", "zh-TW"}, {"ZH", "ZH"}, {"auto", "auto"}, {"ja", "ja"}};
  for (const auto& [in, out] : langs) EXPECT_EQ(google_free_lang(in), out);

  // A space becomes a plus sign, so a real plus must become %2B to stay distinct. The characters *
  // - . _ are kept but the tilde is encoded, and é is encoded byte by byte from its UTF-8 form as
  // %C3%A9.
  EXPECT_EQ(form_urlencode("a b&c=d/é~*-._+%"), "a+b%26c%3Dd%2F%C3%A9%7E*-._%2B%25");
  EXPECT_EQ(google_free_url("http://127.0.0.1:9", "zh-CN", "en", " 猫 "),
            "http://127.0.0.1:9/translate_a/single?client=gtx&sl=zh-CN&tl=en&dt=t&q=+%E7%8C%AB+");
  // A language code cannot add parameters of its own.
  EXPECT_EQ(google_free_url("http://h", "ja&q=x", "en", "y"),
            "http://h/translate_a/single?client=gtx&sl=ja%26q%3Dx&tl=en&dt=t&q=y");
}

TEST(FreeReply, Shapes) {
  struct Case {
    const char* reply;
    std::optional<std::string> text;
  };
  // The text is built from the reply's first element, a list of segments: the first item of each
  // segment is appended if it is a string, with no separator, so "Hello" and " world" join as they
  // are. Nulls, empty segments, bare strings and segments that start with a number are passed
  // over. An empty string still counts as text, while a reply without a single string gives
  // nullopt, so the caller can tell an empty translation from an unusable reply.
  const Case cases[] = {
      {R"([[["Hello","こんにちは",null,null,10],[" world","世界"]],null,"ja"])", "Hello world"},
      {R"([[["a"],null,[],[5,"x"],"str",["b"]]])", "ab"},
      {R"([[["",""]]])", ""},
      {R"([])", std::nullopt},
      {R"({})", std::nullopt},
      {R"([null])", std::nullopt},
      {R"([[]])", std::nullopt},
      {R"([[[1],[null]]])", std::nullopt},
      {R"("plain")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(google_free_extract(json::parse(c.reply)), c.text) << c.reply;
}

}  // namespace
}  // namespace qrv::translation
