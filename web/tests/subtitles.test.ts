import { describe, expect, it } from "vitest";
import {
  parseAss,
  parseSrt,
  parseSubtitleText,
  parseVtt,
  segmentsToCues,
  type SubtitleCue,
} from "../src/main/video/subtitles";

const cue = (index: number, startMs: number, endMs: number, text: string): SubtitleCue => ({ index, startMs, endMs, text });

describe("parseSrt", () => {
  it.each<[string, string, SubtitleCue[]]>([
    ["two plain blocks", "1\n00:00:01,000 --> 00:00:02,500\nこんにちは\n\n2\n00:00:03,000 --> 00:00:04,000\n二行目\nです\n",
      [cue(1, 1000, 2500, "こんにちは"), cue(2, 3000, 4000, "二行目\nです")]],
    ["CRLF, a byte-order mark and hours", "\ufeff7\r\n01:02:03,004 --> 01:02:04,005\r\nhi\r\n",
      [cue(7, 3_723_004, 3_724_005, "hi")]],
    ["dots and a mix of separators", "1\n00:00:01.000 --> 00:00:02,000\na\n\n2\n00:00:03,000-->00:00:04.000\nb",
      [cue(1, 1000, 2000, "a"), cue(2, 3000, 4000, "b")]],
    ["one-digit hours drop the block", "1\n0:00:01,000 --> 0:00:02,000\nx\n\n2\n00:00:05,000 --> 00:00:06,000\ny",
      [cue(2, 5000, 6000, "y")]],
    ["tags are removed, the text is not trimmed", "1\n00:00:01,000 --> 00:00:02,000\n<i>斜体</i> <font color=\"red\">赤</font> ",
      [cue(1, 1000, 2000, "斜体 赤")]],
    ["a block of only a number and a time is dropped", "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:03,000 --> 00:00:04,000\nz",
      [cue(2, 3000, 4000, "z")]],
    ["two blank lines between blocks", "1\n00:00:01,000 --> 00:00:02,000\na\n\n\n2\n00:00:03,000 --> 00:00:04,000\nb",
      [cue(1, 1000, 2000, "a"), cue(2, 3000, 4000, "b")]],
    ["a line of spaces does not separate", "1\n00:00:01,000 --> 00:00:02,000\na\n   \n2\n00:00:03,000 --> 00:00:04,000\nb",
      [cue(1, 1000, 2000, "a\n   \n2\n00:00:03,000 --> 00:00:04,000\nb")]],
    ["position settings around the range", "3\nX1:10 00:00:01,000 --> 00:00:02,000 X2:20\nq",
      [cue(3, 1000, 2000, "q")]],
    ["a tag-only text stays as an empty cue", "1\n00:00:01,000 --> 00:00:02,000\n<b></b>", [cue(1, 1000, 2000, "")]],
    ["a missing number line puts the time first", "00:00:01,000 --> 00:00:02,000\nfoo\nbar", []],
    ["the file's order is kept and numbers repeat", "5\n00:00:09,000 --> 00:00:10,000\nlate\n\n5\n00:00:01,000 --> 00:00:02,000\nearly",
      [cue(5, 9000, 10000, "late"), cue(5, 1000, 2000, "early")]],
  ])("%s", (_name, text, want) => {
    expect(parseSrt(text)).toEqual(want);
  });

  it("keeps a number line that is not numeric as NaN", () => {
    const [c] = parseSrt("intro\n00:00:01,000 --> 00:00:02,000\nx");
    expect(Number.isNaN(c.index)).toBe(true);
    expect(parseSrt("12abc\n00:00:01,000 --> 00:00:02,000\nx")[0].index).toBe(12);
  });
});

const dialogue = (start: string, end: string, text: string) => `Dialogue: 0,${start},${end},Default,,0,0,0,,${text}`;

