#pragma once
// The one way a body reports failure: a value or a plain human-readable message.
#include <string>
#include <tl/expected.hpp>

namespace qrv {

template <class T>
using Result = tl::expected<T, std::string>;

using Unit = tl::monostate;
using VoidResult = Result<void>;

inline tl::unexpected<std::string> fail(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

}  // namespace qrv
