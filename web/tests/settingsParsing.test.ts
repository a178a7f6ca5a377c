import { describe, expect, it } from "vitest";
import { parseClipSeconds, parseLunaPort, parseTextractorPort, shortHookCode } from "../src/main/settingsParsing";

describe("number fields", () => {
  it.each([
    ["14302", 14302, 14302, 30],
    ["7", 7, 7, 7],
    ["8.5", 8, 8, 8],
    ["0", 14302, 6677, 10],
    ["", 14302, 6677, 10],
    ["abc", 14302, 6677, 10],
    ["45", 45, 45, 30],
    ["-3", -3, -3, 1],
    ["70000", 70000, 70000, 30],
    ["  12", 12, 12, 12],
    ["1e3", 1, 1, 1],
    ["+7", 7, 7, 7],
    ["-0", 14302, 6677, 10],
  ])("%j", (text, luna, textractor, clip) => {
    expect(parseLunaPort(text)).toBe(luna);
    expect(parseTextractorPort(text)).toBe(textractor);
    expect(parseClipSeconds(text)).toBe(clip);
  });
});

describe("hook codes", () => {
  it.each([
    ["H".repeat(40), "H".repeat(40)],
    ["H".repeat(41), "H".repeat(40) + "…"],
    ["", ""],
  ])("%s", (code, shown) => expect(shortHookCode(code)).toBe(shown));
});
