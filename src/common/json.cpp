/*
 * Turns Json values into text and text back into Json values, and reads loosely typed values as
 * integers, doubles or plain text. Rendering walks a value recursively and appends to one
 * caller-owned string. Parsing moves a single cursor over the input through mutually recursive
 * readers that report bad syntax by returning false, which the public functions turn into an empty
 * optional or false. Both directions share the table of bytes that need no special treatment, and
 * both rely on the text helpers for UTF-8. The number formats match as well: what the double
 * formatter writes, non-finite words included, the parser reads back as a double.
 */
#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/text.hpp"

namespace talvoreen::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four digits from the low 16 bits of `v`; higher bits are masked away, so a code
// point above 0xFFFF has to be split into surrogates first, as Renderer::escaped does.
void append_hex4(std::string& out, unsigned v) {
  const char buf[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF],
                       kHex[v & 0xF]};
  // The buffer has no terminating NUL, so the length must be passed.
  out.append(buf, sizeof buf);
}

// Bytes copied into and out of texts as they are, in runs: printable ASCII other than the
// quote and the backslash.
constexpr std::array<bool, 256> plain_text_bytes() {
  // Bytes from 0x7F up stay false: DEL and multi-byte UTF-8 each need a decision of their own in
  // the renderer and the parser, so they must end a run.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr auto kPlainText = plain_text_bytes();

template <class Int>
void append_integer(std::string& out, Int v) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion always fits
  // and its error code needs no check.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Throws the DecodeError that names the first bad byte of `s`.
[[noreturn]] void throw_bad_utf8(std::string_view s, std::string_view what) {
  // Expected to throw by itself; the throw below keeps the [[noreturn]] promise should it return.
  text::require_utf8(s, what);
  throw DecodeError(std::string(what) + " is not valid UTF-8");
}

// ---- rendering ---------------------------------------------------------------------------------

class Renderer {
 public:
  // Keeps a reference to `out`, which must outlive the renderer. Output is only ever appended, so
  // text already in `out` stays in front.
  Renderer(std::string& out, Ascii ascii, NonFinite non_finite)
      : out_(out), ascii_(ascii), non_finite_(non_finite) {}

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
        out_.append("null");
        return;
      case Json::value_t::boolean:
        out_.append(v.get<bool>() ? "true" : "false");
        return;
      case Json::value_t::number_integer:
        append_integer(out_, v.get<int64_t>());
        return;
      case Json::value_t::number_unsigned:
        append_integer(out_, v.get<uint64_t>());
        return;
      case Json::value_t::number_float:
        number(v.get<double>());
        return;
      case Json::value_t::string:
        text(v.get_ref<const std::string&>());
        return;
      case Json::value_t::array:
        array(v.get_ref<const Json::array_t&>());
        return;
      case Json::value_t::object:
        object(v.get_ref<const Json::object_t&>());
        return;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        break;
    }
    // Binary and discarded values end up here. What was appended before the throw stays in the
    // output string.
    throw TypeError("value has no JSON form");
  }

 private:
  void number(double d) {
    // With NonFinite::null the result stays standard JSON; otherwise format_double writes NaN,
    // Infinity or -Infinity, words that Parser accepts but strict JSON readers do not.
    if (non_finite_ == NonFinite::null && !std::isfinite(d))
      out_.append("null");
    else
      out_.append(format_double(d));
  }

  void array(const Json::array_t& items) {
    out_.push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_.append(", ");
      value(items[i]);
    }
    out_.push_back(']');
  }

  void object(const Json::object_t& members) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, member] : members) {
      if (!first) out_.append(", ");
      first = false;
      text(key);
      out_.append(": ");
      value(member);
    }
    out_.push_back('}');
  }

  // Copies plain bytes in runs: `run` marks the first byte not yet written and `i` scans ahead.
  // For a"b the scan stops at 1, writes a, then the escaped quote, sets `run` to 2, and the tail
  // after the loop writes b.
  void text(std::string_view s) {
    out_.push_back('"');
    size_t run = 0;
    size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (kPlainText[c]) {
        ++i;
        continue;
      }
      // The pending run has to go out before the special character, or the order of the text would
      // change.
      out_.append(s.substr(run, i - run));
      if (c < 0x80) {
        ascii_char(c);
        ++i;
      } else {
        const size_t start = i;
        // Moves `i` past the whole character, so start to `i` spans its bytes. An invalid sequence
        // throws instead of reaching the output.
        const auto cp = text::next_code_point(s, i);
        if (!cp) throw_bad_utf8(s, "JSON text");
        if (ascii_ == Ascii::keep)
          out_.append(s.substr(start, i - start));
        else
          escaped(*cp);
      }
      run = i;
    }
    out_.append(s.substr(run));
    out_.push_back('"');
  }

  void ascii_char(unsigned char c) {
    switch (c) {
      case '"': out_.append("\\\""); return;
      case '\\': out_.append("\\\\"); return;
      case '\b': out_.append("\\b"); return;
      case '\t': out_.append("\\t"); return;
      case '\n': out_.append("\\n"); return;
      case '\f': out_.append("\\f"); return;
      case '\r': out_.append("\\r"); return;
      default: break;
    }
    if (c == 0x7F && ascii_ == Ascii::keep)
      out_.push_back(static_cast<char>(c));
    else
      append_hex4(out_, c);
  }

  // Code points above 0xFFFF become a surrogate pair, ten bits in each half. U+1F600 leaves 0xF600
  // after the subtraction; its high bits 0x3D give d83d and its low bits 0x200 give de00.
  // Parser::code_point is the inverse.
  void escaped(char32_t cp) {
    if (cp < 0x10000) {
      append_hex4(out_, cp);
      return;
    }
    const char32_t v = cp - 0x10000;
    append_hex4(out_, 0xD800 + (v >> 10));
    append_hex4(out_, 0xDC00 + (v & 0x3FF));
  }

  std::string& out_;
  const Ascii ascii_;
  const NonFinite non_finite_;
};

