/*
 * Checks how ArgReader turns the JSON arguments of a command into typed values, and pins the exact
 * wording of its refusals. A test parses a small object, gives it to a reader together with the
 * command name "c", and compares either the value read or, through err_of, the whole message.
 * Required reads yield a value or an error; optional reads have a third outcome, success with
 * nothing inside.
 */
#include <gtest/gtest.h>

#include "app/args.hpp"

using qrv::app::ArgReader;
using json = nlohmann::ordered_json;

namespace {

// Maps success to "<ok>", so one string comparison covers both outcomes and a mismatch prints the
// actual error.
std::string err_of(const auto& r) { return r ? std::string("<ok>") : r.error(); }

TEST(ArgReader, IntegerRangesAndTypes) {
  struct Case {
    const char* args;
    const char* expect;  // "<ok>" or the reason after "…: "
  };
  const Case u16_cases[] = {
      {R"({"p":0})", "<ok>"},
      {R"({"p":65535})", "<ok>"},
      {R"({"p":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"p":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"p":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"p":1.5})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"p":"80"})", "invalid type: string \"80\", expected u16"},
      {R"({"p":true})", "invalid type: boolean `true`, expected u16"},
      {R"({})", "command c missing required key p"},
      {R"({"p":null})", "command c missing required key p"},
  };
  for (const auto& c : u16_cases) {
    auto r = ArgReader(json::parse(c.args), "c").u16("p");
    // The table holds only the reason, and the common prefix is added here. A missing key
    // therefore names the command twice: "invalid args `p` for command `c`: command c missing
    // required key p".
    std::string want = std::string(c.expect) == "<ok>" ? "<ok>" : "invalid args `p` for command `c`: " + std::string(c.expect);
    EXPECT_EQ(err_of(r), want) << c.args;
  }
  EXPECT_EQ(*ArgReader(json::parse(R"({"p":4294967295})"), "c").u32("p"), 4294967295u);
  EXPECT_EQ(err_of(ArgReader(json::parse(R"({"p":4294967296})"), "c").u32("p")),
            "invalid args `p` for command `c`: invalid value: integer `4294967296`, expected u32");
  // The lowest i64 must be read intact. One past the highest, 9223372036854775808, still parses as
  // an unsigned JSON integer, so the reader itself has to refuse it instead of letting it wrap to
  // a negative number.
  EXPECT_EQ(*ArgReader(json::parse(R"({"w":-9223372036854775808})"), "c").i64("w"), INT64_MIN);
  EXPECT_EQ(err_of(ArgReader(json::parse(R"({"w":9223372036854775808})"), "c").i64("w")),
            "invalid args `w` for command `c`: invalid value: integer `9223372036854775808`, expected i64");
}

TEST(ArgReader, OptionalsTreatNullAndAbsenceAlike) {
  json j = json::parse(R"({"a":null,"n":3})");
  ArgReader a(j, "c");
  // The arrow reaches the optional inside the result: the read succeeds and holds no value.
  EXPECT_FALSE(a.opt_text("a")->has_value());
  EXPECT_FALSE(a.opt_text("missing")->has_value());
  EXPECT_FALSE(a.opt_f64("a")->has_value());
  // Two layers to unwrap: value() opens the result, the star opens the optional.
  EXPECT_EQ(*a.opt_f64("n").value(), 3.0);  // integers are accepted as numbers
  EXPECT_EQ(*a.opt_u32("n").value(), 3u);
  EXPECT_EQ(err_of(a.opt_text("n")), "invalid args `n` for command `c`: invalid type: integer `3`, expected a string");
  // A JSON value accepts null but not absence.
  EXPECT_TRUE(a.value("a").has_value());
  EXPECT_EQ(err_of(a.value("zz")), "invalid args `zz` for command `c`: command c missing required key zz");
}

TEST(ArgReader, RegionListsAndBooleans) {
  json j = json::parse(R"({"r":{"x":1,"y":2,"w":3,"h":4},"bad":{"x":1,"y":2,"w":3},"neg":{"x":-1,"y":0,"w":0,"h":0},
                          "l":["a","b"],"mixed":["a",1],"b":false})");
  ArgReader a(j, "c");
  auto r = a.opt_region("r");
  // Both layers are asserted because the next line dereferences both.
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->h, 4u);
  EXPECT_EQ(err_of(a.opt_region("bad")), "invalid args `bad` for command `c`: missing field `h`");
  EXPECT_EQ(err_of(a.opt_region("neg")), "invalid args `neg` for command `c`: invalid value: integer `-1`, expected u32");
  json forms = json::parse(R"({"arr":[1,2,3,4],"short":[1,2,3],"long":[1,2,3,4,5],"s":"r"})");
  ArgReader f(forms, "c");
  auto arr = f.opt_region("arr");
  ASSERT_TRUE(arr && arr->has_value());
  // An array fills the fields in the order x, y, w, h, so the third element of [1,2,3,4] is w.
  EXPECT_EQ((*arr)->w, 3u);
  EXPECT_EQ(err_of(f.opt_region("short")), "invalid args `short` for command `c`: invalid length 3, expected struct OcrRegion with 4 elements");
  EXPECT_EQ(err_of(f.opt_region("long")), "invalid args `long` for command `c`: invalid length 5, expected fewer elements in array");
  EXPECT_EQ(err_of(f.opt_region("s")), "invalid args `s` for command `c`: invalid type: string \"r\", expected struct OcrRegion");
  EXPECT_EQ(a.text_list("l").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(err_of(a.text_list("mixed")), "invalid args `mixed` for command `c`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(a.boolean("b").value(), false);
  // Without the opt_ form the key is required, so absence is an error here.
  EXPECT_FALSE(a.f32("missing").has_value());
}

}  // namespace
