/*
 * Writes the two prompt texts for the generative provider and cuts its answer back into lines.
 * Both directions rest on one tag format: build_user_prompt wraps each line in its number, counted
 * from 1, rule 1 of build_system_prompt asks for the same tags back, and parse_numbered_lines
 * searches for exactly those. A change to open_tag or close_tag therefore needs the rule text
 * changed with it. Nothing here keeps state between calls.
 */
#include "translation/prompt.hpp"

#include "common/strings.hpp"

namespace qrv::translation {
namespace {

std::string style_text(const std::optional<Register>& reg) {
  if (!reg) return "neutral";
  switch (*reg) {
    case Register::Casual: return "casual, spoken";
    case Register::Neutral: return "neutral";
    case Register::Formal: return "formal";
    case Register::Preserve: return "preserve the source register exactly";
  }
  // Reached only by a value outside the listed enumerators. Without a default label, compilers can
  // warn when a new one is not handled.
  return "neutral";
}

std::string open_tag(std::size_t i) { return "<" + std::to_string(i) + ">"; }
std::string close_tag(std::size_t i) { return "</" + std::to_string(i) + ">"; }

}  // namespace

std::string language_name(const std::string& code) {
  if (code == "auto") return "the source language";
  if (code == "en") return "English";
  if (code == "de") return "German";
  if (code == "fr") return "French";
  if (code == "es") return "Spanish";
  if (code == "zh") return "Chinese";
  if (code == "ko") return "Korean";
  if (code == "ja") return "Japanese";
  // A code not listed goes into the prompt unchanged, so "it" appears there as "it".
  return code;
}

std::vector<std::string> glossary_lines(const std::vector<GlossaryPair>& glossary) {
  std::vector<std::string> out;
  out.reserve(glossary.size());
  for (const auto& pair : glossary) out.push_back("  " + pair.source + " -> " + pair.target);
  return out;
}

std::string build_system_prompt(const TranslateRequest& request) {
  std::string glossary_block;
  // An absent and an empty glossary read the same, "  (none)", so the heading in the prompt is
  // never left without an entry.
  if (request.glossary && !request.glossary->empty()) {
    auto lines = glossary_lines(*request.glossary);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) glossary_block += "\n";
      glossary_block += lines[i];
    }
  } else {
    glossary_block = "  (none)";
  }
  std::string out;
  out += "You are a " + language_name(request.source_lang) + "-to-" +
         language_name(request.target_lang) + " translator for a language-learning app.\n";
  out += "\n";
  out += "Rules:\n";
  out += "1. Output exactly one line per input line, wrapped in <n>...</n> tags numbered from 1.\n";
  out += "2. Preserve the original register and politeness level unless the user requests "
         "otherwise.\n";
  out += "3. Leave proper nouns and the following glossary terms untranslated.\n";
  out += "4. Do not add commentary, romanisation, or explanation.\n";
  out += "5. If a line is unclear, translate it as best you can. Do not skip it.\n";
  out += "\n";
  out += "Glossary (source -> target, do not deviate):\n";
  out += glossary_block + "\n";
  out += "\n";
  out += "Style: " + style_text(request.register_);
  return out;
}

std::string build_user_prompt(const TranslateRequest& request) {
  std::string out;
  // Context lines carry no numbers, which sets them apart from the lines to translate.
  if (request.context && !request.context->empty()) {
    out += "Previous context (translate consistently with this):\n";
    out += "<ctx>\n";
    for (const auto& line : *request.context) out += line + "\n";
    out += "</ctx>\n\n";
  }
  out += "Translate these lines:\n";
  for (std::size_t i = 0; i < request.lines.size(); ++i) {
    // The lines "Hi" and "Bye" become "<1>Hi</1>" and "<2>Bye</2>", each on its own row.
    out += open_tag(i + 1) + request.lines[i] + close_tag(i + 1) + "\n";
  }
  return out;
}

Result<std::vector<std::string>> parse_numbered_lines(std::string_view text, std::size_t n) {
  std::vector<std::string> slots(n);
  std::size_t filled = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::string open = open_tag(i);
    // Each search starts at the beginning of the text, so blocks may come in any order and the
    // first of two equal numbers wins. The brackets keep "<1>" from matching in "<11>".
    const std::size_t at = text.find(open);
    // Goes on after a missing block, so the failure can tell how many were found.
    if (at == std::string_view::npos) continue;
    const std::size_t content = at + open.size();
    const std::size_t end = text.find(close_tag(i), content);
    if (end == std::string_view::npos) continue;
    slots[i - 1] = std::string(trim_unicode_ws(text.substr(content, end - content)));
    ++filled;
  }
  // Blocks are counted, not their text: "<1></1>" is a valid empty line. With n = 3 and only
  // blocks 1 and 3 present, the message says expected 3, parsed 2.
  if (filled != n) {
    return fail("expected " + std::to_string(n) + " <n>...</n> blocks, parsed " +
                std::to_string(filled));
  }
  return slots;
}

}  // namespace qrv::translation
