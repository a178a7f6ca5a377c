// The emitter's priority and repeat rules on a clock the test moves, the status record, and the
// text rules the emitter and the hooker rely on.
#include <gtest/gtest.h>

#include "support.hpp"

namespace qrv::capture {
namespace {

using namespace test;
using std::chrono::milliseconds;

// Each test drives process-wide capture state: the title source, the source states and the
// remembered lines. SetUp therefore puts all of it back to a known start, and the tests read
// results only through the recorder.
class Emitter : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no title from here, a payload carries windowTitle only when a test passes one or
    // installs its own source.
    set_title_source([] { return std::optional<std::string>(); });
    reset_capture_state();
    // Cleared last, so nothing recorded during the reset can count towards a test's totals.
    rec.clear();
  }
  void TearDown() override { set_title_source({}); reset_capture_state(); }
  Recorder rec;
  FakeClock clock;
};

// Age is cut to whole seconds and a line passes from 2 upwards: 1999 ms counts as 1, 2000 ms as 2.
// The step at 3500 shows that the pass at 2000 restarted the age: measured from 0 it would be 3
// whole seconds and would get through.
TEST_F(Emitter, RepeatRuleCountsWholeSecondsFromTheLastLetThrough) {
  // (time in ms, text as delivered, emitted?)
  struct Step {
    int at;
    const char* text;
    bool emitted;
  };
  const Step steps[] = {
      {0, "  こんにちは  ", true},
      {1500, "\u3000こんにちは\t", false},  // 1 whole second: a repeat
      {1999, "こんにちは", false},
      {2000, "こんにちは", true},            // 2 whole seconds after the first: again, refreshed
      {3500, "こんにちは", false},           // 1.5 s after the refresh
      {4500, "こんにちは", true},
  };
  std::vector<std::string> expected;
  for (const auto& s : steps) {
    clock.set(milliseconds(s.at));
    // Counting before each call judges every step by itself, so one wrong step does not make the
    // later ones fail too.
    size_t before = rec.texts().size();
    emit_text_captured(s.text, SourceKind::luna);
    EXPECT_EQ(rec.texts().size(), before + (s.emitted ? 1 : 0)) << "at " << s.at << " ms";
  }
  // The delivered text is the trimmed one, with the ideographic space U+3000 and the tab removed
  // as well. The differently padded deliveries could not count as repeats of each other otherwise.
  for (const auto& t : rec.texts()) EXPECT_EQ(t, "こんにちは");
}

// At 2500 the line is 2.5 s from the one let through but only 1.0 s from the repeat dropped at
// 1500. If a dropped repeat renewed the age, a line arriving steadily would stay silent and the
// count here would be 1.
TEST_F(Emitter, AgeIsNotMeasuredFromTheDroppedRepeat) {
  for (int at : {0, 1500, 2500}) {
    clock.set(milliseconds(at));
    emit_text_captured("同じ行", SourceKind::ocr);
  }
  EXPECT_EQ(rec.texts().size(), 2u);  // 0.0 s and 2.5 s
}

// Source and window title both differ on the second call, and 900 ms is 0 whole seconds, so the
// equal text alone makes it a repeat.
TEST_F(Emitter, RepeatsAreKeyedByTextAloneAcrossSources) {
  emit_text_captured("ゲームの台詞", SourceKind::ocr);
  clock.advance(milliseconds(900));
  emit_text_captured("ゲームの台詞", SourceKind::hooker, "Game");
  EXPECT_EQ(rec.texts().size(), 1u);
}

