#pragma once
// Reading environment variables, where most settings treat an empty value as unset.
#include <optional>
#include <string>
#include <string_view>

namespace talvoreen::env {

// The variable's value when it is set and non-empty; nullopt when it is unset or empty.
std::optional<std::string> value(std::string_view name);

// True when the variable is set and non-empty.
bool is_set(std::string_view name);

// The value exactly as set, "" included; nullopt only when it is unset. For the few readers that
// give an empty value a meaning of its own.
std::optional<std::string> raw(std::string_view name);

}  // namespace talvoreen::env
