#pragma once
// Unicode text helpers over UTF-8 strings: code points, white space, lines, case, numbers.
// Case mappings and character classes (text_unicode.cpp) use ICU; the rest links without it.
// Lengths, slices and budgets count code points, never bytes. Functions that decode their input
// throw DecodeError on bytes that are not valid UTF-8; the validity tests, next_code_point and
// the number readers never throw.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvoreen::text {

bool is_valid_utf8(std::string_view s);
// Throws DecodeError naming `what` when `s` is not valid UTF-8.
void require_utf8(std::string_view s, std::string_view what);
// The text with every ill-formed sequence replaced by U+FFFD (one per maximal subpart), as
// lenient decoders of outside files read them. Valid input comes back unchanged.
std::string decode_lossy(std::string_view bytes);

std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view cps);
// Surrogates and values above U+10FFFF have no UTF-8 form: DecodeError.
void append_utf8(std::string& out, char32_t cp);
// Decodes the code point that starts at byte `pos` and moves `pos` past it. nullopt, with `pos`
// unchanged, at the end or on a malformed, overlong or surrogate sequence.
std::optional<char32_t> next_code_point(std::string_view s, size_t& pos);

// Number of code points.
size_t length(std::string_view s);
// Code-point slice with the usual negative-index and clamping rules: slice("héllo", 1, 3) == "él",
// slice(s, -2) is the last two code points.
std::string slice(std::string_view s, int64_t start, std::optional<int64_t> end = std::nullopt);
std::string head(std::string_view s, size_t n);  // first n code points
std::string tail(std::string_view s, size_t n);  // last n code points

// The white-space set: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_space(char32_t cp);
// Whether a code point shows nothing: white space, a control or format character, or one that is
// ignored by default (zero-width spaces and joiners, the byte-order mark, variation selectors).
bool is_invisible(char32_t cp);
// Whether the text has a code point that shows something.
bool has_visible(std::string_view s);
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// Removes from both ends (or one) every code point that occurs in `chars`.
std::string strip_chars(std::string_view s, std::string_view chars);
std::string lstrip_chars(std::string_view s, std::string_view chars);
std::string rstrip_chars(std::string_view s, std::string_view chars);

// Split at runs of white space, ignoring white space at the ends; an all-space text gives {}.
std::vector<std::string> split_ws(std::string_view s, int maxsplit = -1);
// Split at every occurrence of a non-empty separator; "" gives {""}. An empty separator throws
// ValueError.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// An empty `from` inserts `to` before every code point and at the end.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// The line-boundary set: LF, CR, CR LF, VT, FF, U+001C, U+001D, U+001E, U+0085, U+2028, U+2029.
bool is_line_break(char32_t cp);
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);

// The value 0 to 9 of a decimal digit of any script (general category Nd), -1 for any other
// code point.
int decimal_digit_value(char32_t cp);

// Whole decimal integer: white space around it, an optional sign, then decimal digits of any
// script (leading zeros allowed, single underscores between two digits). nullopt otherwise,
// and also when the value does not fit in 64 bits.
std::optional<int64_t> parse_int(std::string_view s);
// parse_int's rules, except that a value beyond 64 bits gives the nearest end of the range.
std::optional<int64_t> parse_int_clamped(std::string_view s);
// Decimal floating-point number with the same white-space, digit and underscore rules, plus a
// fraction, an exponent, and "inf", "infinity", "nan" in any letter case with an optional sign.
std::optional<double> parse_float(std::string_view s);
// Reads an ASCII number already checked to be [-|+]digits[.digits][(e|E)[+|-]digits] (either
// digit run of the mantissa may be empty, not both), correctly rounded; magnitudes beyond the
// double range give +-infinity, those below the smallest subnormal +-0.0.
double ascii_decimal_to_double(std::string_view ascii);

// Round half to even: round_half_even(2.5) == 2, round_half_even(0.125, 2) == 0.12.
double round_half_even(double v);
// With `ndigits` (negative ones round to tens, hundreds, ...) the exact binary value decides:
// round_half_even(2.675, 2) == 2.67. A result beyond the double range gives +-infinity.
double round_half_even(double v, int ndigits);

// Full Unicode case mappings (one code point may become several) and case folding.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
std::string casefold(std::string_view s);

// Unicode classes of one code point.
bool is_alpha(char32_t cp);
bool is_decimal(char32_t cp);  // general category Nd
bool is_digit(char32_t cp);    // Nd plus other digits (superscripts and the like)
bool is_numeric(char32_t cp);  // any numeric value
bool is_alnum(char32_t cp);    // alpha, decimal, digit or numeric
// True when the text is non-empty and every code point passes the test.
bool is_alnum(std::string_view s);
bool is_alpha(std::string_view s);
bool is_word_char(char32_t cp);  // alphanumeric or underscore

}  // namespace talvoreen::text
