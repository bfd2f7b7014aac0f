#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/errors.hpp"

namespace talvoreen::text {
namespace {

// ---- UTF-8 -------------------------------------------------------------------------------------

[[noreturn]] void throw_invalid(std::string_view s, size_t pos, std::string_view what) {
  char detail[64];
  const unsigned byte = pos < s.size() ? static_cast<unsigned char>(s[pos]) : 0;
  std::snprintf(detail, sizeof detail, ": byte 0x%02x at offset %zu", byte, pos);
  throw DecodeError(std::string(what) + " is not valid UTF-8" + detail);
}

// The code point at `pos`, advancing `pos`; DecodeError when the bytes there are malformed.
char32_t decode_at(std::string_view s, size_t& pos) {
  const size_t at = pos;
  if (const auto cp = next_code_point(s, pos)) return *cp;
  throw_invalid(s, at, "text");
}

// Start of the code point that ends at byte `end` (end > 0).
size_t prev_start(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// The code point that ends at byte `end`, moving `end` to its start.
char32_t decode_before(std::string_view s, size_t& end) {
  size_t start = prev_start(s, end);
  size_t pos = start;
  const char32_t cp = decode_at(s, pos);
  if (pos != end) throw_invalid(s, start, "text");
  end = start;
  return cp;
}

// Byte offset after `count` code points from `pos`, stopping at the end of `s`.
size_t advance(std::string_view s, size_t pos, uint64_t count) {
  for (; count > 0 && pos < s.size(); --count) {
    // ASCII needs no decoding; cuts of long texts are mostly ASCII.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
    } else {
      decode_at(s, pos);
    }
  }
  return pos;
}

// ---- white space and stripping -----------------------------------------------------------------

template <class Pred>
size_t skip_front(std::string_view s, Pred pred) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    if (!pred(decode_at(s, next))) break;
    pos = next;
  }
  return pos;
}

template <class Pred>
size_t skip_back(std::string_view s, size_t floor, Pred pred) {
  size_t end = s.size();
  while (end > floor) {
    size_t start = end;
    if (!pred(decode_before(s, start))) break;
    end = start;
  }
  return end;
}

template <class Pred>
std::string strip_with(std::string_view s, bool front, bool back, Pred pred) {
  const size_t begin = front ? skip_front(s, pred) : 0;
  const size_t end = back ? skip_back(s, begin, pred) : s.size();
  return std::string(s.substr(begin, end - begin));
}

struct InSet {
  std::u32string set;
  bool operator()(char32_t cp) const { return set.find(cp) != std::u32string::npos; }
};

// ---- numbers -----------------------------------------------------------------------------------

// A number text as code points with the white space around it removed; nullopt on bad UTF-8.
std::optional<std::u32string> trimmed_code_points(std::string_view s) {
  std::u32string cps;
  cps.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    const auto cp = next_code_point(s, pos);
    if (!cp) return std::nullopt;
    cps.push_back(*cp);
  }
  size_t b = 0, e = cps.size();
  while (b < e && is_space(cps[b])) ++b;
  while (e > b && is_space(cps[e - 1])) --e;
  return cps.substr(b, e - b);
}

// The first code point (the digit zero) of every run of ten decimal digits (general category Nd)
// of Unicode 15.0; each run holds the digits 0 to 9 in order, and no other code point is a
// decimal digit. Kept here rather than asked of ICU so that number reading, and every client
// program that parses a JSON number from text, links no Unicode library; a test compares the
// table with ICU for every code point.
constexpr std::array<char32_t, 68> kDigitZeros = {
    0x00030, 0x00660, 0x006F0, 0x007C0, 0x00966, 0x009E6, 0x00A66, 0x00AE6, 0x00B66, 0x00BE6,
    0x00C66, 0x00CE6, 0x00D66, 0x00DE6, 0x00E50, 0x00ED0, 0x00F20, 0x01040, 0x01090, 0x017E0,
    0x01810, 0x01946, 0x019D0, 0x01A80, 0x01A90, 0x01B50, 0x01BB0, 0x01C40, 0x01C50, 0x0A620,
    0x0A8D0, 0x0A900, 0x0A9D0, 0x0A9F0, 0x0AA50, 0x0ABF0, 0x0FF10, 0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

}  // namespace