// ---- parsing -----------------------------------------------------------------------------------

constexpr char32_t kReplacement = 0xFFFD;
// Objects with more members than this get a hash index for their repeated-key check.
constexpr size_t kIndexedObject = 16;

// The member list of an object as the plain vector it is, for access by position.
template <class Object>
auto& as_vector(Object& members) {
  using Vector = Json::object_t::Container;
  // Keeps constness, so the same helper serves the read-only index builder and the code that
  // appends members.
  if constexpr (std::is_const_v<Object>)
    return static_cast<const Vector&>(members);
  else
    return static_cast<Vector&>(members);
}

// A single-use cursor over text that it does not copy, so the viewed bytes must outlive it. `p_`
// never passes `end_`, and each read is preceded by a bounds check because the text need not end
// in NUL. After a false return the cursor may stand anywhere and the output may be half built.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), p_(text.data()), end_(p_ + text.size()) {}

  bool document(Json& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    // Anything but whitespace after the value makes the whole text invalid.
    return p_ == end_;
  }

  // Walks the text as document() reads it, building nothing but its scalars one at a time, with
  // no nesting limit: the levels still open are kept on a stack instead of in recursion.
  bool skim() {
    std::vector<char> open;  // the closing bracket of each level still open
    Json scalar;
    skip_ws();
    for (;;) {
      if (p_ == end_) return false;
      // Brackets are handled here and never reach value(), so value() sees only scalars and cannot
      // recurse. For {"a":[1]} the stack grows to } and ], the 1 is read as a scalar, and the
      // inner loop then pops both levels.
      if (*p_ == '{' || *p_ == '[') {
        const char close = *p_ == '{' ? '}' : ']';
        ++p_;
        skip_ws();
        // An empty container is complete at once: nothing is pushed, and control falls to the
        // after-value loop.
        if (!consume(close)) {
          open.push_back(close);
          if (close == '}' && !member_key()) return false;
          continue;  // the first item's value
        }
      } else if (!value(scalar, 0)) {
        return false;
      }
      // After a value: the commas and closing brackets up to the next value, or the end.
      for (;;) {
        skip_ws();
        // No level is open, so the top-level value has just ended and only the end of the text may
        // follow.
        if (open.empty()) return p_ == end_;
        if (consume(',')) {
          skip_ws();
          if (open.back() == '}' && !member_key()) return false;
          // A comma demands another value: in [1,] the outer loop meets the bracket where a value
          // must start and fails.
          break;
        }
        if (!consume(open.back())) return false;
        open.pop_back();
      }
    }
  }

 private:
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool consume(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // Advances only on a full match, so a caller may try something else after false. The byte after
  // the word is not examined: in truex the x is left for the caller, which rejects it.
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  template <class T>
  bool keyword(std::string_view word, T v, Json& out) {
    if (!literal(word)) return false;
    out = v;
    return true;
  }

  // Expects whitespace to be skipped already. `depth` counts the arrays and objects around this
  // value, and only those two raise it.
  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        // Makes `out` a string first, so that string() can append straight into its storage.
        out = std::string();
        ++p_;
        return string(out.get_ref<std::string&>());
      }
      case 't': return keyword("true", true, out);
      case 'f': return keyword("false", false, out);
      case 'n': return keyword("null", nullptr, out);
      case 'N': return keyword("NaN", std::numeric_limits<double>::quiet_NaN(), out);
      case 'I': return keyword("Infinity", std::numeric_limits<double>::infinity(), out);
      default: return number(out);
    }
  }

  bool array(Json& out, int depth) {
    // Bounds the recursion and so the call stack: a container at level MAX_DEPTH is still read,
    // one level deeper fails the whole parse.
    if (depth > MAX_DEPTH) return false;
    ++p_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_ws();
    if (consume(']')) return true;
    for (;;) {
      skip_ws();
      // The element is parsed in place. The reference to it stays valid because nothing else is
      // added to `items` until value() returns.
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      skip_ws();
      if (consume(']')) return true;
      if (!consume(',')) return false;
    }
  }

  bool object(Json& out, int depth) {
    if (depth > MAX_DEPTH) return false;
    ++p_;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    std::unordered_map<std::string, size_t> index;  // built once the object grows large
    skip_ws();
    if (consume('}')) return true;
    std::string key;
    for (;;) {
      skip_ws();
      // The key was moved from when the previous member was appended; clearing it gives string() a
      // known empty start.
      key.clear();
      if (!consume('"') || !string(key)) return false;
      skip_ws();
      if (!consume(':')) return false;
      skip_ws();
      Json member;
      if (!value(member, depth)) return false;
      // A repeated key keeps the place of its first appearance and takes the last value.
      if (Json* earlier = find(members, index, key)) {
        *earlier = std::move(member);
      } else {
        // Appended past the container's own key search, which the lookup above already did.
        as_vector(members).emplace_back(std::move(key), std::move(member));
        // Must use the same threshold as find(): once the size passes it, find() trusts the index
        // alone, so a member left out of it would be appended twice.
        if (members.size() > kIndexedObject) index_last(members, index);
      }
      skip_ws();
      if (consume('}')) return true;
      if (!consume(',')) return false;
    }
  }

  // A member's key and its colon, up to its value.
  bool member_key() {
    // The key is decoded only to check its syntax. Repeated keys are no error, so nothing needs
    // remembering.
    std::string key;
    if (!consume('"') || !string(key)) return false;
    skip_ws();
    if (!consume(':')) return false;
    skip_ws();
    return true;
  }

  static Json* find(Json::object_t& members, const std::unordered_map<std::string, size_t>& index,
                    const std::string& key) {
    // Small objects are scanned, which needs no hashing or key copies; past the threshold the
    // index keeps a large object from costing quadratic time.
    if (members.size() > kIndexedObject) {
      const auto it = index.find(key);
      return it == index.end() ? nullptr : &as_vector(members)[it->second].second;
    }
    for (auto& [k, v] : members)
      if (k == key) return &v;
    return nullptr;
  }

  static void index_last(const Json::object_t& members, std::unordered_map<std::string, size_t>& index) {
    // The first call comes with the 17th member and enters all 17; later calls add only the
    // newest. Stored positions stay right because members are appended and never removed or
    // reordered. The key is taken from the member list, as the caller's copy has been moved away.
    if (index.empty())
      for (size_t i = 0; i < members.size(); ++i) index.emplace(as_vector(members)[i].first, i);
    else
      index.emplace(members.back().first, members.size() - 1);
  }

  // The body of a string after its opening quote, through the closing quote.
  bool string(std::string& out) {
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && kPlainText[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, p_);
      // The text ended before the closing quote.
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x20) return false;  // raw control characters are not allowed inside strings
      if (c == 0x7F) {
        out.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      // The decoder works on a text and an offset, so the cursor is converted to an offset and
      // back. The bytes are copied unchanged once they prove to be valid UTF-8.
      size_t pos = static_cast<size_t>(p_ - text_.data());
      if (!text::next_code_point(text_, pos)) return false;
      const char* next = text_.data() + pos;
      out.append(p_, next);
      p_ = next;
    }
  }

  // Reads exactly four digits of either case, so 00e9 gives 233. A bad digit leaves the cursor
  // partway through; code_point() restores it where that matters.
  bool hex4(unsigned& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = *p_++;
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return false;
      v = v * 16 + d;
    }
    return true;
  }

  // Starts just after the backslash; an unknown escape letter makes the text invalid.
  bool escape(std::string& out) {
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    unsigned unit;
    if (!hex4(unit)) return false;
    text::append_utf8(out, code_point(unit));
    return true;
  }

  // The code point of a \\u escape whose four digits were `unit`: a high surrogate takes the low
  // one that follows it. A surrogate without its partner is valid JSON (JavaScript writes one
  // when it cuts a text inside an emoji) but no character: it reads as U+FFFD, so every text
  // handed out stays UTF-8.
  char32_t code_point(unsigned unit) {
    if (unit >= 0xDC00 && unit <= 0xDFFF) return kReplacement;
    if (unit < 0xD800 || unit > 0xDBFF) return unit;
    const char* after_high = p_;
    unsigned low;
    if (literal("\\u") && hex4(low) && low >= 0xDC00 && low <= 0xDFFF)
      return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    p_ = after_high;  // whatever follows is read on its own
    return kReplacement;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  bool digits() {
    const char* start = p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    return p_ != start;
  }

  bool number(Json& out) {
    const char* start = p_;
    const bool negative = consume('-');
    if (negative && p_ != end_ && *p_ == 'I')
      return keyword("Infinity", -std::numeric_limits<double>::infinity(), out);
    if (p_ == end_ || !is_digit(*p_)) return false;
    // A leading zero stands alone: for 01 the token is 0, and the leftover 1 makes the caller
    // fail.
    if (*p_ == '0')
      ++p_;
    else
      digits();
    // A fraction or an exponent makes the number a double even when its value is whole, so 1.0 and
    // 1e3 do not become integers.
    bool integral = true;
    if (consume('.')) {
      if (!digits()) return false;
      integral = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      integral = false;
    }
    const std::string_view token(start, static_cast<size_t>(p_ - start));
    // An integer beyond 64 bits, such as 18446744073709551616, is not rejected but falls through
    // to the nearest double.
    if (integral && integer(token, negative, out)) return true;
    out = text::ascii_decimal_to_double(token);
    return true;
  }

  // An integer token into int64, or uint64 when only that holds it; false when neither does.
  static bool integer(std::string_view token, bool negative, Json& out) {
    if (negative) {
      int64_t v = 0;
      const auto res = std::from_chars(token.data(), token.data() + token.size(), v);
      if (res.ec != std::errc()) return false;
      out = v;
      return true;
    }
    uint64_t v = 0;
    const auto res = std::from_chars(token.data(), token.data() + token.size(), v);
    if (res.ec != std::errc()) return false;
    // Prefers the signed type, so 9223372036854775807 is stored as int64 and only
    // 9223372036854775808 and up as uint64.
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      out = static_cast<int64_t>(v);
    else
      out = v;
    return true;
  }

  std::string_view text_;
  const char* p_;
  const char* end_;
};

}  // namespace