describe("parseAss", () => {
  const header = "[Script Info]\nTitle: t\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  it.each<[string, string, SubtitleCue[]]>([
    ["override, escaped line break, commas in the text",
      header + dialogue("0:00:01.50", "0:00:03.00", "{\\i1}一つ目\\N二つ目, 三つ目"),
      [cue(0, 1500, 3000, "一つ目\n二つ目, 三つ目")]],
    ["lower-case n is a space, h a no-break space inside", dialogue("0:00:00.00", "0:00:01.00", "\\ha\\nb\\hc\\h"),
      [cue(0, 0, 1000, "a b\u00a0c")]],
    ["an override-only text is dropped and uses no number",
      [dialogue("0:00:01.00", "0:00:02.00", "{\\pos(1,2)}"), dialogue("0:00:03.00", "0:00:04.00", "残る")].join("\n"),
      [cue(0, 3000, 4000, "残る")]],
    ["out of order lines are sorted, numbers keep file order",
      [dialogue("0:00:05.00", "0:00:06.00", "c"), dialogue("0:00:01.00", "0:00:02.00", "a"), dialogue("0:00:05.00", "0:00:07.00", "d")].join("\r\n"),
      [cue(1, 1000, 2000, "a"), cue(0, 5000, 6000, "c"), cue(2, 5000, 7000, "d")]],
    ["long hours and a three-digit fraction", dialogue("10:00:00.00", "0:00:01.999", "x"), [cue(0, 36_000_000, 1990, "x")]],
    ["a time field that is not a time counts as 0", dialogue(" soon ", "0:00:02.00", "x"), [cue(0, 0, 2000, "x")]],
    ["comments, short and empty-time lines give nothing",
      ["Comment: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,no", " Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,no",
        "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,no", "Dialogue: 0,,0:00:02.00,Default,,0,0,0,,no",
        "dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,no"].join("\n"),
      []],
  ])("%s", (_name, text, want) => {
    expect(parseAss(text)).toEqual(want);
  });
});

describe("parseVtt", () => {
  it.each<[string, string, SubtitleCue[]]>([
    ["header, NOTE block, two cues",
      "WEBVTT - a title\n\nNOTE this is\na comment\n\n00:00:01.000 --> 00:00:02.000\n一\n\n00:00:03.000 --> 00:00:04.000\n二\n",
      [cue(0, 1000, 2000, "一"), cue(1, 3000, 4000, "二")]],
    ["identifier, settings and times without hours",
      "WEBVTT\n\nintro\n00:01.000 --> 00:02.500 align:start position:10%\nhello\n\n2\n1:00:00.000 --> 1:00:01,000\nbye",
      [cue(0, 1000, 2500, "hello"), cue(1, 3_600_000, 3_601_000, "bye")]],
    ["references once each, left to right, others stay",
      "WEBVTT\n\n00:01.000 --> 00:02.000\n&amp;lt; &lt;b&gt; a&nbsp;b &quot;",
      [cue(0, 1000, 2000, "&lt; <b> a b &quot;")]],
    ["tags removed and text trimmed; an empty cue uses no number",
      "WEBVTT\n\n00:01.000 --> 00:02.000\n<c.yellow></c>\n\n00:03.000 --> 00:04.000\n <v Roger>やあ</v> ",
      [cue(0, 3000, 4000, "やあ")]],
    ["STYLE and REGION blocks and a NOTE inside a cue",
      "WEBVTT\r\n\r\nSTYLE\r\n::cue { color: red }\r\n\r\nREGION\r\nid:r1\r\n\r\n00:01.000 --> 00:02.000\r\nkept\r\nNOTE gone\r\nalso gone\r\n",
      [cue(0, 1000, 2000, "kept")]],
    ["blocks without a usable timing line are skipped",
      "WEBVTT\n\nonly one line\n\nid\nno arrow\n\n00:01 --> 00:02\nbad times\n\n00:05.000 --> 00:06.000\nok",
      [cue(0, 5000, 6000, "ok")]],
    ["a header line without a line feed is a lone block", "WEBVTT", []],
  ])("%s", (_name, text, want) => {
    expect(parseVtt(text)).toEqual(want);
  });
});

describe("segmentsToCues", () => {
  it("rounds half up and keeps order and texts as they are", () => {
    expect(
      segmentsToCues([
        { start: 2.0625, end: 2.4, text: " 二つ " },
        { start: 0, end: 0.0004, text: "" },
        { start: 1.0005, end: 0.5, text: "back" },
      ]),
    ).toEqual([cue(0, 2063, 2400, " 二つ "), cue(1, 0, 0, ""), cue(2, 1001, 500, "back")]);
  });
});

describe("parseSubtitleText", () => {
  const srt = "1\n00:00:01,000 --> 00:00:02,000\nsrt\n";
  const ass = dialogue("0:00:01.00", "0:00:02.00", "ass");
  const vtt = "WEBVTT\n\n00:01.000 --> 00:02.000\nvtt\n";
  it.each<[string, string, string]>([
    ["/v/Movie.ASS", ass, "ass"],
    ["/v/movie.ssa", ass, "ass"],
    ["/v/movie.vtt", vtt, "vtt"],
    ["/v/movie.srt", srt, "srt"],
    ["/v/movie.srt.txt", srt, "srt"],
    ["movie", srt, "srt"],
  ])("%s", (path, text, want) => {
    expect(parseSubtitleText(text, path).map((c) => c.text)).toEqual([want]);
  });
});
