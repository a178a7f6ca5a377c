#pragma once
// Reading a plugin command's named arguments, with the bridge's own wording for failures.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "shell/shell.hpp"

namespace qrv::plugins::detail {

// "plugin:fs|read_text_file" -> "read_text_file"
inline std::string command_name(const shell::Invocation& inv) {
  auto bar = inv.command.rfind('|');
  return bar == std::string::npos ? inv.command : inv.command.substr(bar + 1);
}

inline std::string invalid_args(const shell::Invocation& inv, const std::string& key,
                                const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command_name(inv) + "`: " + reason;
}

inline std::string missing_key(const shell::Invocation& inv, const std::string& key) {
  return invalid_args(inv, key, "command " + command_name(inv) + " missing required key " + key);
}

inline const shell::json* find_arg(const shell::Invocation& inv, const std::string& key) {
  if (!inv.args.is_object()) return nullptr;
  auto it = inv.args.find(key);
  if (it == inv.args.end() || it->is_null()) return nullptr;
  return &*it;
}

inline Result<std::string> string_arg(const shell::Invocation& inv, const std::string& key) {
  const auto* v = find_arg(inv, key);
  if (!v) return fail(missing_key(inv, key));
  if (!v->is_string())
    return fail(invalid_args(inv, key, "invalid type: " + std::string(v->type_name()) +
                                           ", expected a string"));
  return v->get<std::string>();
}

inline Result<std::optional<std::string>> optional_string_arg(const shell::Invocation& inv,
                                                              const std::string& key) {
  const auto* v = find_arg(inv, key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string())
    return fail(invalid_args(inv, key, "invalid type: " + std::string(v->type_name()) +
                                           ", expected a string"));
  return std::optional<std::string>(v->get<std::string>());
}

inline Result<bool> bool_arg(const shell::Invocation& inv, const std::string& key, bool dflt) {
  const auto* v = find_arg(inv, key);
  if (!v) return dflt;
  if (!v->is_boolean())
    return fail(invalid_args(inv, key, "invalid type: " + std::string(v->type_name()) +
                                           ", expected a boolean"));
  return v->get<bool>();
}

}  // namespace qrv::plugins::detail
