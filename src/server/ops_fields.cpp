/*
 * Reads single members of a request body as typed values for the op handlers, or throws an error
 * naming the member. Nothing is kept between calls; text readers share one TypeError, while bad
 * counts and missing required keys give ValueError.
 */
#include "server/ops_fields.hpp"

#include <algorithm>

#include "common/errors.hpp"

namespace talvoreen::daemon {

namespace {

[[noreturn]] void not_text(std::string_view key) {
  throw TypeError("\"" + std::string(key) + "\" must be a text");
}

}  // namespace

int64_t count_field(const Request& req, std::string_view key, int64_t fallback) {
  const Json value = field_or(req, key, fallback);
  // A sent 2^50 comes back as 2^40; a negative count is kept, so callers must cope with one.
  if (const auto n = json::to_int_clamped(value)) return std::clamp(*n, -kCountBound, kCountBound);
  throw ValueError("\"" + std::string(key) + "\" must be a whole number, not " +
                   json::render(value));
}

std::string text_field(const Request& req, std::string_view key, std::string_view fallback) {
  const Json value = field_or(req, key, std::string(fallback));
  if (!value.is_string()) not_text(key);
  return value.get<std::string>();
}

Json required_field(const Request& req, std::string_view key) {
  if (req.body.is_object()) {
    // A member sent as null is found and returned; only a missing key, or a body that is no
    // object, reaches the throw.
    if (const auto it = req.body.find(key); it != req.body.end()) return *it;
  }
  throw ValueError("\"" + std::string(key) + "\" is required");
}

std::string required_text(const Request& req, std::string_view key) {
  const Json value = required_field(req, key);
  if (!value.is_string()) not_text(key);
  return value.get<std::string>();
}

std::optional<std::string> optional_text(const Json& value, std::string_view key) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) not_text(key);
  return value.get<std::string>();
}

std::optional<std::string> optional_field(const Request& req, std::string_view key) {
  return optional_text(field_or(req, key, nullptr), key);
}

std::optional<std::string> optional_text_form(const Json& value) {
  // Tested before the text check, so "" gives none rather than an empty text.
  if (json::is_empty(value)) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return json::to_text(value);
}

}  // namespace talvoreen::daemon
