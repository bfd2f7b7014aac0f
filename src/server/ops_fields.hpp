#pragma once
// Request fields as the op handlers read them: counts clamped to what a reply can use, texts that
// reach a memory directory or an engine call, and optional texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "server/daemon_route.hpp"

namespace talvoreen::daemon {

// The bound of every count a request gives. No list the daemon holds reaches 2^40 items and no
// text 2^40 characters, so a count beyond it shows the same as the bound; and within it the
// arithmetic the views do on counts (twice a limit, a budget times 18, a budget plus the lengths
// of what heads the block) stays far from overflow.
inline constexpr int64_t kCountBound = int64_t{1} << 40;

// A count field ("limit", "days", "budget") as an integer in [-kCountBound, kCountBound]: a whole
// number, a fraction cut toward zero, true and false as 1 and 0, a text holding an optionally
// signed whole number with blanks around it; beyond the bound, the bound. `fallback` when the key
// is missing; anything else (null, NaN, infinities, other texts) throws ValueError.
int64_t count_field(const Request& req, std::string_view key, int64_t fallback);

// The member as a text, `fallback` when the key is missing; a member sent with any other value
// (null included) throws TypeError naming the key.
std::string text_field(const Request& req, std::string_view key, std::string_view fallback = "");

// The member, for what a writing op writes or replaces: a missing key throws ValueError naming
// it, so that nothing is written in its place.
Json required_field(const Request& req, std::string_view key);
// The same member as a text: any other value than a text throws TypeError naming the key.
std::string required_text(const Request& req, std::string_view key);

// A value that must be a text when the caller uses it; none for null. Any other value throws
// TypeError naming the key.
std::optional<std::string> optional_text(const Json& value, std::string_view key);

// The member as an optional text: none when missing or null; any other non-text throws.
std::optional<std::string> optional_field(const Request& req, std::string_view key);

// A value that its callee takes as text, whatever was sent: none when it is empty (null, false,
// 0, "", [] or {}), a text as it is, any other value in its text form (5 reads "5").
std::optional<std::string> optional_text_form(const Json& value);

}  // namespace talvoreen::daemon
