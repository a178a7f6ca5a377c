#pragma once
// Typed readers for command arguments. Each failure is the bridge's full argument error:
// "invalid args `{key}` for command `{command}`: {reason}".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace qrv::app {

struct OcrRegion {
  uint32_t x = 0, y = 0, w = 0, h = 0;
};

// Describes a JSON value the way the reasons name it ("string \"a\"", "integer `5`", ...).
std::string describe_json(const nlohmann::ordered_json& v);

class ArgReader {
 public:
  ArgReader(const nlohmann::ordered_json& args, std::string command) : args_(args), command_(std::move(command)) {}

  Result<std::string> text(const char* key) const;
  Result<std::optional<std::string>> opt_text(const char* key) const;
  Result<uint16_t> u16(const char* key) const;
  Result<uint32_t> u32(const char* key) const;
  Result<std::optional<uint32_t>> opt_u32(const char* key) const;
  Result<int64_t> i64(const char* key) const;
  Result<float> f32(const char* key) const;
  Result<double> f64(const char* key) const;
  Result<std::optional<double>> opt_f64(const char* key) const;
  Result<bool> boolean(const char* key) const;
  Result<std::vector<std::string>> text_list(const char* key) const;
  Result<nlohmann::ordered_json> value(const char* key) const;
  Result<std::optional<OcrRegion>> opt_region(const char* key) const;

  // For records with readers of their own: the raw value, or the missing-key error.
  Result<const nlohmann::ordered_json*> raw(const char* key) const;
  std::string error(const char* key, const std::string& reason) const;

 private:
  const nlohmann::ordered_json* find(const char* key) const;
  std::string missing(const char* key) const;
  const nlohmann::ordered_json& args_;
  std::string command_;
};

// Reason texts of the JSON reader, shared with record readers elsewhere.
std::string invalid_type(const nlohmann::ordered_json& v, const std::string& expected);
Result<uint64_t> read_unsigned(const nlohmann::ordered_json& v, uint64_t max, const char* type_name);

}  // namespace qrv::app
