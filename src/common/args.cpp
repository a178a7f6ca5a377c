/*
 * Reads typed arguments out of a command's JSON object and words the error when one is absent or
 * has the wrong type or range. A typed getter first looks its key up through raw (required) or
 * opt_raw (optional), both built on find, then checks the JSON type without converting between
 * text, numbers and booleans. Failures come back as results, not exceptions, and error puts the
 * key and command name in front of the reason. The free functions supply those reasons and shorten
 * long text in them.
 */
#include "common/args.hpp"

#include <cstdio>
#include <limits>

namespace qrv {
namespace {

using ojson = nlohmann::ordered_json;

void append_escaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
    out += buf;
  } else {
    out += static_cast<char>(c);
  }
}

// The byte count of the longest prefix of at most limit bytes that ends on a UTF-8 boundary.
std::size_t utf8_prefix(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s.size();
  // s is longer than limit here, so s[n] is a valid read. With limit 4 and two three-byte
  // characters, s[4] is a continuation byte and n steps back to 3.
  std::size_t n = limit;
  // Step back over continuation bytes so the cut falls before a lead byte.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// The limit counts bytes before escaping, so the quoted result can be longer than kQuoteLimit.
std::string describe_string(std::string_view s) {
  std::size_t keep = utf8_prefix(s, kQuoteLimit);
  std::string out = "string \"";
  for (std::size_t i = 0; i < keep; ++i) append_escaped(out, static_cast<unsigned char>(s[i]));
  out += '"';
  if (keep < s.size()) out += "\xE2\x80\xA6";  // …
  return out;
}

// The shortest text that reads back as the same double, with the exponent written without a
// plus sign (1e300, 1.5e-7), as the reader's reasons write it.
std::string float_text(double d) {
  std::string text = ojson(d).dump();
  if (auto e = text.find("e+"); e != std::string::npos) text.erase(e + 1, 1);
  return text;
}

// One body for both nlohmann types, ordered and plain. Each case asks get_ptr for the type its tag
// names, so the pointer is not null when it is dereferenced.
template <class J>
std::string describe(const J& v) {
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean:
      return std::string("boolean `") + (*v.template get_ptr<const bool*>() ? "true" : "false") + "`";
    case J::value_t::number_integer:
      return "integer `" + std::to_string(*v.template get_ptr<const int64_t*>()) + "`";
    case J::value_t::number_unsigned:
      return "integer `" + std::to_string(*v.template get_ptr<const uint64_t*>()) + "`";
    case J::value_t::number_float: return "floating point `" + float_text(*v.template get_ptr<const double*>()) + "`";
    case J::value_t::string: return describe_string(*v.template get_ptr<const std::string*>());
    case J::value_t::array: return "sequence";
    case J::value_t::object: return "map";
    default: return "unexpected value";
  }
}

// Takes the number as text so that signed and unsigned values share one wording.
std::string range_error(const std::string& n, const char* type_name) {
  return "invalid value: integer `" + n + "`, expected " + type_name;
}

}  // namespace

std::string describe_json(const nlohmann::ordered_json& v) { return describe(v); }
std::string describe_json(const nlohmann::json& v) { return describe(v); }

// Cuts like describe_string, but adds no quotes and escapes nothing.
std::string clip_text(std::string_view text) {
  std::size_t keep = utf8_prefix(text, kQuoteLimit);
  std::string out(text.substr(0, keep));
  if (keep < text.size()) out += "\xE2\x80\xA6";
  return out;
}

// The boolean true where text was wanted gives "invalid type: boolean `true`, expected a string".
std::string invalid_type(const nlohmann::ordered_json& v, std::string_view expected) {
  return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}
std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// Unsigned is tried first in both: nlohmann hands out its signed slot for unsigned values too.
Result<uint64_t> read_unsigned(const ojson& v, uint64_t max, const char* type_name) {
  if (const auto* u = v.get_ptr<const uint64_t*>()) {
    if (*u > max) return fail(range_error(std::to_string(*u), type_name));
    return *u;
  }
  if (const auto* i = v.get_ptr<const int64_t*>()) {
    // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
    if (*i < 0 || static_cast<uint64_t>(*i) > max) return fail(range_error(std::to_string(*i), type_name));
    return static_cast<uint64_t>(*i);
  }
  // Floating point lands here even when whole: 3.0 is refused with "invalid type: floating point
  // `3.0`, expected u16".
  return fail(invalid_type(v, type_name));
}

