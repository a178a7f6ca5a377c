#pragma once
// The generative provider's two prompt texts and the cutting of its numbered reply.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "translation/translation.hpp"

namespace qrv::translation {

std::string language_name(const std::string& code);
std::vector<std::string> glossary_lines(const std::vector<GlossaryPair>& glossary);
std::string build_system_prompt(const TranslateRequest& request);
std::string build_user_prompt(const TranslateRequest& request);

// Finds blocks <1>…</1> to <n>…</n> anywhere in `text`, each trimmed; fails unless all n are
// found.
Result<std::vector<std::string>> parse_numbered_lines(std::string_view text, std::size_t n);

}  // namespace qrv::translation
