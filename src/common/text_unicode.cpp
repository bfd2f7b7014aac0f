// The text helpers that need the Unicode character database: case mappings and character
// classes, through ICU. Kept apart from the rest of the module so that programs which never ask
// for them (the agent hooks) link no ICU.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <climits>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace talvoreen::text {
namespace {

// ---- case mapping ------------------------------------------------------------------------------

std::u16string to_u16(std::string_view s) {
  // ICU counts in int32_t, so longer text is refused before the casts below could narrow its size.
  // Malformed bytes are turned away first, by require_utf8.
  require_utf8(s, "text");
  if (s.size() > static_cast<size_t>(INT32_MAX)) throw ValueError("text too long to change case");
  // One UTF-16 unit per input byte is always room enough: sequences of one to three bytes become
  // one unit, those of four bytes become two. No retry for a short buffer is needed.
  std::u16string out(s.size(), u'\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &len,
                s.data(), static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) throw DecodeError("text is not valid UTF-8");
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string from_u16(const std::u16string& s) {
  // A UTF-16 unit needs at most three bytes, and a surrogate pair takes four for its two units, so
  // three per unit covers the worst case.
  std::string out(s.size() * 3, '\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len,
              reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) throw DecodeError("case-mapped text has no UTF-8 form");
  out.resize(static_cast<size_t>(len));
  return out;
}

// Runs an ICU whole-string mapping, growing the buffer once when the result is longer.
template <class Map>
std::string map_case(std::string_view s, Map map) {
  const std::u16string src = to_u16(s);
  // Room for half as much again plus 8 spares most text a second pass. A hundred "ß" uppercase to
  // 200 units but get 158 here, so the first attempt overflows.
  std::u16string out(src.size() + src.size() / 2 + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset for each attempt, because ICU functions return at once when handed an error code that
    // already holds a failure.
    UErrorCode err = U_ZERO_ERROR;
    const int32_t len = map(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                            reinterpret_cast<const UChar*>(src.data()),
                            static_cast<int32_t>(src.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU still returns the full length needed, so the second attempt has exactly
      // enough room. The missing terminator is then only a warning, which U_FAILURE lets through.
      out.assign(static_cast<size_t>(len), u'\0');
      continue;
    }
    if (U_FAILURE(err)) throw ValueError("case mapping failed");
    out.resize(static_cast<size_t>(len));
    return from_u16(out);
  }
  throw ValueError("case mapping failed");
}

bool is_ascii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

template <class F>
std::string map_ascii(std::string_view s, F f) {
  std::string out(s);
  for (char& c : out) c = f(c);
  return out;
}

// The two ASCII cases lie 32 apart: 'A' is 65 and 'a' is 97. Other bytes come back unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

}  // namespace

// ---- case --------------------------------------------------------------------------------------

std::string lower(std::string_view s) {
  // Pure ASCII, empty text included, is mapped byte by byte and skips both UTF-16 conversions.
  if (is_ascii(s)) return map_ascii(s, ascii_lower);
  return map_case(s, [](UChar* d, int32_t cap, const UChar* src, int32_t n, UErrorCode* e) {
    return u_strToLower(d, cap, src, n, "", e);
  });
}

std::string upper(std::string_view s) {
  if (is_ascii(s)) return map_ascii(s, ascii_upper);
  return map_case(s, [](UChar* d, int32_t cap, const UChar* src, int32_t n, UErrorCode* e) {
    return u_strToUpper(d, cap, src, n, "", e);
  });
}

// Makes text comparable without regard to case. Within ASCII folding equals lowercasing, but ICU's
// full folding goes further: "Straße" and "STRASSE" both give "strasse", which lower would keep
// apart.
std::string casefold(std::string_view s) {
  if (is_ascii(s)) return map_ascii(s, ascii_lower);
  return map_case(s, [](UChar* d, int32_t cap, const UChar* src, int32_t n, UErrorCode* e) {
    return u_strFoldCase(d, cap, src, n, U_FOLD_CASE_DEFAULT, e);
  });
}

// ---- classes -----------------------------------------------------------------------------------

bool is_alpha(char32_t cp) {
  // Goes by general category, so combining marks and letter-like numbers such as the Roman numeral
  // U+2167 do not count as letters.
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

bool is_decimal(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER; }

// Wider than is_decimal and narrower than is_numeric: superscript two passes here without being a
// decimal, while one half passes only is_numeric.
bool is_digit(char32_t cp) {
  return is_decimal(cp) ||
         u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) == U_NT_DIGIT;
}

bool is_numeric(char32_t cp) {
  return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_alnum(char32_t cp) { return is_alpha(cp) || is_decimal(cp) || is_digit(cp) || is_numeric(cp); }

bool is_word_char(char32_t cp) { return cp == U'_' || is_alnum(cp); }

namespace {
template <class Pred>
bool all_of_text(std::string_view s, Pred pred) {
  // Without this, empty text would pass every predicate, as the loop would never run.
  if (s.empty()) return false;
  for (size_t pos = 0; pos < s.size();) {
    const auto cp = next_code_point(s, pos);
    if (!cp) require_utf8(s, "text");  // throws, naming the first bad byte (this one)
    // Stops at the first character that fails, so malformed bytes after it go unreported: is_alpha
    // gives false for a "1" followed by a bad byte, but throws for an "a" followed by one.
    if (!pred(*cp)) return false;
  }
  return true;
}
}  // namespace

bool is_alnum(std::string_view s) { return all_of_text(s, [](char32_t c) { return is_alnum(c); }); }
bool is_alpha(std::string_view s) { return all_of_text(s, [](char32_t c) { return is_alpha(c); }); }

bool is_invisible(char32_t cp) {
  if (is_space(cp)) return true;
  const auto c = static_cast<UChar32>(cp);
  // The ignorable property catches blanks that the categories below miss, such as the Hangul
  // filler U+3164, which is classed as a letter.
  if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) {
    return true;
  }
  const int8_t category = u_charType(c);
  return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
}

// Empty text has nothing visible. Unlike all_of_text, this never throws on malformed bytes.
bool has_visible(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    const std::optional<char32_t> cp = next_code_point(s, pos);
    if (!cp) return true;  // bytes that are no code point are something, not nothing
    if (!is_invisible(*cp)) return true;
  }
  return false;
}

}  // namespace talvoreen::text
