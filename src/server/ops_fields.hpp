#pragma once
// Request fields that the op handlers read besides counts: texts that reach a memory directory or
// an engine call, and optional texts.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "server/daemon_route.hpp"

namespace talvoreen::daemon {

// The member as a text, `fallback` when the key is missing; a member sent with any other value
// (null included) throws TypeError naming the key.
std::string text_field(const Request& req, std::string_view key, std::string_view fallback = "");

// A value that must be a text when the caller uses it; none for null. Any other value throws
// TypeError naming the key.
std::optional<std::string> optional_text(const Json& value, std::string_view key);

// The member as an optional text: none when missing or null; any other non-text throws.
std::optional<std::string> optional_field(const Request& req, std::string_view key);

// A value that its callee takes as text, whatever was sent: none when it is empty (null, false,
// 0, "", [] or {}), a text as it is, any other value in its text form (5 reads "5").
std::optional<std::string> optional_text_form(const Json& value);

}  // namespace talvoreen::daemon
