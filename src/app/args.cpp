/*
 * Reads an optional screen region out of a command's JSON argument. An object is read by field
 * name and an array by position, both through one helper that checks the number and names the
 * argument in its error.
 */
#include "app/args.hpp"

#include <limits>

namespace qrv::app {

Result<std::optional<OcrRegion>> ArgReader::opt_region(const char* key) const {
  auto v = opt_raw(key);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<OcrRegion>();
  const json& j = **v;
  OcrRegion r;
  // The order matters: array element i goes to fields[i], so [5, 6, 70, 80] gives w = 70.
  std::pair<const char*, uint32_t*> fields[] = {{"x", &r.x}, {"y", &r.y}, {"w", &r.w}, {"h", &r.h}};
  auto store = [&](const json& item, uint32_t* out) -> VoidResult {
    auto n = read_unsigned(item, std::numeric_limits<uint32_t>::max(), "u32");
    if (!n) return fail(error(key, n.error()));
    *out = static_cast<uint32_t>(*n);
    return {};
  };
  if (j.is_object()) {
    for (auto& [name, out] : fields) {
      auto it = j.find(name);
      if (it == j.end()) return fail(error(key, std::string("missing field `") + name + "`"));
      if (auto ok = store(*it, out); !ok) return fail(ok.error());
    }
    return std::optional<OcrRegion>(r);
  }
  if (j.is_array()) {
    if (j.size() < 4) return fail(error(key, invalid_length(j.size(), "struct OcrRegion with 4 elements")));
    for (std::size_t i = 0; i < 4; ++i)
      if (auto ok = store(j[i], fields[i].second); !ok) return fail(ok.error());
    // Checked after the elements, so a bad number among the first four is reported before the
    // excess length.
    if (j.size() > 4) return fail(error(key, invalid_length(j.size(), "fewer elements in array")));
    return std::optional<OcrRegion>(r);
  }
  return fail(error(key, invalid_type(j, "struct OcrRegion")));
}

}  // namespace qrv::app
