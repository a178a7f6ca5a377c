#pragma once
#include <string>
#include <string_view>

namespace qrv {

// Trims Unicode White_Space from both ends of UTF-8 text. U+FEFF is not white space.
std::string_view trim_unicode_ws(std::string_view s);

// "strerror(errno) (os error N)", the form every system failure is reported in.
std::string os_error_text(int err);

bool is_valid_utf8(std::string_view s);

// A character of the Unicode White_Space property (U+3000 included).
bool is_unicode_ws(char32_t cp);

// The character at byte `i` of UTF-8 text (i < s.size()) into `cp`, and its length in bytes;
// an invalid sequence (its maximal subpart) counts as one U+FFFD of that length.
size_t utf8_next(std::string_view s, size_t i, char32_t* cp);

// Percent-decodes; invalid UTF-8 in the result is replaced by U+FFFD when `lossy`.
std::string percent_decode(std::string_view s, bool lossy);

// Percent-encodes every byte outside the unreserved set (A-Z a-z 0-9 - _ . ~).
std::string percent_encode(std::string_view s);

// Each byte as the Latin-1 character it stands for, in UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// Replaces each invalid UTF-8 sequence (its maximal subpart: "E6 97" is one) by one U+FFFD.
std::string to_valid_utf8(std::string_view s);

std::string to_lower_ascii(std::string_view s);

// '*' matches any run of characters; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace qrv
