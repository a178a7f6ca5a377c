#pragma once
// The one reader of command arguments, for the program's own commands and every plugin.
//
// A failure is the bridge's argument error, "invalid args `{key}` for command `{command}`:
// {reason}", whose reason is worded the way the bridge's JSON reader words it ("invalid type:
// string \"80\", expected u16", "command c missing required key k"). Nothing here throws,
// whatever the page sent, and no text quotes more than a few hundred bytes of what it sent.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace qrv {

// How much of a page-sent string an error text quotes before it cuts it short.
inline constexpr std::size_t kQuoteLimit = 200;

// Names a JSON value the way the reasons do: "null", "boolean `true`", "integer `5`",
// "floating point `1e300`", "string \"a\"", "sequence", "map". Strings are escaped and cut
// after kQuoteLimit bytes with an ellipsis; sequences and maps are never looked into.
std::string describe_json(const nlohmann::ordered_json& v);
std::string describe_json(const nlohmann::json& v);

// A page-sent text for an error message: whole when short, else its first kQuoteLimit bytes
// (never splitting a UTF-8 sequence) followed by an ellipsis.
std::string clip_text(std::string_view text);

// Reasons of the JSON reader, for record readers that sit below a key.
std::string invalid_type(const nlohmann::ordered_json& v, std::string_view expected);
std::string invalid_type(const nlohmann::json& v, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);

// An integer in [0, max] or [min, max]; type_name is what the reasons call it ("u16", "i32").
Result<uint64_t> read_unsigned(const nlohmann::ordered_json& v, uint64_t max, const char* type_name);
Result<int64_t> read_signed(const nlohmann::ordered_json& v, int64_t min, int64_t max, const char* type_name);

class ArgReader {
 public:
  using json = nlohmann::ordered_json;

  // command is the name the texts use: "show_overlay", or "load" for "plugin:sql|load".
  ArgReader(const json& args, std::string command) : args_(args), command_(std::move(command)) {}

  // Succeeds when the arguments are an object. Every key reader below fails with this same
  // text when they are not, so arguments such as 5, "x" or [] are never read as {}.
  VoidResult object() const;

  Result<std::string> text(const char* key) const;
  Result<std::optional<std::string>> opt_text(const char* key) const;
  Result<bool> boolean(const char* key) const;
  // Absent or null gives the default.
  Result<bool> boolean_or(const char* key, bool dflt) const;
  Result<uint16_t> u16(const char* key) const;
  Result<uint32_t> u32(const char* key) const;
  Result<std::optional<uint32_t>> opt_u32(const char* key) const;
  Result<int64_t> i64(const char* key) const;
  // An integer in [min, max], named type_name in the reasons.
  Result<int64_t> integer(const char* key, int64_t min, int64_t max, const char* type_name) const;
  Result<float> f32(const char* key) const;
  Result<double> f64(const char* key) const;
  Result<std::optional<double>> opt_f64(const char* key) const;
  Result<std::vector<std::string>> text_list(const char* key) const;
  // Absent or null gives nullopt.
  Result<std::optional<std::vector<std::string>>> opt_text_list(const char* key) const;
  // A nested object, read with a reader of its own that names the same command; absent or
  // null gives nullopt.
  Result<std::optional<ArgReader>> opt_object(const char* key) const;
  // A sequence of any values, absent or null giving nullopt.
  Result<const json*> opt_list(const char* key) const;
  // Any JSON value, null included, as long as the key is there (a copy).
  Result<json> value(const char* key) const;

  // For records with readers of their own: the raw value, or the missing-key error (a
  // required key sent as null counts as absent).
  Result<const json*> raw(const char* key) const;
  // The raw value when present and not null, else nullptr.
  Result<const json*> opt_raw(const char* key) const;

  std::string error(const char* key, const std::string& reason) const;
  std::string missing(const char* key) const;
  const std::string& command() const { return command_; }

 private:
  // Fails when the arguments are not an object; nullptr when the key is absent.
  Result<const json*> find(const char* key) const;
  const json& args_;
  std::string command_;
};

}  // namespace qrv
