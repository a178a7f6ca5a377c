import { describe, expect, it } from "vitest";
import { pitchArrows, splitMorae } from "../src/core/pitch";

describe("splitMorae", () => {
  it.each([
    ["きょう", ["きょ", "う"]],
    ["がっこう", ["が", "っ", "こ", "う"]],
    ["ちぇぇ", ["ちぇ", "ぇ"]],
    ["ゃあ", ["ゃ", "あ"]],
    ["シャシン", ["シャ", "シ", "ン"]],
    ["らーめん", ["ら", "ー", "め", "ん"]],
    ["くゎし", ["く", "ゎ", "し"]],
    ["ヶ月", ["ヶ", "月"]],
    ["", []],
  ])("%s", (reading, morae) => {
    expect(splitMorae(reading)).toEqual(morae);
    expect(splitMorae(reading).join("")).toBe(reading);
  });
});

describe("pitchArrows", () => {
  it.each([
    ["さくら", 0, "さ↗くら"],
    ["さくら", 1, "さ↘くら"],
    ["さくら", 2, "さ↗く↘ら"],
    ["さくら", 3, "さ↗くら"],
    ["さくら", 7, "さ↗くら"],
    ["しゃしん", 0, "しゃ↗しん"],
    ["しゃしん", 2, "しゃ↗し↘ん"],
    ["き", 1, "き"],
    ["き", 0, "き"],
    ["", 2, ""],
    ["さくら", -1, "さくら"],
    ["さくら", NaN, "さくら"],
    ["がっこう", 0, "が↗っこう"],
    ["がっこう", 3, "が↗っこ↘う"],
  ])("%s with %d", (reading, k, expected) => {
    expect(pitchArrows(reading, k)).toBe(expected);
  });
});