std::string render(const Json& value, Ascii ascii, NonFinite non_finite) {
  std::string out;
  render_to(out, value, ascii, non_finite);
  return out;
}

// Appends to `out` without clearing it. Throws for invalid UTF-8 or a value without a JSON form,
// and `out` then keeps the part already written.
void render_to(std::string& out, const Json& value, Ascii ascii, NonFinite non_finite) {
  Renderer(out, ascii, non_finite).value(value);
}

std::string render_line(const Json& value, Ascii ascii, NonFinite non_finite) {
  std::string out = render(value, ascii, non_finite);
  // Line breaks inside strings are escaped, so this is the only one and each line holds one whole
  // value.
  out.push_back('\n');
  return out;
}

std::string format_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e-07", then laid out anew.
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_at = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  // Gathers the bare significant digits; together with the exponent they determine the number, and
  // the layouts below only place the point.
  for (const char c : sci.substr(negative ? 1 : 0, e_at - (negative ? 1 : 0)))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  const char* exp_first = sci.data() + e_at + 1;
  // from_chars does not accept a plus sign.
  if (*exp_first == '+') ++exp_first;
  std::from_chars(exp_first, sci.data() + sci.size(), exponent);

  std::string out = negative ? "-" : "";
  // Very small and very large values keep an exponent of at least two digits: 0.00001 gives 1e-05
  // and 1e16 gives 1e+16, while 0.0001 is written out.
  if (exponent < -4 || exponent >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.append(exponent < 0 ? "e-" : "e+");
    const int mag = std::abs(exponent);
    if (mag < 10) out.push_back('0');
    append_integer(out, mag);
    return out;
  }
  if (exponent < 0) {
    // 0.0012 has digits 12 and exponent -3, so two zeros go between the point and the digits.
    out.append("0.").append(static_cast<size_t>(-exponent - 1), '0').append(digits);
    return out;
  }
  // Digits before the point. 1500 has digits 15 and exponent 3, so it is padded to four and
  // becomes 1500.0; 12.5 has digits 125 and exponent 1 and is split after two. The trailing .0
  // makes the parser read a double again, not an integer.
  const auto int_len = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out.append(digits).append(int_len - digits.size(), '0').append(".0");
  } else {
    out.append(digits, 0, int_len).append(".").append(digits, int_len);
  }
  return out;
}