Result<int64_t> read_signed(const ojson& v, int64_t min, int64_t max, const char* type_name) {
  if (const auto* u = v.get_ptr<const uint64_t*>()) {
    // A negative max is ruled out first, because its cast to unsigned would be huge and let every
    // value pass.
    if (max < 0 || *u > static_cast<uint64_t>(max)) return fail(range_error(std::to_string(*u), type_name));
    return static_cast<int64_t>(*u);
  }
  if (const auto* i = v.get_ptr<const int64_t*>()) {
    if (*i < min || *i > max) return fail(range_error(std::to_string(*i), type_name));
    return *i;
  }
  return fail(invalid_type(v, type_name));
}

// --- ArgReader --------------------------------------------------------------------------------

VoidResult ArgReader::object() const {
  if (args_.is_object()) return {};
  return fail("invalid args for command `" + command_ + "`: " + invalid_type(args_, "a map"));
}

// Three outcomes: an error when the arguments are not an object, a null pointer when the key is
// absent, otherwise a pointer into args_. That pointer must not outlive the JSON it points into. A
// JSON null still counts as found.
Result<const ojson*> ArgReader::find(const char* key) const {
  if (auto ok = object(); !ok) return fail(ok.error());
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string ArgReader::error(const char* key, const std::string& reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
}

// The key and the command each appear twice: "invalid args `x` for command `c`: command c missing
// required key x".
std::string ArgReader::missing(const char* key) const {
  return error(key, "command " + command_ + " missing required key " + key);
}

// An absent key and an explicit null are both missing, so a successful result is never a null
// pointer and callers dereference it unchecked.
Result<const ojson*> ArgReader::raw(const char* key) const {
  auto v = find(key);
  if (!v) return v;
  if (!*v || (*v)->is_null()) return fail(missing(key));
  return v;
}

// Folds an explicit null into "not given": success with a null pointer. Callers therefore test
// twice, first the result, then the pointer.
Result<const ojson*> ArgReader::opt_raw(const char* key) const {
  auto v = find(key);
  if (!v) return v;
  if (*v && (*v)->is_null()) return nullptr;
  return v;
}

Result<std::string> ArgReader::text(const char* key) const {
  auto v = raw(key);
  if (!v) return fail(v.error());
  // get_ptr gives null on another type instead of throwing, which lets the mismatch become an
  // error result.
  const auto* s = (*v)->get_ptr<const std::string*>();
  if (!s) return fail(error(key, invalid_type(**v, "a string")));
  return *s;
}

// Not given yields an empty optional; an empty string is a value and is kept.
Result<std::optional<std::string>> ArgReader::opt_text(const char* key) const {
  auto v = opt_raw(key);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<std::string>();
  const auto* s = (*v)->get_ptr<const std::string*>();
  if (!s) return fail(error(key, invalid_type(**v, "a string")));
  return std::optional<std::string>(*s);
}

Result<bool> ArgReader::boolean(const char* key) const {
  auto v = raw(key);
  if (!v) return fail(v.error());
  const auto* b = (*v)->get_ptr<const bool*>();
  if (!b) return fail(error(key, invalid_type(**v, "a boolean")));
  return *b;
}

// The default replaces an absent or null value, not a wrong one: the string "true" is still an
// error.
Result<bool> ArgReader::boolean_or(const char* key, bool dflt) const {
  auto v = opt_raw(key);
  if (!v) return fail(v.error());
  if (!*v) return dflt;
  const auto* b = (*v)->get_ptr<const bool*>();
  if (!b) return fail(error(key, invalid_type(**v, "a boolean")));
  return *b;
}

Result<uint16_t> ArgReader::u16(const char* key) const {
  auto v = raw(key);
  if (!v) return fail(v.error());
  // The limit makes the narrowing below lossless; 65536 fails with "invalid value: integer
  // `65536`, expected u16" after the key and command.
  auto n = read_unsigned(**v, 65535, "u16");
  if (!n) return fail(error(key, n.error()));
  return static_cast<uint16_t>(*n);
}

Result<uint32_t> ArgReader::u32(const char* key) const {
  auto v = raw(key);
  if (!v) return fail(v.error());
  auto n = read_unsigned(**v, std::numeric_limits<uint32_t>::max(), "u32");
  if (!n) return fail(error(key, n.error()));
  return static_cast<uint32_t>(*n);
}

// Absent or null gives an empty optional, while a value that is present must pass the same range
// check as u32.
Result<std::optional<uint32_t>> ArgReader::opt_u32(const char* key) const {
  auto v = opt_raw(key);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<uint32_t>();
  auto n = read_unsigned(**v, std::numeric_limits<uint32_t>::max(), "u32");
  if (!n) return fail(error(key, n.error()));
  return std::optional<uint32_t>(static_cast<uint32_t>(*n));
}

// Both bounds are inclusive. type_name goes into the messages only, so it has to be kept in step
// with min and max by the caller.
Result<int64_t> ArgReader::integer(const char* key, int64_t min, int64_t max, const char* type_name) const {
  auto v = raw(key);
  if (!v) return fail(v.error());
  auto n = read_signed(**v, min, max, type_name);
  if (!n) return fail(error(key, n.error()));
  return *n;
}

// Can still fail on range: an unsigned value above the int64 maximum is refused.
Result<int64_t> ArgReader::i64(const char* key) const {
  return integer(key, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "i64");
}

namespace {
// Accepts integers as well as floating point. Integers beyond 2^53 may be rounded: 2^53 + 1 has no
// exact double.
Result<double> read_number(const ojson& j, const char* type_name) {
  if (const auto* d = j.get_ptr<const double*>()) return *d;
  // Unsigned first: nlohmann hands out its signed slot for unsigned values too.
  if (const auto* u = j.get_ptr<const uint64_t*>()) return static_cast<double>(*u);
  if (const auto* i = j.get_ptr<const int64_t*>()) return static_cast<double>(*i);
  return fail(invalid_type(j, type_name));
}
}  // namespace

Result<float> ArgReader::f32(const char* key) const {
  auto v = raw(key);
  if (!v) return fail(v.error());
  auto d = read_number(**v, "f32");
  if (!d) return fail(error(key, d.error()));
  // Narrowed from double, so digits beyond a float's precision are lost without an error.
  return static_cast<float>(*d);
}

Result<double> ArgReader::f64(const char* key) const {
  auto v = raw(key);
  if (!v) return fail(v.error());
  auto d = read_number(**v, "f64");
  if (!d) return fail(error(key, d.error()));
  return *d;
}

// Absent or null gives an empty optional, so a caller can tell it from a given 0.
Result<std::optional<double>> ArgReader::opt_f64(const char* key) const {
  auto v = opt_raw(key);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<double>();
  auto d = read_number(**v, "f64");
  if (!d) return fail(error(key, d.error()));
  return std::optional<double>(*d);
}

namespace {
// All or nothing: one element that is not a string refuses the list. For ["a", 5] the reason names
// the list's key and "integer `5`", not the position.
Result<std::vector<std::string>> read_text_list(const ArgReader& a, const char* key, const ojson& j) {
  if (!j.is_array()) return fail(a.error(key, invalid_type(j, "a sequence")));
  std::vector<std::string> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    const auto* s = e.get_ptr<const std::string*>();
    if (!s) return fail(a.error(key, invalid_type(e, "a string")));
    out.push_back(*s);
  }
  return out;
}
}  // namespace

