/*
 * Pins down how JSON arguments become typed values or error texts, comparing the messages in full.
 * One table runs the readers over good and bad values, looking at acceptance and wording; a second
 * test checks the values that come back, and a third passes arguments that are no object at all.
 * The remaining tests cover the describing half, which quotes, clips and escapes a value for such
 * messages and has to give the same text for both nlohmann JSON types.
 */
#include <gtest/gtest.h>

#include "common/args.hpp"

using qrv::ArgReader;
using json = nlohmann::ordered_json;

namespace {

// Takes a result of whatever value type and reduces it to one string, so differently typed readers
// can share a table. The value itself is lost here; ValuesReadBackExactly checks values.
std::string outcome(const auto& r) { return r ? std::string("<ok>") : r.error(); }

// Holds for key `k` and command `c`, which the table uses throughout, so a case lists just the
// reason that follows.
const std::string kPrefix = "invalid args `k` for command `c`: ";

// Every shape of reader against every kind of JSON value: each answer is the value or the
// bridge's text, and none of them throws.
TEST(ArgReader, EachReaderAgainstEachKindOfValue) {
  struct Case {
    const char* value;  // the value of key "k", or "<absent>"
    const char* reader;
    const char* expect;  // "<ok>" or the reason after the prefix
  };
  // A wrong JSON kind is an "invalid type", a number of the right kind outside the range an
  // "invalid value": for u16, 65535 passes, 65536 and -1 are invalid values, while 1.0 is an
  // invalid type although it is whole. Null counts as a missing key for text and as no value for
  // the opt_ readers, yet inside a list it is an error of its own.
  const Case cases[] = {
      {R"("a")", "text", "<ok>"},
      {"5", "text", "invalid type: integer `5`, expected a string"},
      {"-2", "text", "invalid type: integer `-2`, expected a string"},
      {"1.5", "text", "invalid type: floating point `1.5`, expected a string"},
      {"1e300", "text", "invalid type: floating point `1e300`, expected a string"},
      {"-2.5e-300", "text", "invalid type: floating point `-2.5e-300`, expected a string"},
      {"true", "text", "invalid type: boolean `true`, expected a string"},
      {"[1]", "text", "invalid type: sequence, expected a string"},
      {R"({"a":1})", "text", "invalid type: map, expected a string"},
      {"null", "text", "command c missing required key k"},
      {"<absent>", "text", "command c missing required key k"},
      {"null", "opt_text", "<ok>"},
      {"<absent>", "opt_text", "<ok>"},
      {"false", "opt_text", "invalid type: boolean `false`, expected a string"},
      {"true", "boolean", "<ok>"},
      {R"("true")", "boolean", "invalid type: string \"true\", expected a boolean"},
      {"1", "boolean", "invalid type: integer `1`, expected a boolean"},
      {"<absent>", "boolean", "command c missing required key k"},
      {"null", "boolean_or", "<ok>"},
      {"0", "boolean_or", "invalid type: integer `0`, expected a boolean"},
      {"0", "u16", "<ok>"},
      {"65535", "u16", "<ok>"},
      {"65536", "u16", "invalid value: integer `65536`, expected u16"},
      {"-1", "u16", "invalid value: integer `-1`, expected u16"},
      {"1.5", "u16", "invalid type: floating point `1.5`, expected u16"},
      {"1.0", "u16", "invalid type: floating point `1.0`, expected u16"},
      {R"("80")", "u16", "invalid type: string \"80\", expected u16"},
      {"4294967295", "u32", "<ok>"},
      {"4294967296", "u32", "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551615", "u32", "invalid value: integer `18446744073709551615`, expected u32"},
      {"-1", "opt_u32", "invalid value: integer `-1`, expected u32"},
      {"-9223372036854775808", "i64", "<ok>"},
      {"9223372036854775807", "i64", "<ok>"},
      {"9223372036854775808", "i64", "invalid value: integer `9223372036854775808`, expected i64"},
      {"2147483648", "i32", "invalid value: integer `2147483648`, expected i32"},
      {"-2147483649", "i32", "invalid value: integer `-2147483649`, expected i32"},
      {"-2147483648", "i32", "<ok>"},
      {"[]", "i32", "invalid type: sequence, expected i32"},
      {"3", "f64", "<ok>"},
      {"18446744073709551615", "f64", "<ok>"},
      {R"("a")", "f64", "invalid type: string \"a\", expected f64"},
      {"[]", "f64", "invalid type: sequence, expected f64"},
      {"{}", "f32", "invalid type: map, expected f32"},
      {"null", "opt_f64", "<ok>"},
      {R"(["a","b"])", "text_list", "<ok>"},
      {"[]", "text_list", "<ok>"},
      {R"(["a",1])", "text_list", "invalid type: integer `1`, expected a string"},
      {R"("x")", "text_list", "invalid type: string \"x\", expected a sequence"},
      {R"({"0":"a"})", "text_list", "invalid type: map, expected a sequence"},
      {"null", "opt_text_list", "<ok>"},
      {"[null]", "opt_text_list", "invalid type: null, expected a string"},
      {R"({"a":1})", "opt_object", "<ok>"},
      {"<absent>", "opt_object", "<ok>"},
      {"[]", "opt_object", "invalid type: sequence, expected a map"},
      {R"("o")", "opt_object", "invalid type: string \"o\", expected a map"},
      {"[1,{}]", "opt_list", "<ok>"},
      {"5", "opt_list", "invalid type: integer `5`, expected a sequence"},
      {"null", "value", "<ok>"},
      {"<absent>", "value", "command c missing required key k"},
  };
  for (const auto& c : cases) {
    json args = json::object();
    // Leaving the key out is not the same as null: `value` accepts null but reports an absent key
    // as missing.
    if (std::string(c.value) != "<absent>") args["k"] = json::parse(c.value);
    ArgReader a(args, "c");
    std::string reader = c.reader;
    std::string got;
    // The readers return different types, so the name picks the call here. A name without a branch
    // ends the test in FAIL rather than passing unnoticed. i32 goes through integer(), which is
    // given the bounds and the type name that appears in the message.
    if (reader == "text") got = outcome(a.text("k"));
    else if (reader == "opt_text") got = outcome(a.opt_text("k"));
    else if (reader == "boolean") got = outcome(a.boolean("k"));
    else if (reader == "boolean_or") got = outcome(a.boolean_or("k", true));
    else if (reader == "u16") got = outcome(a.u16("k"));
    else if (reader == "u32") got = outcome(a.u32("k"));
    else if (reader == "opt_u32") got = outcome(a.opt_u32("k"));
    else if (reader == "i64") got = outcome(a.i64("k"));
    else if (reader == "i32") got = outcome(a.integer("k", INT32_MIN, INT32_MAX, "i32"));
    else if (reader == "f64") got = outcome(a.f64("k"));
    else if (reader == "f32") got = outcome(a.f32("k"));
    else if (reader == "opt_f64") got = outcome(a.opt_f64("k"));
    else if (reader == "text_list") got = outcome(a.text_list("k"));
    else if (reader == "opt_text_list") got = outcome(a.opt_text_list("k"));
    else if (reader == "opt_object") got = outcome(a.opt_object("k"));
    else if (reader == "opt_list") got = outcome(a.opt_list("k"));
    else if (reader == "value") got = outcome(a.value("k"));
    else FAIL() << "no reader " << reader;
    std::string want = std::string(c.expect) == "<ok>" ? "<ok>" : kPrefix + c.expect;
    // EXPECT rather than ASSERT, so one wrong message does not hide the cases after it.
    EXPECT_EQ(got, want) << c.reader << " on " << c.value;
  }
}

TEST(ArgReader, ValuesReadBackExactly) {
  // Holds the largest u16, the smallest i64 and the largest unsigned 64-bit integer, where a
  // detour through a narrower or signed type would show.
  json args = json::parse(R"({"u":65535,"w":-9223372036854775808,"big":18446744073709551615,"f":0.1,
                              "l":["a","b"],"o":{"inner":"x"},"b":false})");
  ArgReader a(args, "c");
  EXPECT_EQ(*a.u16("u"), 65535);
  EXPECT_EQ(*a.i64("w"), INT64_MIN);
  // A double cannot hold 2^64-1. Both sides round to the nearest one, 2^64, so exact equality is
  // right here.
  EXPECT_EQ(*a.f64("big"), 18446744073709551615.0);
  EXPECT_EQ(*a.f64("f"), 0.1);
  EXPECT_EQ(*a.text_list("l"), (std::vector<std::string>{"a", "b"}));
  // A present false must win over the default true; the next line shows the default applying when
  // the key is absent.
  EXPECT_EQ(*a.boolean_or("b", true), false);
  EXPECT_EQ(*a.boolean_or("absent", true), true);
  auto o = a.opt_object("o");
  // Two layers: the outer one says the read succeeded, the inner one that the key was there.
  // ASSERT, because the lines below dereference both.
  ASSERT_TRUE(o && o->has_value());
  EXPECT_EQ(*(*o)->text("inner"), "x");
  // The nested reader names the inner key and the same command.
  EXPECT_EQ(outcome((*o)->text("gone")), "invalid args `gone` for command `c`: command c missing required key gone");
}

