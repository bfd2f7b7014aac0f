/*
 * Looks variables up through raw(); value() turns an empty result into nullopt and is_set() asks
 * value(), so both treat "" as unset.
 */
#include "common/env.hpp"

#include <cstdlib>

namespace talvoreen::env {

std::optional<std::string> raw(std::string_view name) {
  const std::string key(name);  // getenv needs the terminating NUL
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> value(std::string_view name) {
  auto v = raw(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool is_set(std::string_view name) { return value(name).has_value(); }

}  // namespace talvoreen::env
