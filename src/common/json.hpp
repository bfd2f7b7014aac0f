#pragma once
// JSON values with key order kept, the one line form every log is written in, and strict reading.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/errors.hpp"

namespace talvoreen {

using Json = nlohmann::ordered_json;

namespace json {

enum class Ascii { keep, escape };

// How a double that is not finite is written: as the store's line form has it (NaN, Infinity,
// -Infinity), or as null, for the lines that peers read with a strict JSON reader (the daemon's
// replies, the MCP server's lines).
enum class NonFinite { keep, null };

// Lists and maps nested deeper than this are refused by parse().
inline constexpr int MAX_DEPTH = 512;

// Renders a value in the store's line form: members in insertion order, ", " between members and
// items, ": " after keys, no other white space. Texts escape '"' and '\\', write \b \t \n \f \r,
// and every other code point below 0x20 as \u00XX (lowercase hex); with Ascii::keep every other
// character is written as its UTF-8 bytes, with Ascii::escape every code point from 0x7f up is
// written \uXXXX (lowercase; astral ones as a surrogate pair). Integers in decimal; doubles as
// format_double, or null for the non-finite ones with NonFinite::null. Throws DecodeError for text
// that is not valid UTF-8.
std::string render(const Json& value, Ascii ascii = Ascii::keep,
                   NonFinite non_finite = NonFinite::keep);

// render(), appended to `out`.
void render_to(std::string& out, const Json& value, Ascii ascii = Ascii::keep,
               NonFinite non_finite = NonFinite::keep);

// render() followed by one "\n".
std::string render_line(const Json& value, Ascii ascii = Ascii::keep,
                        NonFinite non_finite = NonFinite::keep);

// The shortest decimal text that reads back as the same double, always with a fraction or an
// exponent: 1.0, 0.55, 100.0, 1e-05, 1e+16, 1.5e+16, 1000000000000000.0, -0.0, NaN, Infinity,
// -Infinity. Exponent form when the decimal exponent is below -4 or is 16 or more.
std::string format_double(double v);

// Parses one JSON text. White space (space, tab, LF, CR) around the value is allowed; NaN,
// Infinity and -Infinity read as doubles; a repeated key keeps its first position and takes the
// last value; integers that fit read as int64 (or uint64), others as double. A surrogate escape
// without its partner (valid JSON, but no character) reads as U+FFFD, so every text it hands out
// is UTF-8. Returns nullopt on a syntax error, raw control characters inside strings, bytes that
// are not valid UTF-8, a leading byte-order mark, or lists and maps nested more than MAX_DEPTH
// deep. Never throws.
std::optional<Json> parse(std::string_view text);

// Whether parse() would read `text` but for its nesting limit: the same rules, any depth, nothing
// built. Tells a text nested too deep from one that is no JSON at all.
bool well_formed(std::string_view text);

// Empty: null, false, integer or double zero, "", [] and {}. Everything else is set.
bool is_empty(const Json& v);
inline bool is_set(const Json& v) { return !is_empty(v); }

// Member of an object, or a shared null when the key is missing or `obj` is no object.
const Json& get(const Json& obj, std::string_view key);

// Integer conversion: an integer unchanged; a finite double truncated toward zero; true 1, false 0;
// a text holding a whole decimal number (text::parse_int rules). Anything else gives nullopt.
std::optional<int64_t> to_int(const Json& v);
// to_int, except that a finite number or a whole decimal text beyond 64 bits gives the nearest
// end of the range; infinities and NaN still give nullopt.
std::optional<int64_t> to_int_clamped(const Json& v);

// Floating-point conversion: a number; true 1.0, false 0.0; a text holding a decimal number
// (text::parse_float rules). Anything else gives nullopt.
std::optional<double> to_double(const Json& v);

// The text form of any value, as the system prints values into texts: a text as it is; null
// "None"; true "True"; false "False"; integers in decimal; doubles as format_double except that
// the non-finite ones read nan, inf and -inf; lists and maps in the bracketed form ['a', 1, None]
// and {'k': 'v'}, texts inside them quoted and escaped: single quotes unless the text holds a
// single quote and no double one; backslash, that quote, \t \n \r escaped; other unprintable
// characters as \xNN, \uNNNN or \UNNNNNNNN. Throws TypeError for a value with no text form.
std::string to_text(const Json& v);
// to_text of a value that is neither a list nor a map; nullopt for those (and for values with no
// text form). Links without ICU, which only the quoting of texts inside lists and maps needs.
std::optional<std::string> scalar_text(const Json& v);

}  // namespace json
}  // namespace talvoreen