// Arguments that are not an object are refused by every reader, optional ones included, so
// they are never taken for an empty object.
TEST(ArgReader, ArgumentsThatAreNotAnObject) {
  const std::pair<const char*, const char*> cases[] = {
      {"5", "invalid type: integer `5`, expected a map"},
      {R"("x")", "invalid type: string \"x\", expected a map"},
      {"[]", "invalid type: sequence, expected a map"},
      {"null", "invalid type: null, expected a map"},
      {"2.5", "invalid type: floating point `2.5`, expected a map"},
  };
  for (const auto& [args_text, reason] : cases) {
    json args = json::parse(args_text);
    ArgReader a(args, "close");
    // No key appears in this text, unlike the table's prefix, because the arguments as a whole are
    // at fault. The expected text is therefore the same whichever reader is asked and whichever
    // key it is asked for.
    std::string want = std::string("invalid args for command `close`: ") + reason;
    EXPECT_EQ(outcome(a.object()), want);
    EXPECT_EQ(outcome(a.opt_text("db")), want);
    EXPECT_EQ(outcome(a.boolean_or("b", false)), want);
    EXPECT_EQ(outcome(a.opt_raw("db")), want);
    EXPECT_EQ(outcome(a.text("db")), want);
  }
  // An empty object passes, so the refusals above concern the kind of the value and not a lack of
  // keys.
  json ok = json::object();
  EXPECT_TRUE(ArgReader(ok, "close").object());
}

