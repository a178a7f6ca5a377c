// The records' texts and JSON forms. The request reader names values through the shared
// argument describer, so its failure texts are those of every other command's arguments.
#include "common/args.hpp"
#include "translation/translation.hpp"

namespace qrv::translation {
namespace {

using json = nlohmann::ordered_json;

// The qrv:: qualifier reaches the shared describer. Unqualified, the call would find this function
// itself and recurse without end; invalid_length below has the same need.
tl::unexpected<std::string> invalid_type(const json& v, const std::string& expected) {
  return fail(qrv::invalid_type(v, expected));
}

tl::unexpected<std::string> invalid_length(std::size_t n, const std::string& expected) {
  return fail(qrv::invalid_length(n, expected));
}

// get_ptr gives null for a value of another type instead of throwing, so a number or null becomes
// an error text and is never converted to a string.
Result<std::string> read_string(const json& v) {
  const auto* s = v.get_ptr<const std::string*>();
  if (!s) return invalid_type(v, "a string");
  return *s;
}

// Stops at the first element that fails and returns that element's error as it is, without its
// index; the elements read before it are dropped. An empty array gives an empty vector.
template <class T, class ReadOne>
Result<std::vector<T>> read_list(const json& v, ReadOne read_one) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto one = read_one(item);
    if (!one) return tl::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

Result<std::vector<std::string>> read_string_list(const json& v) {
  return read_list<std::string>(v, read_string);
}

// A unit-only enumeration: its name as a string, or an object whose only key is the name and
// whose value is null.
template <class E>
Result<E> read_unit_enum(const json& v, const std::vector<std::pair<std::string, E>>& names) {
  // The wording depends on how many names exist. For the mode, "slow" gives "unknown variant
  // `slow`, expected `quick` or `reflective`"; the four register names take the "one of" form with
  // commas.
  auto unknown = [&](const std::string& name) {
    std::string expected;
    if (names.size() == 1) {
      expected = "`" + names[0].first + "`";
    } else if (names.size() == 2) {
      expected = "`" + names[0].first + "` or `" + names[1].first + "`";
    } else {
      expected = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) expected += ", ";
        expected += "`" + names[i].first + "`";
      }
    }
    return fail("unknown variant `" + clip_text(name) + "`, expected " + expected);
  };
  // Names are compared exactly, so "Quick" is unknown although "quick" is accepted.
  auto lookup = [&](const std::string& name) -> Result<E> {
    for (const auto& [n, e] : names)
      if (n == name) return e;
    return unknown(name);
  };
  if (const auto* s = v.get_ptr<const std::string*>()) return lookup(*s);
  if (v.is_object()) {
    // An empty object fails here too, which is what makes dereferencing begin() below valid.
    if (v.size() != 1) return fail("invalid value: map, expected map with a single key");
    auto it = v.begin();
    // The name is checked before its value, so {"slow": 1} reports the unknown variant, while
    // {"quick": 1} gets as far as the unit check.
    auto value = lookup(it.key());
    if (!value) return value;
    if (!it.value().is_null()) return invalid_type(it.value(), "unit");
    return value;
  }
  return invalid_type(v, "string or map");
}

Result<Register> read_register(const json& v) {
  return read_unit_enum<Register>(v, {{"casual", Register::Casual},
                                      {"neutral", Register::Neutral},
                                      {"formal", Register::Formal},
                                      {"preserve", Register::Preserve}});
}

Result<TranslationMode> read_mode(const json& v) {
  return read_unit_enum<TranslationMode>(
      v, {{"quick", TranslationMode::Quick}, {"reflective", TranslationMode::Reflective}});
}

// Accepts an object, in which keys other than the two names are ignored, or an array holding
// source and then target. Empty strings are accepted in both forms.
Result<GlossaryPair> read_glossary_pair(const json& v) {
  GlossaryPair pair;
  if (v.is_object()) {
    bool has_source = false, has_target = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "source") {
        auto s = read_string(it.value());
        if (!s) return tl::unexpected(s.error());
        pair.source = std::move(*s);
        has_source = true;
      } else if (it.key() == "target") {
        auto s = read_string(it.value());
        if (!s) return tl::unexpected(s.error());
        pair.target = std::move(*s);
        has_target = true;
      }
    }
    // Presence is tracked by flags because an empty string is a legal value. An empty object
    // reports `source`, the first of the two.
    if (!has_source) return fail("missing field `source`");
    if (!has_target) return fail("missing field `target`");
    return pair;
  }
  if (v.is_array()) {
    const std::string expected = "struct GlossaryPair with 2 elements";
    // Too few elements fail before any is read, too many only after both have read well. So ["a",
    // 1, "c"] reports the type of 1, and ["a", "b", "c"] reports the length 3.
    if (v.size() < 2) return invalid_length(v.size(), expected);
    auto s = read_string(v[0]);
    if (!s) return tl::unexpected(s.error());
    auto t = read_string(v[1]);
    if (!t) return tl::unexpected(t.error());
    if (v.size() > 2) return invalid_length(v.size(), "fewer elements in array");
    return GlossaryPair{std::move(*s), std::move(*t)};
  }
  return invalid_type(v, "struct GlossaryPair");
}

// One field's reader: stores into the request or fails with the reader's text.
using FieldReader = VoidResult (*)(const json&, TranslateRequest&);

// Bridges a typed reader to the FieldReader signature: the slot is written only on success, and
// the error text passes through unchanged.
template <class T>
VoidResult store(Result<T> value, T& slot) {
  if (!value) return tl::unexpected(value.error());
  slot = std::move(*value);
  return {};
}

