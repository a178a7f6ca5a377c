#pragma once
// The own commands' argument reader: the shared reader plus the records only these commands take.
#include <cstdint>
#include <optional>

#include "common/args.hpp"

namespace qrv::app {

using qrv::describe_json;
using qrv::invalid_type;
using qrv::read_unsigned;

struct OcrRegion {
  uint32_t x = 0, y = 0, w = 0, h = 0;
};

class ArgReader : public qrv::ArgReader {
 public:
  using qrv::ArgReader::ArgReader;

  // Absent or null: no region. Otherwise {"x","y","w","h"} in any order or [x, y, w, h].
  Result<std::optional<OcrRegion>> opt_region(const char* key) const;
};

}  // namespace qrv::app
