// The bridge message's text as the page's JSON.stringify writes it, mended before parsing.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/message_text.hpp"

namespace {

using qrv::shell::detail::replace_lone_surrogate_escapes;

std::string mended(std::string text) {
  replace_lone_surrogate_escapes(text.data());
  return text;
}

TEST(MessageText, LoneSurrogateEscapesBecomeTheReplacementCharacterAndNothingElseChanges) {
  struct Case {
    const char* text;
    const char* mended;
  } cases[] = {
      // A line cut through an emoji, at its end and before more text.
      {R"({"s":"猫\ud83d"})", R"({"s":"猫\ufffd"})"},
      {R"({"s":"\ud83dx","t":1})", R"({"s":"\ufffdx","t":1})"},
      // The second half alone, in either case of hex digit.
      {R"({"s":"\ude00"})", R"({"s":"\ufffd"})"},
      {R"({"s":"\uDBFF\uDFFF","t":"\uDC00"})", R"({"s":"\uDBFF\uDFFF","t":"\ufffd"})"},
      // A first half followed by a pair, by a character that is no second half, or by a second
      // half in the next string.
      {R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
      {R"(["\ud83d\u00e9"])", R"(["\ufffd\u00e9"])"},
      {R"(["\ud83d","\ude00"])", R"(["\ufffd","\ufffd"])"},
      // Escaped backslashes: the text after them is plain, an escape after an odd count is one.
      {R"(["\\ud83d"])", R"(["\\ud83d"])"},
      {R"(["\\\ud83d"])", R"(["\\\ufffd"])"},
      {R"(["\\\\ud83d\"\ud83d"])", R"(["\\\\ud83d\"\ufffd"])"},
      // Escapes of other characters, and ones the text ends inside.
      {R"(["\u00e9\n\u0000\ud7ff\ue000"])", R"(["\u00e9\n\u0000\ud7ff\ue000"])"},
      {R"(["\ud8)", R"(["\ud8)"},
      {R"(["\ud83d\u)", R"(["\ufffd\u)"},
      {R"(\)", R"(\)"},
  };
  for (const auto& c : cases) EXPECT_EQ(mended(c.text), c.mended) << c.text;
}

TEST(MessageText, MendedTextParsesWithTheReplacementCharacterAndKeepsPairs) {
  const std::string cut = R"({"cmd":"x","args":{"line":"猫\ud83d","whole":"猫\ud83d\ude00"}})";
  EXPECT_TRUE(nlohmann::json::parse(cut, nullptr, false).is_discarded());
  auto msg = nlohmann::json::parse(mended(cut), nullptr, false);
  ASSERT_FALSE(msg.is_discarded());
  EXPECT_EQ(msg["args"]["line"], "猫\xEF\xBF\xBD");
  EXPECT_EQ(msg["args"]["whole"], "猫\xF0\x9F\x98\x80");
}

}  // namespace