Result<std::vector<std::string>> ArgReader::text_list(const char* key) const {
  auto v = raw(key);
  if (!v) return fail(v.error());
  return read_text_list(*this, key, **v);
}

// An empty array gives a list with no elements, distinct from the empty optional for a key not
// given.
Result<std::optional<std::vector<std::string>>> ArgReader::opt_text_list(const char* key) const {
  auto v = opt_raw(key);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<std::vector<std::string>>();
  auto list = read_text_list(*this, key, **v);
  if (!list) return fail(list.error());
  return std::optional<std::vector<std::string>>(std::move(*list));
}

// The nested reader keeps the same command name, so its errors name the inner key and the command
// but not the outer key.
Result<std::optional<ArgReader>> ArgReader::opt_object(const char* key) const {
  auto v = opt_raw(key);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<ArgReader>();
  if (!(*v)->is_object()) return fail(error(key, invalid_type(**v, "a map")));
  return std::optional<ArgReader>(ArgReader(**v, command_));
}

// Checks that the value is an array and leaves its elements to the caller. A null pointer means
// not given, so it must be tested before use.
Result<const ojson*> ArgReader::opt_list(const char* key) const {
  auto v = opt_raw(key);
  if (!v) return v;
  if (*v && !(*v)->is_array()) return fail(error(key, invalid_type(**v, "a sequence")));
  return v;
}

// Uses find rather than raw, so an explicit null is returned as a value and only an absent key is
// missing. The result is a copy, independent of args_.
Result<ojson> ArgReader::value(const char* key) const {
  auto v = find(key);
  if (!v) return fail(v.error());
  if (!*v) return fail(missing(key));
  return **v;
}

}  // namespace qrv
