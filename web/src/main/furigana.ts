// Sentences with furigana markup become HTML in which only the ruby tags are markup.

const RUBY_TAGS = ["ruby", "rt", "rp"];

export function sanitizeRuby(text: string | null | undefined): string {
  if (!text) return "";
  let html = text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  for (const name of RUBY_TAGS) {
    html = html.split(`&lt;${name}&gt;`).join(`<${name}>`);
    html = html.split(`&lt;/${name}&gt;`).join(`</${name}>`);
  }
  return html;
}
