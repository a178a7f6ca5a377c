// Sentences with furigana markup become HTML in which only the ruby tags are markup.
import { textOf } from "../core/rowText";

const RUBY_TAGS = ["ruby", "rt", "rp"];

/** Never fails: a value that is not text is shown as the text it stands for. */
export function sanitizeRuby(value: unknown): string {
  const text = textOf(value);
  if (!text) return "";
  let html = text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  for (const name of RUBY_TAGS) {
    html = html.split(`&lt;${name}&gt;`).join(`<${name}>`);
    html = html.split(`&lt;/${name}&gt;`).join(`</${name}>`);
  }
  return html;
}