// A null leaves the slot empty, the same outcome as an absent key, so callers can't tell the two
// apart. The reader runs only on other values.
template <class T>
VoidResult store_optional(const json& v, Result<T> (*read)(const json&), std::optional<T>& slot) {
  if (v.is_null()) {
    slot.reset();
    return {};
  }
  auto value = read(v);
  if (!value) return tl::unexpected(value.error());
  slot = std::move(*value);
  return {};
}

Result<std::vector<GlossaryPair>> read_glossary(const json& v) {
  return read_list<GlossaryPair>(v, read_glossary_pair);
}

// Field order of the record, which is also the order of the array form.
const std::pair<const char*, FieldReader> kFields[] = {
    {"lines", [](const json& v, TranslateRequest& r) { return store(read_string_list(v), r.lines); }},
    {"source_lang", [](const json& v, TranslateRequest& r) { return store(read_string(v), r.source_lang); }},
    {"target_lang", [](const json& v, TranslateRequest& r) { return store(read_string(v), r.target_lang); }},
    {"context", [](const json& v, TranslateRequest& r) { return store_optional(v, read_string_list, r.context); }},
    {"glossary", [](const json& v, TranslateRequest& r) { return store_optional(v, read_glossary, r.glossary); }},
    {"register", [](const json& v, TranslateRequest& r) { return store_optional(v, read_register, r.register_); }},
    {"mode", [](const json& v, TranslateRequest& r) { return store_optional(v, read_mode, r.mode); }},
};
constexpr std::size_t kFieldCount = std::size(kFields);
// Counts from the front of kFields: the required fields must stay its first entries, because both
// the missing-field loop and the shortest accepted array rely on this. A new optional field
// belongs after them.
constexpr std::size_t kRequiredCount = 3;

}  // namespace

TranslationError TranslationError::missing_api_key(std::string variable) {
  return {Kind::MissingApiKey, std::move(variable), 0};
}
TranslationError TranslationError::network(std::string description) {
  return {Kind::Network, std::move(description), 0};
}
TranslationError TranslationError::http(std::uint16_t status, std::string body) {
  return {Kind::Http, std::move(body), status};
}
TranslationError TranslationError::parse(std::string description) {
  return {Kind::Parse, std::move(description), 0};
}

// The switch covers every Kind; the return after it serves only a value outside the enumeration.
std::string TranslationError::text() const {
  switch (kind) {
    case Kind::MissingApiKey: return "missing API key (set $" + detail + " env var)";
    case Kind::Network: return "network error: " + detail;
    case Kind::Http: return "provider HTTP " + std::to_string(status) + ": " + detail;
    case Kind::Parse: return "parse error: " + detail;
  }
  return detail;
}

// Both forms go through the kFields readers, so a field is checked alike whether it comes by name
// or by position. The request is returned only when all checks have passed.
Result<TranslateRequest> read_translate_request(const json& value) {
  TranslateRequest request;
  if (value.is_object()) {
    bool seen[kFieldCount] = {};
    // Keys are visited in the order the page wrote them, so the first bad value in that order
    // is the one reported; missing fields are reported only after every present key read well.
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Field names are distinct, so a key matches at most one entry. A key that matches none is
      // ignored.
      for (std::size_t f = 0; f < kFieldCount; ++f) {
        if (it.key() != kFields[f].first) continue;
        auto stored = kFields[f].second(it.value(), request);
        if (!stored) return tl::unexpected(stored.error());
        seen[f] = true;
      }
    }
    // Runs in table order, so an object lacking several required fields names the earliest one.
    for (std::size_t f = 0; f < kRequiredCount; ++f) {
      if (!seen[f]) return fail(std::string("missing field `") + kFields[f].first + "`");
    }
    return request;
  }
  if (value.is_array()) {
    if (value.size() < kRequiredCount) {
      return invalid_length(value.size(), "struct TranslateRequest with 7 elements");
    }
    // Trailing optional fields may be left out: an array of 4 sets the three required fields and
    // context, and leaves glossary, register and mode empty. To skip one in the middle, null
    // stands in its place.
    for (std::size_t f = 0; f < kFieldCount && f < value.size(); ++f) {
      auto stored = kFields[f].second(value[f], request);
      if (!stored) return tl::unexpected(stored.error());
    }
    // Checked last, so a bad value among the first seven is reported ahead of the excess length.
    if (value.size() > kFieldCount) return invalid_length(value.size(), "fewer elements in array");
    return request;
  }
  return invalid_type(value, "struct TranslateRequest");
}

// ordered_json keeps insertion order, so the order of these assignments is the key order of the
// output.
nlohmann::ordered_json to_json(const TranslateResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["lines"] = result.lines;
  out["provider"] = result.provider;
  out["cost_estimate_usd"] = result.cost_estimate_usd;
  out["cached"] = result.cached;
  return out;
}

nlohmann::ordered_json to_json(const TranslatedText& payload) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["text"] = payload.text;
  out["translation"] = payload.translation;
  return out;
}

// The separator goes between lines only: {"a", "", "b"} becomes "a\n\nb" with no trailing newline,
// and a result without lines gives an empty translation.
TranslatedText make_translated_text(const std::string& source_text, const TranslateResult& result) {
  TranslatedText payload{source_text, {}};
  for (std::size_t i = 0; i < result.lines.size(); ++i) {
    if (i > 0) payload.translation += "\n";
    payload.translation += result.lines[i];
  }
  return payload;
}

}  // namespace qrv::translation