TEST(DescribeJson, LongAndAwkwardStrings) {
  // A 10 MB string is quoted by its first bytes only.
  std::string big(10 * 1024 * 1024, 'a');
  std::string d = qrv::describe_json(json(big));
  // The ellipsis stands after the closing quote, marking that the string went on; the three bytes
  // are U+2026 in UTF-8.
  EXPECT_EQ(d, "string \"" + std::string(qrv::kQuoteLimit, 'a') + "\"\xE2\x80\xA6");
  // The cut never splits a UTF-8 sequence: 'é' is two bytes, so 200 bytes end mid-character
  // after one leading 'x'.
  std::string accents = "x";
  // Gives 1 + 150 * 2 = 301 bytes. Byte 200 would be the first half of the hundredth 'é', so the
  // cut falls back to 199 bytes: the 'x' and 99 whole characters, which are the 198 bytes taken by
  // substr below.
  for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";
  d = qrv::describe_json(json(accents));
  EXPECT_EQ(d, "string \"x" + accents.substr(1, 198) + "\"\xE2\x80\xA6");
  // A string of exactly the limit is quoted whole and gets no ellipsis.
  EXPECT_EQ(qrv::describe_json(json(std::string(qrv::kQuoteLimit, 'b'))),
            "string \"" + std::string(qrv::kQuoteLimit, 'b') + "\"");
  // Escapes as the reader writes them.
  EXPECT_EQ(qrv::describe_json(json(std::string("q\"\\\n\t\x01\x7f", 7))), R"(string "q\"\\\n\t\u{1}\u{7f}")");
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and be empty.
  EXPECT_EQ(qrv::describe_json(json(std::string("\0", 1))), R"(string "\0")");
  // Characters beyond ASCII are quoted as they are, unlike the control characters above.
  EXPECT_EQ(qrv::describe_json(nlohmann::json("日本")), "string \"日本\"");
  // Containers are named, never walked: a deeply nested one costs nothing to describe.
  json deep = json::array();
  json* at = &deep;
  // emplace_back returns the new element, so `at` moves one level down each time, and the outer
  // array ends up with 1000 more nested inside it.
  for (int i = 0; i < 1000; ++i) at = &at->emplace_back(json::array());
  EXPECT_EQ(qrv::describe_json(deep), "sequence");
  EXPECT_EQ(qrv::clip_text("short"), "short");
  EXPECT_EQ(qrv::clip_text(big), std::string(qrv::kQuoteLimit, 'a') + "\xE2\x80\xA6");
}

// ordered_json and json are distinct types that differ in how they keep object keys, so each text
// is parsed once as either and the two descriptions are compared.
TEST(DescribeJson, BothJsonFlavoursAgree) {
  for (const char* text : {"null", "true", "-7", "7", "1e300", "0.5", R"("s")", "[1]", R"({"a":1})"}) {
    EXPECT_EQ(qrv::describe_json(json::parse(text)), qrv::describe_json(nlohmann::json::parse(text))) << text;
  }
  EXPECT_EQ(qrv::invalid_length(1, "struct P with 2 elements"), "invalid length 1, expected struct P with 2 elements");
}

}  // namespace