// The order is hooker, luna, textractor, clipboard. Only a connected source holds back those below
// it; one still connecting holds back none. OCR stands outside the order and passes even with all
// three connected.
TEST_F(Emitter, PriorityDropsLowerSourcesWhileAHigherOneIsConnected) {
  using K = SourceKind;
  using S = SourceState;
  struct Case {
    S hooker, luna, textractor;
    K kind;
    bool emitted;
  };
  const Case cases[] = {
      {S::connecting, S::disconnected, S::disconnected, K::luna, true},
      {S::connected, S::disconnected, S::disconnected, K::luna, false},
      {S::disconnected, S::connected, S::disconnected, K::textractor, false},
      {S::connected, S::disconnected, S::disconnected, K::textractor, false},
      {S::disconnected, S::disconnected, S::connected, K::textractor, true},
      {S::disconnected, S::disconnected, S::connected, K::clipboard, false},
      {S::disconnected, S::connecting, S::connecting, K::clipboard, true},
      {S::connected, S::connected, S::connected, K::ocr, true},
      {S::connected, S::connected, S::connected, K::hooker, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Reset per case, since a state left connected by the previous row would change the outcome of
    // this one.
    reset_capture_state();
    set_source_state(K::hooker, c.hooker);
    set_source_state(K::luna, c.luna);
    set_source_state(K::textractor, c.textractor);
    rec.clear();
    // A fresh text per case keeps the repeat rule out of the result, because the clock does not
    // move here. As n is raised at this point, the failure message counts from 1: the row with
    // text "行0" is reported as case 1.
    std::string text = "行" + std::to_string(n++);
    emit_text_captured(text, c.kind);
    EXPECT_EQ(rec.texts().size(), c.emitted ? 1u : 0u) << "case " << n;
  }
}

// The clock stands still between the two calls. Had the dropped line been remembered, the second
// would be a repeat 0 s old and the text would be lost altogether.
TEST_F(Emitter, ALineDroppedForPriorityIsNotRemembered) {
  set_source_state(SourceKind::hooker, SourceState::connected);
  emit_text_captured("台詞", SourceKind::luna);
  set_source_state(SourceKind::hooker, SourceState::disconnected);
  emit_text_captured("台詞", SourceKind::luna);
  EXPECT_EQ(rec.texts(), std::vector<std::string>{"台詞"});
}

// A title passed by the caller is used as it is, even when empty. Without one the title source is
// asked, and the key is left out when that has no answer. Comparing the dumped text also fixes the
// order of the keys.
TEST_F(Emitter, WindowTitleGivenEmptyIsKeptAndMissingIsLeftOut) {
  emit_text_captured("一行目", SourceKind::hooker, std::string());
  emit_text_captured("二行目", SourceKind::clipboard);
  set_title_source([] { return std::optional<std::string>("Focused Game"); });
  emit_text_captured("三行目", SourceKind::luna);
  emit_text_captured("   ", SourceKind::luna);  // blank: nothing at all
  auto p = rec.payloads("text-captured");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].dump(), R"({"text":"一行目","source":"hooker","windowTitle":""})");
  EXPECT_EQ(p[1].dump(), R"({"text":"二行目","source":"clipboard"})");
  EXPECT_EQ(p[2].dump(), R"({"text":"三行目","source":"luna","windowTitle":"Focused Game"})");
}

TEST_F(Emitter, StatusEventsAndActiveSource) {
  set_source_state(SourceKind::luna, SourceState::disconnected);  // unchanged: still emitted
  set_clipboard_active(false);                                    // unchanged: nothing
  set_source_state(SourceKind::clipboard, SourceState::connected);  // no such field: nothing
  set_source_state(SourceKind::ocr, SourceState::connected);
  // One event from four calls: the first luna call sent it, and connecting OCR sent none, as the
  // record has no field for it either.
  ASSERT_EQ(rec.payloads("capture-status").size(), 1u);
  EXPECT_EQ(rec.payloads("capture-status")[0].dump(),
            R"({"running":false,"luna":"disconnected","textractor":"disconnected","hooker":"disconnected","clipboardActive":false,"activeSource":null})");

  set_clipboard_active(true);
  EXPECT_EQ(to_json(game_capture_status())["activeSource"], "clipboard");
  // An active clipboard is named as the active source yet gives rank 0, so the name and the rank
  // have to be checked separately.
  EXPECT_EQ(active_source_rank(), 0);
  set_source_state(SourceKind::textractor, SourceState::connected);
  EXPECT_EQ(active_source_rank(), 2);
  set_source_state(SourceKind::luna, SourceState::connected);
  set_source_state(SourceKind::hooker, SourceState::connected);
  EXPECT_EQ(active_source_rank(), 4);
  EXPECT_EQ(to_json(game_capture_status())["activeSource"], "hooker");
  // The one event from above plus one for each of the four changes since: clipboard, textractor,
  // luna, hooker.
  EXPECT_EQ(rec.payloads("capture-status").size(), 5u);
}

// The text must hold 2 to 500 characters, at least one of them Japanese. Length is counted in
// characters, not bytes: 500 "か" take 1500 bytes in UTF-8 and still pass, while one "あ" is 3 bytes
// and fails.
TEST(Text, IsCjkText) {
  auto repeat = [](const char* s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string text;
    bool cjk;
  };
  const Case cases[] = {
      {"あ", false},
      {"あい", true},
      {repeat("か", 500), true},
      {repeat("か", 501), false},
      {"ｱｲ", true},                 // half-width katakana
      {"abc", false},
      {"\u3400\u3401", false},      // CJK Extension A does not count
      {"\u30FC\u3002", true},       // prolonged sound mark counts, the full stop does not
      {"\u3001\u3002", false},      // CJK symbols only
      {"ＡＢ", false},              // full-width Latin
      {"a漢", true},
      {repeat("a", 499) + "字", true},
  };
  // The cut keeps failure messages short; 30 bytes are ten whole three-byte characters, so the
  // long "か" rows are not split inside one.
  for (const auto& c : cases) EXPECT_EQ(is_cjk_text(c.text), c.cjk) << c.text.substr(0, 30);
}