std::optional<Json> parse(std::string_view text) {
  Json out;
  try {
    if (!Parser(text).document(out)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // allocation failure on a huge input: no value, as for bad syntax
  }
  // The text null gives an optional holding a null value, distinct from the empty optional of a
  // failure.
  return out;
}

// Can accept text that parse() refuses, since nesting beyond MAX_DEPTH is no obstacle here.
bool well_formed(std::string_view text) {
  try {
    return Parser(text).skim();
  } catch (const std::exception&) {
    return false;
  }
}

bool is_empty(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() == 0;
    case Json::value_t::number_float:
      // Negative zero counts as empty, NaN does not.
      return v.get<double>() == 0.0;
    case Json::value_t::string:
      return v.get_ref<const std::string&>().empty();  // empty() counts every text as non-empty
    case Json::value_t::binary:
      return v.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return v.empty();
  }
  return true;
}

// Returns a reference into `obj`, or to a shared null that lives as long as the program, so the
// result must not outlive `obj`. A missing key, a member that is null and an `obj` that is no
// object look the same to the caller.
const Json& get(const Json& obj, std::string_view key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  for (const auto& [k, v] : obj.get_ref<const Json::object_t&>())
    if (k == key) return v;
  return kNull;
}

std::optional<int64_t> to_int(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      // Drops the fraction toward zero: -2.9 gives -2.
      const double d = std::trunc(v.get<double>());
      // 2^63 is exact as a double; the range check keeps the cast defined.
      if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
      return static_cast<int64_t>(d);
    }
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::string:
      return text::parse_int(v.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

// Differs from to_int only for numbers and texts out of range, which go to the nearest limit
// instead of giving no value: 1e300 gives the int64 maximum. Infinity and NaN still give none.
std::optional<int64_t> to_int_clamped(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_unsigned:
      return static_cast<int64_t>(
          std::min<uint64_t>(v.get<uint64_t>(), std::numeric_limits<int64_t>::max()));
    case Json::value_t::number_float: {
      const double d = std::trunc(v.get<double>());
      if (!std::isfinite(d)) return std::nullopt;
      if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
      return static_cast<int64_t>(d);
    }
    case Json::value_t::string:
      return text::parse_int_clamped(v.get_ref<const std::string&>());
    default:
      return to_int(v);
  }
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
std::optional<double> to_double(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return static_cast<double>(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(v.get<uint64_t>());
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::boolean:
      return v.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::string:
      return text::parse_float(v.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

namespace {

// What the system prints for a double: the JSON form, except for the non-finite values.
std::string double_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return format_double(v);
}

}  // namespace

// Strings come back without quotes or escapes, and null and booleans in Python's spelling, so a
// null and the string None give the same text. Arrays, objects and binary values give no text.
std::optional<std::string> scalar_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return double_text(v.get<double>());
    default:
      return std::nullopt;
  }
}

}  // namespace talvoreen::json
