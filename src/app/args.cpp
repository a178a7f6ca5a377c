#include "app/args.hpp"

#include <cmath>
#include <limits>

namespace qrv::app {

using json = nlohmann::ordered_json;

std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& v, const std::string& expected) {
  return "invalid type: " + describe_json(v) + ", expected " + expected;
}

Result<uint64_t> read_unsigned(const json& v, uint64_t max, const char* type_name) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + type_name);
    return n;
  }
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < 0 || static_cast<uint64_t>(n) > max)
      return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + type_name);
    return static_cast<uint64_t>(n);
  }
  return fail(invalid_type(v, type_name));
}

const json* ArgReader::find(const char* key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string ArgReader::error(const char* key, const std::string& reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason;
}

std::string ArgReader::missing(const char* key) const {
  return error(key, "command " + command_ + " missing required key " + key);
}

Result<const json*> ArgReader::raw(const char* key) const {
  const json* v = find(key);
  // A required key sent as null counts as absent.
  if (!v || v->is_null()) return fail(missing(key));
  return v;
}

Result<std::string> ArgReader::text(const char* key) const {
  auto v = raw(key);
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) return fail(error(key, invalid_type(**v, "a string")));
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> ArgReader::opt_text(const char* key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(error(key, invalid_type(*v, "a string")));
  return std::optional<std::string>(v->get<std::string>());
}

Result<uint16_t> ArgReader::u16(const char* key) const {
  auto v = raw(key);
  if (!v) return fail(v.error());
  auto n = read_unsigned(**v, 65535, "u16");
  if (!n) return fail(error(key, n.error()));
  return static_cast<uint16_t>(*n);
}

Result<uint32_t> ArgReader::u32(const char* key) const {
  auto v = raw(key);
  if (!v) return fail(v.error());
  auto n = read_unsigned(**v, 4294967295ull, "u32");
  if (!n) return fail(error(key, n.error()));
  return static_cast<uint32_t>(*n);
}

Result<std::optional<uint32_t>> ArgReader::opt_u32(const char* key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::optional<uint32_t>();
  auto n = read_unsigned(*v, 4294967295ull, "u32");
  if (!n) return fail(error(key, n.error()));
  return std::optional<uint32_t>(static_cast<uint32_t>(*n));
}

Result<int64_t> ArgReader::i64(const char* key) const {
  auto v = raw(key);
  if (!v) return fail(v.error());
  const json& j = **v;
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
  if (j.is_number_unsigned()) {
    uint64_t n = j.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(error(key, "invalid value: integer `" + std::to_string(n) + "`, expected i64"));
    return static_cast<int64_t>(n);
  }
  return fail(error(key, invalid_type(j, "i64")));
}

static Result<double> read_number(const json& j, const char* type_name) {
  if (j.is_number()) return j.get<double>();
  return fail(invalid_type(j, type_name));
}

Result<float> ArgReader::f32(const char* key) const {
  auto v = raw(key);
  if (!v) return fail(v.error());
  auto d = read_number(**v, "f32");
  if (!d) return fail(error(key, d.error()));
  return static_cast<float>(*d);
}

Result<double> ArgReader::f64(const char* key) const {
  auto v = raw(key);
  if (!v) return fail(v.error());
  auto d = read_number(**v, "f64");
  if (!d) return fail(error(key, d.error()));
  return *d;
}

Result<std::optional<double>> ArgReader::opt_f64(const char* key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::optional<double>();
  auto d = read_number(*v, "f64");
  if (!d) return fail(error(key, d.error()));
  return std::optional<double>(*d);
}

Result<bool> ArgReader::boolean(const char* key) const {
  auto v = raw(key);
  if (!v) return fail(v.error());
  if (!(*v)->is_boolean()) return fail(error(key, invalid_type(**v, "a boolean")));
  return (*v)->get<bool>();
}

Result<std::vector<std::string>> ArgReader::text_list(const char* key) const {
  auto v = raw(key);
  if (!v) return fail(v.error());
  const json& j = **v;
  if (!j.is_array()) return fail(error(key, invalid_type(j, "a sequence")));
  std::vector<std::string> out;
  for (const auto& e : j) {
    if (!e.is_string()) return fail(error(key, invalid_type(e, "a string")));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<json> ArgReader::value(const char* key) const {
  // Any JSON value, null included, as long as the key is there.
  const json* v = find(key);
  if (!v) return fail(missing(key));
  return *v;
}

Result<std::optional<OcrRegion>> ArgReader::opt_region(const char* key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::optional<OcrRegion>();
  if (!v->is_object()) return fail(error(key, invalid_type(*v, "struct OcrRegion")));
  OcrRegion r;
  std::pair<const char*, uint32_t*> fields[] = {{"x", &r.x}, {"y", &r.y}, {"w", &r.w}, {"h", &r.h}};
  for (auto& [name, out] : fields) {
    auto it = v->find(name);
    if (it == v->end()) return fail(error(key, std::string("missing field `") + name + "`"));
    auto n = read_unsigned(*it, 4294967295ull, "u32");
    if (!n) return fail(error(key, n.error()));
    *out = static_cast<uint32_t>(*n);
  }
  return std::optional<OcrRegion>(r);
}

}  // namespace qrv::app