int decimal_digit_value(char32_t cp) {
  if (cp < 0x80) return cp >= U'0' && cp <= U'9' ? static_cast<int>(cp - U'0') : -1;
  const auto after = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), cp);
  if (after == kDigitZeros.begin()) return -1;
  const char32_t zero = *(after - 1);
  return cp - zero < 10 ? static_cast<int>(cp - zero) : -1;
}

namespace {

int decimal_value(char32_t cp) { return decimal_digit_value(cp); }

// Reads a run of decimal digits of any script from cps[i], where an underscore may stand only
// between two digits, appending their ASCII form to `ascii`. Gives the number of digits read
// (0 when none is there), or nullopt for a misplaced underscore.
std::optional<size_t> scan_digits(const std::u32string& cps, size_t& i, std::string& ascii) {
  size_t count = 0;
  while (i < cps.size()) {
    if (cps[i] == U'_') {
      if (count == 0 || i + 1 >= cps.size() || decimal_value(cps[i + 1]) < 0) return std::nullopt;
      ++i;
      continue;
    }
    const int d = decimal_value(cps[i]);
    if (d < 0) break;
    ascii.push_back(static_cast<char>('0' + d));
    ++count;
    ++i;
  }
  return count;
}

bool is_sign(char32_t cp) { return cp == U'-' || cp == U'+'; }

bool ascii_iequals(const std::u32string& cps, size_t from, std::string_view word) {
  if (cps.size() - from != word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    char32_t c = cps[from + k];
    if (c >= U'A' && c <= U'Z') c += 32;
    if (c != static_cast<char32_t>(word[k])) return false;
  }
  return true;
}

// ---- rounding ----------------------------------------------------------------------------------

// Adds one to a string of decimal digits ("" counts as 0).
std::string increment_digits(std::string digits) {
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

// Rounds to a multiple of 10^k (k >= 1) exactly, half to even: the integer part's exact digits
// decide, and a non-zero fraction breaks what would otherwise be a tie.
double round_to_tens(double v, int k) {
  const double ip = std::trunc(v);
  const bool sticky = ip != v;
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(ip), std::chars_format::fixed, 0);
  const std::string digits(buf, res.ptr);
  const size_t len = digits.size();
  const size_t kk = static_cast<size_t>(k);
  std::string keep = len > kk ? digits.substr(0, len - kk) : "";
  const std::string dropped = len > kk ? digits.substr(len - kk) : std::string(kk - len, '0') + digits;
  const bool above_half =
      dropped[0] > '5' ||
      (dropped[0] == '5' && (sticky || dropped.find_first_not_of('0', 1) != std::string::npos));
  const bool tie = dropped[0] == '5' && !above_half;
  const bool odd = !keep.empty() && (keep.back() - '0') % 2 == 1;
  if (above_half || (tie && odd)) keep = increment_digits(std::move(keep));
  if (keep.empty() || keep.find_first_not_of('0') == std::string::npos) return std::copysign(0.0, v);
  const std::string ascii = (v < 0 ? "-" : "") + keep + "e" + std::to_string(k);
  return ascii_decimal_to_double(ascii);
}

}  // namespace

// ---- UTF-8 -------------------------------------------------------------------------------------

std::optional<char32_t> next_code_point(std::string_view s, size_t& pos) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  if (pos >= n) return std::nullopt;
  const unsigned c0 = b[pos];
  if (c0 < 0x80) {
    ++pos;
    return c0;
  }
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (c0 < 0xC2) {
    return std::nullopt;  // a continuation byte, or the lead of an overlong two-byte form
  } else if (c0 < 0xE0) {
    len = 2;
    cp = c0 & 0x1F;
  } else if (c0 < 0xF0) {
    len = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // UTF-16 surrogates
  } else if (c0 < 0xF5) {
    len = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return std::nullopt;
  }
  if (n - pos < len) return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    const unsigned c = b[pos + k];
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  pos += len;
  return cp;
}

