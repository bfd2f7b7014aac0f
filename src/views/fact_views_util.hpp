#pragma once
// Small readers of entry fields that the views share.
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace talvoreen::fact_views::util {

// The field as text: "" when absent or empty, a text as it is, any other value in its text form.
std::string field_text(const Json& e, std::string_view key);
// Whether the entry's "pinned" is set.
bool pinned(const Json& e);
// The entry's salience as a number; `fallback` when the key is absent or holds no number or
// numeric text (null included).
double salience_of(const Json& e, double fallback = 0.5);
// A text in its quoted display form: 'text', or "text" when it holds a single quote and no
// double one; backslashes, the quote and unprintable characters escaped.
std::string quoted(std::string_view s);
// The first `n` code points of the field's text.
std::string field_head(const Json& e, std::string_view key, size_t n);

}  // namespace talvoreen::fact_views::util
