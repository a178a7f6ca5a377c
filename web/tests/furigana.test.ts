import { describe, expect, it } from "vitest";
import { sanitizeRuby } from "../src/main/furigana";

describe("sanitizeRuby", () => {
  it.each([
    ["", ""],
    [null, ""],
    [undefined, ""],
    ["<ruby>漢<rp>(</rp><rt>かん</rt><rp>)</rp></ruby>", "<ruby>漢<rp>(</rp><rt>かん</rt><rp>)</rp></ruby>"],
    ["A & B", "A &amp; B"],
    ["&lt;ruby&gt;", "&amp;lt;ruby&amp;gt;"],
    ["<RUBY>x</RUBY>", "&lt;RUBY&gt;x&lt;/RUBY&gt;"],
    ['<ruby class="a">x</ruby>', '&lt;ruby class="a"&gt;x</ruby>'],
    ["<ruby >x</ruby >", "&lt;ruby &gt;x&lt;/ruby &gt;"],
    ["<rb>x</rb>", "&lt;rb&gt;x&lt;/rb&gt;"],
    ["<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"],
    ['"quoted" \'x\'', '"quoted" \'x\''],
  ])("%s", (input, expected) => {
    expect(sanitizeRuby(input as string)).toBe(expected);
  });

  it.each([
    '<img src=x onerror="alert(1)">',
    "<ruby><img src=x onerror=alert(1)></ruby>",
    '<rt onclick="x()">a</rt>',
    "<svg><script>alert(1)</script></svg>",
    "<<ruby>>x<</ruby>>",
    "<ruby<script>>",
    "</rt><iframe src=javascript:alert(1)>",
    "<a href='javascript:alert(1)'>x</a>",
    "<!-- <ruby> -->",
    "<style>*{}</style><ruby>a<rt>b</rt></ruby>",
  ])("only ruby elements reach the DOM: %s", (hostile) => {
    const host = document.createElement("div");
    host.innerHTML = sanitizeRuby(hostile);
    const tags = [...host.querySelectorAll("*")].map((e) => e.tagName.toLowerCase());
    expect(tags.every((t) => t === "ruby" || t === "rt" || t === "rp")).toBe(true);
    for (const el of host.querySelectorAll("*")) expect(el.attributes.length).toBe(0);
    // Whatever was not a kept tag shows as the text it was.
    expect(host.textContent).toBe(hostile.replace(/<\/?(ruby|rt|rp)>/g, ""));
  });
});

describe("values that are not text", () => {
  const bytes = (s: string) => Array.from(new TextEncoder().encode(s));
  it.each<[string, unknown, string]>([
    ["a BLOB as the plugin hands it over", bytes("<ruby>猫<rt>ねこ</rt></ruby>が𠮷"), "<ruby>猫<rt>ねこ</rt></ruby>が𠮷"],
    ["a BLOB as bytes", new TextEncoder().encode("a<b"), "a&lt;b"],
    ["a BLOB of broken UTF-8", [0xe7, 0x8c], "\uFFFD"],
    ["an empty BLOB", [], ""],
    ["a number", 12.5, "12.5"],
    ["zero", 0, "0"],
    ["a list that is no BLOB", ["<b>"], '["&lt;b&gt;"]'],
    ["an object", { a: "<i>" }, '{"a":"&lt;i&gt;"}'],
  ])("%s is shown as its text", (_what, value, html) => {
    expect(sanitizeRuby(value)).toBe(html);
  });
});