// Text is taken from a string under "text" or from a bare JSON string. Any other frame, whether
// broken JSON, a number, an array or a "text" of another type, comes back unchanged rather than
// being lost.
TEST(Text, ExtractWsText) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"text":"台詞","other":1})", "台詞"},
      {R"("文字列")", "文字列"},
      {"plain line", "plain line"},
      {R"({"text":5})", R"({"text":5})"},
      {"[1,2]", "[1,2]"},
      {"42", "42"},
      {R"({"text":)", R"({"text":)"},
  };
  for (const auto& [frame, text] : cases) EXPECT_EQ(extract_ws_text(frame), text) << frame;
}

// Shifts put the low byte first whatever the machine's own byte order: U+3042 becomes 42 30. A
// surrogate pair is simply two units here.
std::string utf16le(const std::u16string& s) {
  std::string out;
  for (char16_t u : s) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

TEST(HostCommands, ExactUtf16LeBytes) {
  std::string attach = attach_command_bytes(1234);
  // "attach -P1234" is 13 units, CR LF adds 2, and 15 units make 30 bytes.
  ASSERT_EQ(attach.size(), 30u);
  EXPECT_EQ(attach, utf16le(u"attach -P1234\r\n"));
  // The explicit length is needed because the literal holds zero bytes; without it the string
  // would end after "a".
  EXPECT_EQ(attach.substr(0, 4), std::string("a\0t\0", 4));

  auto hook = hook_command_bytes("ABC", 1234);
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->size(), 24u);
  EXPECT_EQ(*hook, utf16le(u"ABC -P1234\r\n"));
  // A non-BMP character is one surrogate pair.
  EXPECT_EQ(*hook_command_bytes("H\U0001F600", 7), utf16le(u"H\U0001F600 -P7\r\n"));
}

// A line break would end the hook command early and turn the rest of the code into a command of
// its own. The first break found is the one named, so CR LF reports U+000D.
TEST(HostCommands, OnlyALineBreakInAHookCodeIsRefused) {
  const std::pair<std::string, std::string> refused[] = {
      {"HS0@0\r\nattach -P1", "U+000D"},
      {"HS0@0\ndetach -P1", "U+000A"},
      {"HS0@0\rdetach -P1", "U+000D"},
  };
  for (const auto& [code, cp] : refused) {
    auto r = hook_command_bytes(code, 1);
    ASSERT_FALSE(r) << cp;
    EXPECT_EQ(r.error(), "the hook code holds the control character " + cp);
  }
  // Other control characters cannot end the command: they reach the host as they are.
  const std::pair<std::string, std::u16string> passed[] = {
      {"HS\t0@1", u"HS\t0@1 -P1\r\n"},
      {std::string("A\0B", 3), std::u16string(u"A\0B -P1\r\n", 9)},
      {"A\x1b[0m", u"A\x1b[0m -P1\r\n"},
      {"A\x7f\u0085\u2028B", u"A\x7f\u0085\u2028B -P1\r\n"},
  };
  for (const auto& [code, units] : passed) {
    auto r = hook_command_bytes(code, 1);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, utf16le(units));
  }
}

