// The text form of values (json::to_text), which needs the Unicode character database to tell
// printable characters; kept apart from the JSON reader and writer so that programs which never
// ask for it (the agent hooks) link no ICU.
#include <string>
#include <utility>

#include <unicode/uchar.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace talvoreen::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Throws the DecodeError that names the first bad byte of `s`.
[[noreturn]] void throw_bad_utf8(std::string_view s, std::string_view what) {
  text::require_utf8(s, what);
  throw DecodeError(std::string(what) + " is not valid UTF-8");
}

// ---- Python-style text of values ---------------------------------------------------------------

bool is_printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex_escape(std::string& out, char kind, char32_t cp, int width) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xF]);
}

// A text quoted and escaped the way the system shows texts inside lists and maps.
void append_quoted(std::string& out, std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  out.push_back(quote);
  for (size_t pos = 0; pos < s.size();) {
    const size_t start = pos;
    const auto cp = text::next_code_point(s, pos);
    if (!cp) throw_bad_utf8(s, "text");
    if (*cp == static_cast<char32_t>(quote) || *cp == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(*cp));
    } else if (*cp == U'\t') {
      out.append("\\t");
    } else if (*cp == U'\n') {
      out.append("\\n");
    } else if (*cp == U'\r') {
      out.append("\\r");
    } else if (*cp < 0x20 || *cp == 0x7F) {
      append_hex_escape(out, 'x', *cp, 2);
    } else if (*cp < 0x7F || is_printable(*cp)) {
      out.append(s.substr(start, pos - start));
    } else if (*cp <= 0xFF) {
      append_hex_escape(out, 'x', *cp, 2);
    } else if (*cp <= 0xFFFF) {
      append_hex_escape(out, 'u', *cp, 4);
    } else {
      append_hex_escape(out, 'U', *cp, 8);
    }
  }
  out.push_back(quote);
}

void append_repr(std::string& out, const Json& v) {
  if (v.is_string()) {
    append_quoted(out, v.get_ref<const std::string&>());
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : v.get_ref<const Json::array_t&>()) {
      if (!first) out.append(", ");
      first = false;
      append_repr(out, item);
    }
    out.push_back(']');
  } else if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
      if (!first) out.append(", ");
      first = false;
      append_quoted(out, key);
      out.append(": ");
      append_repr(out, member);
    }
    out.push_back('}');
  } else {
    out.append(to_text(v));
  }
}

}  // namespace

std::string to_text(const Json& v) {
  if (auto scalar = scalar_text(v)) return std::move(*scalar);
  if (!v.is_array() && !v.is_object()) throw TypeError("value has no text form");
  std::string out;
  append_repr(out, v);
  return out;
}

}  // namespace talvoreen::json