namespace {

// The first position at or after `pos` that holds a byte outside ASCII (s.size() when none),
// found eight bytes at a time.
size_t past_ascii(std::string_view s, size_t pos) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  for (uint64_t word = 0; pos + sizeof word <= s.size(); pos += sizeof word) {
    std::memcpy(&word, s.data() + pos, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  while (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t pos = past_ascii(s, 0); pos < s.size(); pos = past_ascii(s, pos)) {
    if (!next_code_point(s, pos)) return false;
  }
  return true;
}

void require_utf8(std::string_view s, std::string_view what) {
  for (size_t pos = past_ascii(s, 0); pos < s.size(); pos = past_ascii(s, pos)) {
    const size_t at = pos;
    if (!next_code_point(s, pos)) throw_invalid(s, at, what);
  }
}

std::string decode_lossy(std::string_view bytes) {
  if (text::is_valid_utf8(bytes)) return std::string(bytes);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + 16);
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Continuation count and the allowed range of the first continuation byte.
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    }
    size_t j = i + 1;
    bool whole = need > 0;
    for (int k = 0; k < need; ++k, ++j) {
      const unsigned char first_lo = k == 0 ? lo : 0x80;
      const unsigned char first_hi = k == 0 ? hi : 0xBF;
      if (j >= bytes.size() || byte(j) < first_lo || byte(j) > first_hi) {
        whole = false;
        break;
      }
    }
    if (whole) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) out.push_back(decode_at(utf8, pos));
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    if (cp >= 0xD800 && cp <= 0xDFFF) throw DecodeError("a surrogate code point has no UTF-8 form");
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    throw DecodeError("code point beyond U+10FFFF");
  }
}

std::string to_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (const char32_t cp : cps) append_utf8(out, cp);
  return out;
}

// ---- lengths and slices ------------------------------------------------------------------------

size_t length(std::string_view s) {
  size_t count = 0;
  for (size_t pos = 0; pos < s.size(); ++count) {
    if (static_cast<unsigned char>(s[pos]) < 0x80)
      ++pos;
    else
      decode_at(s, pos);
  }
  return count;
}

std::string slice(std::string_view s, int64_t start, std::optional<int64_t> end) {
  int64_t stop = end.value_or(INT64_MAX);
  if (start < 0 || stop < 0) {
    const auto n = static_cast<int64_t>(length(s));
    if (start < 0) start = std::max<int64_t>(0, start + n);
    if (stop < 0) stop = std::max<int64_t>(0, stop + n);
  }
  if (stop <= start) return "";
  const size_t from = advance(s, 0, static_cast<uint64_t>(start));
  const size_t to = advance(s, from, static_cast<uint64_t>(stop - start));
  return std::string(s.substr(from, to - from));
}

std::string head(std::string_view s, size_t n) {
  return std::string(s.substr(0, advance(s, 0, n)));
}

std::string tail(std::string_view s, size_t n) {
  size_t start = s.size();
  for (; n > 0 && start > 0; --n) decode_before(s, start);
  return std::string(s.substr(start));
}

// ---- white space -------------------------------------------------------------------------------

bool is_space(char32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20);
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string strip(std::string_view s) { return strip_with(s, true, true, is_space); }
std::string lstrip(std::string_view s) { return strip_with(s, true, false, is_space); }
std::string rstrip(std::string_view s) { return strip_with(s, false, true, is_space); }

std::string strip_chars(std::string_view s, std::string_view chars) {
  return strip_with(s, true, true, InSet{to_u32(chars)});
}
std::string lstrip_chars(std::string_view s, std::string_view chars) {
  return strip_with(s, true, false, InSet{to_u32(chars)});
}
std::string rstrip_chars(std::string_view s, std::string_view chars) {
  return strip_with(s, false, true, InSet{to_u32(chars)});
}