// The header ends at the first "] ", so a later "] " belongs to the text. Of the colon-separated
// fields the first is the id, the sixth the name and the seventh the hook code; missing ones
// become empty and further ones are ignored. Only one space after the bracket is removed: three
// before the text leave two. An empty id makes the line invalid.
TEST(HookerLines, Parser) {
  struct Case {
    std::string line;
    std::optional<HookerLine> parsed;
  };
  const Case cases[] = {
      {"[7:a:b:c:d:Talk:HC]   「こんにちは」  ", HookerLine{"7", "Talk", "HC", "  「こんにちは」  "}},
      {"[7:a:b:c:d:Talk:HC:x:y] t", HookerLine{"7", "Talk", "HC", "t"}},
      {"[7] t", HookerLine{"7", "", "", "t"}},
      {"[7:a:b:c:d:Talk] t", HookerLine{"7", "Talk", "", "t"}},
      {"[7:a:b:c:d::] ", HookerLine{"7", "", "", ""}},
      {"[7:1:2:3:4:N:H] a] b", HookerLine{"7", "N", "H", "a] b"}},
      {"[:a:b:c:d:Talk:HC] t", std::nullopt},
      {" [7:a:b:c:d:Talk:HC] t", std::nullopt},
      {"[7:a:b:c:d:Talk:HC]t", std::nullopt},
      {"", std::nullopt},
      {"[", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hooker_line(c.line), c.parsed) << c.line;
}

TEST(HookerLines, SplitterLineEndsSurrogatesAndTheLengthCap) {
  HookerLineSplitter sp;
  std::vector<std::string> lines;
  auto collect = [&](const std::string& l) { lines.push_back(l); };
  std::u16string input = u"[1] a\r\n[2] b\n[3] c\rd\n";
  input += char16_t(0xD800);  // a lone high surrogate before an ordinary character
  input += u"x\n";
  input += char16_t(0xDC00);  // a lone low surrogate at the end of a line
  input += u"\n[4] \U0001F600\nunfinished";
  std::string bytes = utf16le(input);
  // Fed in awkward pieces, a code unit split across two reads included.
  sp.feed(bytes.substr(0, 3), collect);
  // Both cuts fall inside a code unit. Byte 13 is the low half of the first LF, so the splitter
  // must keep it until the next call to see the line end.
  sp.feed(bytes.substr(3, 10), collect);
  sp.feed(bytes.substr(13), collect);
  // A CR is dropped even in mid-line, which gives "[3] cd", and each lone surrogate becomes
  // U+FFFD. "unfinished" is held back until its LF arrives.
  EXPECT_EQ(lines, (std::vector<std::string>{"[1] a", "[2] b", "[3] cd", "\uFFFDx", "\uFFFD", "[4] \U0001F600"}));

  // A line of the longest length passes whole; one unit more and it is dropped with a log line,
  // the next line whole again.
  constexpr size_t kMax = HookerLineSplitter::kMaxHookerLineUnits;
  static_assert(kMax * 2 == 16 * 1024 * 1024);
  lines.clear();
  // The 4 units of "[5] " plus kMax - 4 make exactly kMax. All are ASCII, so the UTF-8 size
  // checked below equals the unit count.
  std::u16string longest = u"[5] " + std::u16string(kMax - 4, u'x');
  // The leading LF completes the "unfinished" kept from the earlier feed, which is why two lines
  // come out.
  sp.feed(utf16le(u"\n" + longest + u"\n"), collect);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "unfinished");
  EXPECT_EQ(lines[1].size(), kMax);
  lines.clear();
  testing::internal::CaptureStderr();
  sp.feed(utf16le(longest + u"x" + u"\r\n[6] ok\n"), collect);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines, std::vector<std::string>{"[6] ok"});
  EXPECT_EQ(log, "[capture] dropped a text-hooker output line longer than 16 MiB\n");
}

HookStreamStats stats(uint32_t lines, uint32_t cjk_lines, uint64_t cjk_chars, std::string code = "") {
  HookStreamStats s;
  s.line_count = lines;
  s.cjk_lines = cjk_lines;
  s.cjk_chars = cjk_chars;
  s.hookcode = std::move(code);
  return s;
}

// A selection goes first, then the saved code, then the general rule. The saved code's stream
// needs one Japanese line but not three lines in all: B wins with a single line against A's nine.
// Ids compare as bytes, so "9" beats "10".
TEST(HookStreams, Choice) {
  using Streams = std::vector<std::pair<std::string, HookStreamStats>>;
  using O = std::optional<std::string>;
  struct Case {
    const char* what;
    O selected, saved;
    Streams streams;
    O chosen;
  };
  const Case cases[] = {
      {"a stream needs three lines", O(), O(), {{"A", stats(2, 2, 10)}, {"B", stats(3, 1, 5)}}, "B"},
      {"then the most Japanese lines", O(), O(), {{"A", stats(3, 3, 15)}, {"B", stats(3, 1, 5)}}, "A"},
      {"characters break a tie of lines", O(), O(), {{"A", stats(3, 2, 9)}, {"B", stats(4, 2, 10)}}, "B"},
      {"the larger id as bytes breaks full ties", O(), O(), {{"9", stats(3, 1, 4)}, {"10", stats(3, 1, 4)}}, "9"},
      {"no Japanese line: none", O(), O(), {{"A", stats(9, 0, 0)}}, O()},
      {"the selection wins, also unknown", O("Z"), O(), {{"A", stats(9, 9, 90)}}, "Z"},
      {"the saved code once it has a Japanese line", O(), O("HC"),
       {{"A", stats(9, 9, 90, "X")}, {"B", stats(1, 1, 3, "HC")}}, "B"},
      {"the saved code without Japanese: general rule", O(), O("HC"),
       {{"A", stats(9, 9, 90, "X")}, {"B", stats(5, 0, 0, "HC")}}, "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_hook_stream(c.selected, c.saved, c.streams), c.chosen) << c.what;
}

}  // namespace
}  // namespace qrv::capture