// ---- splitting and joining ---------------------------------------------------------------------

std::vector<std::string> split_ws(std::string_view s, int maxsplit) {
  std::vector<std::string> parts;
  size_t pos = 0;
  // Skips white space from `pos`; returns false at the end of the text.
  const auto skip_space = [&] {
    while (pos < s.size()) {
      size_t next = pos;
      if (!is_space(decode_at(s, next))) return true;
      pos = next;
    }
    return false;
  };
  for (int64_t left = maxsplit < 0 ? INT64_MAX : maxsplit; left > 0; --left) {
    if (!skip_space()) return parts;
    const size_t start = pos;
    while (pos < s.size()) {
      size_t next = pos;
      if (is_space(decode_at(s, next))) break;
      pos = next;
    }
    parts.emplace_back(s.substr(start, pos - start));
  }
  // The split limit was reached: the rest, less its leading white space, is the last part.
  if (skip_space()) parts.emplace_back(s.substr(pos));
  return parts;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw ValueError("empty separator");
  std::vector<std::string> parts;
  size_t start = 0;
  for (int64_t left = maxsplit < 0 ? INT64_MAX : maxsplit; left > 0; --left) {
    const size_t hit = s.find(sep, start);
    if (hit == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, hit - start));
    start = hit + sep.size();
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // An empty pattern matches before every code point and at the end.
    for (size_t pos = 0; pos < s.size();) {
      const size_t start = pos;
      decode_at(s, pos);
      out.append(to);
      out.append(s.substr(start, pos - start));
    }
    out.append(to);
    return out;
  }
  size_t start = 0;
  for (size_t hit; (hit = s.find(from, start)) != std::string_view::npos; start = hit + from.size()) {
    out.append(s.substr(start, hit - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

bool is_line_break(char32_t cp) {
  return (cp >= 0x0A && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1E) || cp == 0x85 || cp == 0x2028 ||
         cp == 0x2029;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> lines;
  size_t start = 0, pos = 0;
  while (pos < s.size()) {
    const size_t at = pos;
    const char32_t cp = decode_at(s, pos);
    if (!is_line_break(cp)) continue;
    if (cp == U'\r' && pos < s.size() && s[pos] == '\n') ++pos;  // CR LF ends one line
    lines.emplace_back(s.substr(start, (keepends ? pos : at) - start));
    start = pos;
  }
  if (start < s.size()) lines.emplace_back(s.substr(start));
  return lines;
}

// ---- numbers -----------------------------------------------------------------------------------

namespace {

// parse_int's reading; a value beyond 64 bits is refused, or with `clamp` taken as the nearest end
// of the range.
std::optional<int64_t> read_int(std::string_view s, bool clamp) {
  const auto cps = trimmed_code_points(s);
  if (!cps) return std::nullopt;
  size_t i = 0;
  const bool negative = !cps->empty() && (*cps)[0] == U'-';
  if (!cps->empty() && is_sign((*cps)[0])) ++i;
  std::string digits;
  const auto count = scan_digits(*cps, i, digits);
  if (!count || *count == 0 || i != cps->size()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (const char d : digits) {
    const auto digit = static_cast<uint64_t>(d - '0');
    if (magnitude > (limit - digit) / 10) {
      if (!clamp) return std::nullopt;
      magnitude = limit;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  return magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

}  // namespace

std::optional<int64_t> parse_int(std::string_view s) { return read_int(s, false); }

std::optional<int64_t> parse_int_clamped(std::string_view s) { return read_int(s, true); }

std::optional<double> parse_float(std::string_view s) {
  const auto cps_opt = trimmed_code_points(s);
  if (!cps_opt) return std::nullopt;
  const std::u32string& cps = *cps_opt;
  size_t i = 0;
  const bool negative = !cps.empty() && cps[0] == U'-';
  if (!cps.empty() && is_sign(cps[0])) ++i;
  const double sign = negative ? -1.0 : 1.0;
  if (ascii_iequals(cps, i, "inf") || ascii_iequals(cps, i, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  if (ascii_iequals(cps, i, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

  std::string ascii = negative ? "-" : "";
  const auto int_digits = scan_digits(cps, i, ascii);
  if (!int_digits) return std::nullopt;
  size_t frac_digits = 0;
  if (i < cps.size() && cps[i] == U'.') {
    ascii.push_back('.');
    ++i;
    const auto frac = scan_digits(cps, i, ascii);
    if (!frac) return std::nullopt;
    frac_digits = *frac;
  }
  if (*int_digits + frac_digits == 0) return std::nullopt;
  if (i < cps.size() && (cps[i] == U'e' || cps[i] == U'E')) {
    ascii.push_back('e');
    ++i;
    if (i < cps.size() && is_sign(cps[i])) ascii.push_back(static_cast<char>(cps[i++]));
    const auto exp_digits = scan_digits(cps, i, ascii);
    if (!exp_digits || *exp_digits == 0) return std::nullopt;
  }
  if (i != cps.size()) return std::nullopt;
  return ascii_decimal_to_double(ascii);
}

double ascii_decimal_to_double(std::string_view ascii) {
  const char* first = ascii.data();
  const char* last = first + ascii.size();
  const bool negative = first != last && *first == '-';
  if (first != last && (*first == '-' || *first == '+')) ++first;
  double value = 0.0;
  const auto res = std::from_chars(first, last, value, std::chars_format::general);
  if (res.ec == std::errc()) return negative ? -value : value;
  // Out of range: the decimal exponent of the leading significant digit tells overflow from
  // underflow, and the result saturates the way strtod does.
  const std::string_view body(first, static_cast<size_t>(last - first));
  const size_t e_at = body.find_first_of("eE");
  const std::string_view mantissa = body.substr(0, e_at);
  int64_t exponent = 0;
  if (e_at != std::string_view::npos) {
    size_t k = e_at + 1;
    const bool exp_negative = k < body.size() && body[k] == '-';
    if (k < body.size() && (body[k] == '-' || body[k] == '+')) ++k;
    for (; k < body.size(); ++k) exponent = std::min<int64_t>(exponent * 10 + (body[k] - '0'), INT32_MAX);
    if (exp_negative) exponent = -exponent;
  }
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t lead = mantissa.find_first_not_of("0.");
  int64_t magnitude = 0;  // decimal exponent of the leading significant digit
  if (lead != std::string_view::npos)
    magnitude = lead < point ? static_cast<int64_t>(point - lead - 1) : -static_cast<int64_t>(lead - point);
  const double saturated = lead != std::string_view::npos && magnitude + exponent > 0
                               ? std::numeric_limits<double>::infinity()
                               : 0.0;
  return negative ? -saturated : saturated;
}

double round_half_even(double v) {
  if (!std::isfinite(v)) return v;
  const double r = std::round(v);  // halves away from zero
  if (std::fabs(v - std::trunc(v)) != 0.5) return r;
  return 2.0 * std::round(v / 2.0);
}

double round_half_even(double v, int ndigits) {
  // Beyond these bounds every double is already a multiple of 10^-ndigits, or rounds to zero.
  constexpr int kMaxDigits = 323;
  constexpr int kMinDigits = -308;
  if (!std::isfinite(v) || v == 0.0 || ndigits > kMaxDigits) return v;
  if (ndigits < kMinDigits) return std::copysign(0.0, v);
  if (ndigits < 0) return round_to_tens(v, -ndigits);
  // Fixed notation with a precision rounds the exact binary value half to even, so 2.675
  // (really 2.67499999...) gives 2.67 and the exact tie 0.125 gives 0.12.
  char buf[800];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, ndigits);
  const double r = ascii_decimal_to_double(std::string_view(buf, static_cast<size_t>(res.ptr - buf)));
  return r == 0.0 ? std::copysign(0.0, v) : r;
}

}  // namespace talvoreen::text
