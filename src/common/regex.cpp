#include "common/regex.hpp"

#include "common/text.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

// The patterns are written in the syntax and semantics of Python's `re` for str patterns. They
// are rewritten into PCRE2 syntax where the two differ, and compiled with UTF and UCP so that:
// - \d is \p{Nd} in both.
// - \w is \p{L}, \p{N} and "_" in PCRE2; Python's is str.isalnum() and "_", which is the same set
//   up to the Unicode versions of the two tables (a few numeric ideographs are letters anyway).
//   \b and \B follow \w in both.
// - \s is Python's str.isspace() set, spelled out: PCRE2's own \s lacks U+001C..U+001F and U+0085.
// - Case-insensitive matching uses Unicode case folding; Python uses simple lower-casing plus a
//   table of extra equivalences. They differ only for oddities such as U+0130 against "i".

namespace talvoreen {
namespace {

// Python's white-space set as the inside of a PCRE2 character class.
constexpr std::string_view kSpaceSet =
    "\\x{09}-\\x{0d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

// Matching budget: a step count that grows with the subject, so that a long text with an
// ordinary pattern still matches while exponential backtracking stops within a moment.
constexpr uint64_t kMatchSteps = 10'000'000;
constexpr uint64_t kMatchStepsPerByte = 1'000;
constexpr uint32_t kHeapLimitKib = 128 * 1024;  // the interpreter's backtracking frames
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 8 * 1024 * 1024;

[[noreturn]] void fail(std::string_view pattern, const std::string& what, size_t at) {
  throw std::invalid_argument("bad regular expression '" + std::string(pattern) + "': " + what +
                              " at position " + std::to_string(at));
}

size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xe) return 3;
  if ((lead >> 3) == 0x1e) return 4;
  return 1;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string hex_literal(char32_t cp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  do {
    hex.insert(hex.begin(), kDigits[cp & 0xf]);
    cp >>= 4;
  } while (cp != 0);
  return "\\x{" + hex + "}";
}

// Escapes that stand for one character the same way in a pattern (outside sets) and in a
// replacement template; \b differs between the two and is handled by each.
std::optional<char32_t> control_escape(char c) {
  switch (c) {
    case 'a': return 0x07;
    case 'f': return 0x0c;
    case 'n': return 0x0a;
    case 'r': return 0x0d;
    case 't': return 0x09;
    case 'v': return 0x0b;
    case '\\': return 0x5c;
    default: return std::nullopt;
  }
}

// One item of a character set: a single character or a class such as \d.
struct SetItem {
  std::optional<char32_t> literal;
  std::string category;    // PCRE2 text of a class, when not a literal
  bool non_space = false;  // \S, which cannot be spelled inside a PCRE2 set
};

// Rewrites a Python pattern into PCRE2 syntax, with Python's errors for what Python rejects.
class Translator {
 public:
  Translator(std::string_view src, bool verbose) : src_(src), verbose_(verbose) {}

  std::string run() {
    while (!at_end()) step();
    return out_;
  }
  uint32_t global_options() const { return options_; }
  bool verbose() const { return verbose_; }

 private:
  std::string_view src_;
  bool verbose_;
  size_t i_ = 0;
  std::string out_;
  uint32_t options_ = 0;  // from flag groups such as (?i), which apply to the whole pattern
  size_t groups_ = 0;     // capturing groups opened so far

  bool at_end() const { return i_ >= src_.size(); }
  char peek(size_t k = 0) const { return i_ + k < src_.size() ? src_[i_ + k] : '\0'; }
  [[noreturn]] void error(const std::string& what, size_t at) const { fail(src_, what, at); }

  // Verbose white space and comments are dropped here rather than left to PCRE2, whose extended
  // mode also skips a few non-ASCII spaces that Python keeps.
  void step() {
    const char c = src_[i_];
    if (verbose_ && std::string_view(" \t\n\r\v\f").find(c) != std::string_view::npos) {
      ++i_;
      return;
    }
    if (verbose_ && c == '#') {
      const size_t eol = src_.find('\n', i_);
      i_ = eol == std::string_view::npos ? src_.size() : eol + 1;
      return;
    }
    switch (c) {
      case '\\': escape(); return;
      case '[': character_set(); return;
      case '(': group(); return;
      case '{': brace(); return;
      default: plain_character(); return;
    }
  }

  void plain_character() {
    const size_t n = std::min(utf8_length(static_cast<unsigned char>(src_[i_])), src_.size() - i_);
    out_ += src_.substr(i_, n);
    i_ += n;
  }

  static char32_t decode(std::string_view b) {
    const auto u = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(b[k])); };
    switch (b.size()) {
      case 1: return u(0);
      case 2: return ((u(0) & 0x1f) << 6) | (u(1) & 0x3f);
      case 3: return ((u(0) & 0x0f) << 12) | ((u(1) & 0x3f) << 6) | (u(2) & 0x3f);
      default:
        return ((u(0) & 0x07) << 18) | ((u(1) & 0x3f) << 12) | ((u(2) & 0x3f) << 6) |
               (u(3) & 0x3f);
    }
  }

  // Reads the code point at i_ (inside a set, where its value matters for ranges).
  char32_t take_code_point() {
    const size_t n = utf8_length(static_cast<unsigned char>(src_[i_]));
    const bool truncated = i_ + n > src_.size();
    for (size_t k = 1; k < n && !truncated; ++k) {
      if ((static_cast<unsigned char>(src_[i_ + k]) & 0xc0) != 0x80) error("invalid UTF-8", i_);
    }
    if (truncated || (n == 1 && static_cast<unsigned char>(src_[i_]) >= 0x80)) {
      error("invalid UTF-8", i_);
    }
    const char32_t cp = decode(src_.substr(i_, n));
    i_ += n;
    return cp;
  }

  // Exactly `digits` hex digits after \x, \u or \U.
  char32_t hex_escape(size_t digits, size_t at) {
    char32_t cp = 0;
    for (size_t k = 0; k < digits; ++k) {
      if (!is_hex(peek())) error("incomplete escape " + std::string(src_.substr(at, i_ - at)), at);
      const char h = src_[i_++];
      cp = cp * 16 + static_cast<char32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    if (cp > 0x10ffff) error("bad escape " + std::string(src_.substr(at, i_ - at)), at);
    return cp;
  }

  // Up to `more` further octal digits after the first one, already read as `value`.
  char32_t octal_escape(char32_t value, size_t more, size_t at) {
    for (size_t k = 0; k < more && is_octal(peek()); ++k) value = value * 8 + (src_[i_++] - '0');
    if (value > 0377) {
      error("octal escape value " + std::string(src_.substr(at, i_ - at)) +
                " outside of range 0-0o377",
            at);
    }
    return value;
  }

  // Escapes that mean one character both inside and outside sets; nullopt for the others.
  // `at` is the backslash, i_ is past the escaped character `c`.
  std::optional<char32_t> character_escape(char c, size_t at) {
    if (auto cp = control_escape(c)) return cp;
    switch (c) {
      case 'x': return hex_escape(2, at);
      case 'u': return hex_escape(4, at);
      case 'U': return hex_escape(8, at);
      case 'N': error("named character escapes are not supported", at);
      default: break;
    }
    if (is_ascii_letter(c)) error("bad escape \\" + std::string(1, c), at);
    return std::nullopt;
  }

  void escape() {
    const size_t at = i_++;
    if (at_end()) error("bad escape (end of pattern)", at);
    const char c = src_[i_++];
    switch (c) {
      case 'A': case 'b': case 'B': case 'd': case 'D': case 'w': case 'W':
        out_ += '\\';
        out_ += c;
        return;
      case 'Z':
      case 'z':  // Python's \Z is the very end, never before a final line feed
        out_ += "\\z";
        return;
      case 's':
        out_ += "[" + std::string(kSpaceSet) + "]";
        return;
      case 'S':
        out_ += "[^" + std::string(kSpaceSet) + "]";
        return;
      case '0':
        out_ += hex_literal(octal_escape(0, 2, at));
        return;
      default: break;
    }
    if (is_digit(c)) return group_reference_or_octal(c, at);
    if (auto cp = character_escape(c, at)) {
      out_ += hex_literal(*cp);
      return;
    }
    // Any other character after a backslash stands for itself in both syntaxes.
    --i_;
    out_ += '\\';
    plain_character();
  }

  // \1..\99 refer to groups; three octal digits such as \101 are a character.
  void group_reference_or_octal(char first, size_t at) {
    std::string digits(1, first);
    if (is_digit(peek())) {
      digits += src_[i_++];
      if (is_octal(digits[0]) && is_octal(digits[1]) && is_octal(peek())) {
        const char32_t value = static_cast<char32_t>((digits[0] - '0') * 8 + (digits[1] - '0'));
        out_ += hex_literal(octal_escape(value, 1, at));
        return;
      }
    }
    if (std::stoul(digits) > groups_) error("invalid group reference " + digits, at + 1);
    // Braces keep a following digit from joining the number.
    out_ += "\\g{" + digits + "}";
  }

  SetItem set_item() {
    if (src_[i_] != '\\') return {take_code_point(), {}, false};
    const size_t at = i_++;
    if (at_end()) error("unterminated character set", at);
    const char c = src_[i_++];
    switch (c) {
      case 'd': case 'D': case 'w': case 'W':
        return {std::nullopt, std::string{'\\', c}, false};
      case 's': return {std::nullopt, std::string(kSpaceSet), false};
      case 'S': return {std::nullopt, {}, true};
      case 'b': return {0x08, {}, false};  // backspace inside a set
      default: break;
    }
    if (is_octal(c)) return {octal_escape(static_cast<char32_t>(c - '0'), 2, at), {}, false};
    if (is_digit(c)) error("bad escape \\" + std::string(1, c), at);
    if (auto cp = character_escape(c, at)) return {cp, {}, false};
    --i_;
    return {take_code_point(), {}, false};
  }

  // A literal spelled so that no PCRE2 set syntax ([:, ], -, ^, \) can catch it.
  static std::string set_literal(char32_t cp) {
    const bool alnum = (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    if (alnum) return std::string(1, static_cast<char>(cp));
    return hex_literal(cp);
  }

  void character_set() {
    const size_t at = i_++;
    const bool negate = peek() == '^';
    if (negate) ++i_;
    std::string body;
    bool non_space = false;
    const auto add = [&](const SetItem& item) {
      if (item.non_space) non_space = true;
      body += item.literal ? set_literal(*item.literal) : item.category;
    };
    for (bool first = true;; first = false) {
      if (at_end()) error("unterminated character set", at);
      if (src_[i_] == ']' && !first) {
        ++i_;
        break;
      }
      const size_t item_at = i_;
      const SetItem lo = set_item();
      if (peek() != '-') {
        add(lo);
        continue;
      }
      ++i_;
      if (at_end()) error("unterminated character set", at);
      if (src_[i_] == ']') {  // a trailing "-" is a literal
        ++i_;
        add(lo);
        body += set_literal('-');
        break;
      }
      const SetItem hi = set_item();
      const std::string range(src_.substr(item_at, i_ - item_at));
      if (!lo.literal || !hi.literal || *hi.literal < *lo.literal) {
        error("bad character range " + range, item_at);
      }
      body += set_literal(*lo.literal) + "-" + set_literal(*hi.literal);
    }
    emit_set(body, negate, non_space);
  }

  // \S inside a set is a negated class inside a positive one, which PCRE2 sets cannot hold: the
  // set becomes an alternation, or for a negated set a space that is none of the other items.
  void emit_set(const std::string& body, bool negate, bool non_space) {
    const std::string space(kSpaceSet);
    if (!non_space) {
      out_ += (negate ? "[^" : "[") + body + "]";
    } else if (body.empty()) {
      out_ += (negate ? "[" : "[^") + space + "]";
    } else if (!negate) {
      out_ += "(?:[" + body + "]|[^" + space + "])";
    } else {
      out_ += "(?:(?![" + body + "])[" + space + "])";
    }
  }

  // Copies up to and including `close`, failing with `what` when it never comes.
  void copy_through(char close, const std::string& what, size_t at) {
    const size_t end = src_.find(close, i_);
    if (end == std::string_view::npos) error(what, at);
    out_ += src_.substr(i_, end + 1 - i_);
    i_ = end + 1;
  }

  void group() {
    const size_t at = i_++;
    if (peek() == '*') error("nothing to repeat", i_);
    if (peek() != '?') {
      ++groups_;
      out_ += '(';
      return;
    }
    ++i_;
    const char c = peek();
    switch (c) {
      case ':': case '=': case '!': case '>':
        out_ += "(?";
        out_ += c;
        ++i_;
        return;
      case '#':
        i_ = at;
        return copy_through(')', "missing ), unterminated comment", at);
      case '(':
        out_ += "(?";
        ++i_;
        return copy_through(')', "missing ), unterminated name", at);
      case '<':
        if (peek(1) != '=' && peek(1) != '!') {
          error("unknown extension ?<" + std::string(1, peek(1)), at + 1);
        }
        out_ += "(?<";
        out_ += peek(1);
        i_ += 2;
        return;
      case 'P':
        return named_group(at);
      default:
        return flag_group(at);
    }
  }

  void named_group(size_t at) {
    const char kind = peek(1);
    if (kind != '<' && kind != '=') error("unknown extension ?P" + std::string(1, kind), at + 1);
    out_ += "(?P";
    ++i_;
    if (kind == '<') {
      ++groups_;
      return copy_through('>', "missing >, unterminated name", at);
    }
    copy_through(')', "missing ), unterminated name", at);
  }

  // (?aiLmsux) for the whole pattern, (?imsx-imsx:...) for a group.
  void flag_group(size_t at) {
    std::string on, off;
    uint32_t options = 0;
    for (;; ++i_) {
      const char f = peek();
      if (f == 'a' || f == 'L') error("ASCII-only and locale matching are not supported", i_);
      if (f == 'u') continue;  // Unicode matching is always on
      if (f == '\0' || std::string_view("imsx").find(f) == std::string_view::npos) break;
      on += f;
      options |= f == 'i' ? PCRE2_CASELESS : f == 'm' ? PCRE2_MULTILINE : f == 's' ? PCRE2_DOTALL : 0;
    }
    if (peek() == '-') {
      for (++i_; peek() != '\0' && std::string_view("imsx").find(peek()) != std::string_view::npos;)
        off += src_[i_++];
      if (off.empty()) error("missing flag", i_);
      if (peek() != ':') error("missing :", i_);
    }
    if (peek() == ')') {
      if (i_ == at + 2) error("unknown extension ?)", at + 1);
      ++i_;
      options_ |= options;
      if (on.find('x') != std::string::npos) verbose_ = true;
      return;
    }
    if (peek() != ':') {
      if (i_ == at + 2) error("unknown extension ?" + std::string(1, peek()), at + 1);
      error("missing -, : or )", i_);
    }
    ++i_;
    out_ += "(?" + on + (off.empty() ? "" : "-" + off) + ":";
  }

  // Python reads {m,n}, {m,}, {m}, {,n} and {,} as repeats and any other "{" as itself; PCRE2
  // 10.42 does not know {,n}.
  void brace() {
    size_t j = i_ + 1;
    const auto digits = [&] {
      const size_t from = j;
      while (j < src_.size() && is_digit(src_[j])) ++j;
      return src_.substr(from, j - from);
    };
    const std::string_view lo = digits();
    const bool comma = j < src_.size() && src_[j] == ',';
    std::string_view hi = lo;
    if (comma) {
      ++j;
      hi = digits();
    }
    const bool repeat = j < src_.size() && src_[j] == '}' && (!lo.empty() || comma);
    if (!repeat) {
      out_ += "\\{";
      ++i_;
      return;
    }
    if (lo.size() > 9 || hi.size() > 9) error("the repetition number is too large", i_ + 1);
    if (!lo.empty() && !hi.empty() && std::stoul(std::string(hi)) < std::stoul(std::string(lo))) {
      error("min repeat greater than max repeat", i_ + 1);
    }
    out_ += "{" + (lo.empty() ? std::string("0") : std::string(lo)) + (comma ? "," : "") +
            (comma ? std::string(hi) : "") + "}";
    i_ = j + 1;
  }
};

struct Translation {
  std::string pattern;
  uint32_t options = 0;
};

Translation translate(std::string_view pattern, bool verbose) {
  Translator t(pattern, verbose);
  std::string out = t.run();
  // An inline (?x) makes the whole pattern verbose, also the part before it.
  if (t.verbose() && !verbose) return translate(pattern, true);
  return {std::move(out), t.global_options()};
}

std::string compile_error(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

// Per-thread match context with the budget and its own JIT stack, so that one compiled pattern
// serves many threads at once.
class MatchScratch {
 public:
  MatchScratch()
      : context_(pcre2_match_context_create(nullptr)),
        jit_stack_(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr)) {
    if (context_ == nullptr) throw std::bad_alloc();
    pcre2_set_heap_limit(context_, kHeapLimitKib);
    if (jit_stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
  }
  ~MatchScratch() {
    pcre2_jit_stack_free(jit_stack_);
    pcre2_match_context_free(context_);
  }
  MatchScratch(const MatchScratch&) = delete;
  MatchScratch& operator=(const MatchScratch&) = delete;

  pcre2_match_context* context_for(size_t subject_bytes) {
    const uint64_t steps = kMatchSteps + kMatchStepsPerByte * subject_bytes;
    pcre2_set_match_limit(context_, static_cast<uint32_t>(
        std::min<uint64_t>(steps, std::numeric_limits<uint32_t>::max())));
    return context_;
  }

 private:
  pcre2_match_context* context_;
  pcre2_jit_stack* jit_stack_;
};

MatchScratch& scratch() {
  thread_local MatchScratch s;
  return s;
}

bool is_budget_exceeded(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
         rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

// One piece of a replacement template: literal text, or a group number.
struct TemplatePart {
  std::string text;
  std::optional<size_t> group;
};

}  // namespace

struct Regex::Impl {
  std::string pattern;
  pcre2_code* code = nullptr;
  size_t groups = 0;

  ~Impl() { pcre2_code_free(code); }

  int index(std::string_view name) const {
    const std::string n(name);
    const int rc = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    return rc < 0 ? -1 : rc;
  }

  // Python's replacement template, read once per substitution so that its errors show even when
  // nothing matches.
  std::vector<TemplatePart> parse_template(std::string_view repl) const {
    std::vector<TemplatePart> parts(1);
    const auto bad = [&](const std::string& what) {
      throw std::invalid_argument("bad replacement template '" + std::string(repl) + "': " + what);
    };
    const auto add_group = [&](size_t g, const std::string& spelled) {
      if (g > groups) bad("invalid group reference " + spelled);
      parts.push_back({{}, g});
      parts.push_back({});
    };
    for (size_t i = 0; i < repl.size();) {
      if (repl[i] != '\\') {
        parts.back().text += repl[i++];
        continue;
      }
      if (i + 1 >= repl.size()) bad("bad escape (end of pattern)");
      const char c = repl[i + 1];
      i += 2;
      if (c == 'g') {
        if (i >= repl.size() || repl[i] != '<') bad("missing <");
        const size_t close = repl.find('>', i);
        if (close == std::string_view::npos) bad("missing >, unterminated name");
        const std::string name(repl.substr(i + 1, close - i - 1));
        i = close + 1;
        if (name.empty()) bad("missing group name");
        if (std::all_of(name.begin(), name.end(), is_digit)) {
          add_group(name.size() > 9 ? groups + 1 : std::stoull(name), name);
          continue;
        }
        const int g = index(name);
        if (g < 0) bad("unknown group name '" + name + "'");
        add_group(static_cast<size_t>(g), name);
        continue;
      }
      if (c == '0') {  // \0, \0o and \0oo are characters
        std::string digits = "0";
        while (digits.size() < 3 && i < repl.size() && is_octal(repl[i])) digits += repl[i++];
        text::append_utf8(parts.back().text, static_cast<char32_t>(std::stoul(digits, nullptr, 8)));
        continue;
      }
      if (is_digit(c)) {  // one or two digits are a group, three octal digits a character
        std::string digits(1, c);
        if (i < repl.size() && is_digit(repl[i])) {
          digits += repl[i++];
          if (is_octal(c) && is_octal(digits[1]) && i < repl.size() && is_octal(repl[i])) {
            digits += repl[i++];
            const unsigned long value = std::stoul(digits, nullptr, 8);
            if (value > 0377) bad("octal escape value \\" + digits + " outside of range 0-0o377");
            text::append_utf8(parts.back().text, static_cast<char32_t>(value));
            continue;
          }
        }
        add_group(std::stoul(digits), digits);
        continue;
      }
      if (c == 'b') {
        parts.back().text += '\b';
      } else if (auto cp = control_escape(c)) {
        parts.back().text += static_cast<char>(*cp);
      } else if (is_ascii_letter(c)) {
        bad("bad escape \\" + std::string(1, c));
      } else {
        parts.back().text += '\\';
        parts.back().text += c;
      }
    }
    return parts;
  }
};

std::string_view Regex::Match::str(size_t group) const {
  if (!matched(group)) return {};
  return subject_.substr(spans_[group].first, spans_[group].second - spans_[group].first);
}

std::string_view Regex::Match::str(std::string_view name) const {
  const int g = re_ == nullptr ? -1 : re_->index(name);
  if (g < 0) throw std::out_of_range("no such group: " + std::string(name));
  return str(static_cast<size_t>(g));
}

bool Regex::Match::matched(size_t group) const {
  if (group >= spans_.size()) throw std::out_of_range("no such group: " + std::to_string(group));
  return spans_[group].first != std::string::npos;
}

size_t Regex::Match::start(size_t group) const {
  return matched(group) ? spans_[group].first : std::string::npos;
}

size_t Regex::Match::end(size_t group) const {
  return matched(group) ? spans_[group].second : std::string::npos;
}

size_t Regex::Match::groups() const { return spans_.empty() ? 0 : spans_.size() - 1; }

Regex::Regex(std::string_view pattern, uint32_t flags) : impl_(std::make_unique<Impl>()) {
  impl_->pattern = std::string(pattern);
  const Translation t = translate(pattern, (flags & kVerbose) != 0);
  // ALT_CIRCUMFLEX: in multi-line mode ^ also matches after a final line feed, as in Python.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_CIRCUMFLEX |
                     t.options;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;

  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (context == nullptr) throw std::bad_alloc();
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);  // only "\n" ends a line for ., ^ and $
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(t.pattern.data()), t.pattern.size(),
                              options, &error, &offset, context);
  pcre2_compile_context_free(context);
  if (impl_->code == nullptr) {
    throw std::invalid_argument("bad regular expression '" + impl_->pattern +
                                "': " + compile_error(error));
  }
  // Without JIT the interpreter runs the same pattern, only slower.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
  uint32_t count = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &count);
  impl_->groups = count;
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Regex::Match> Regex::run(std::string_view s, size_t pos, uint32_t options) const {
  pos = std::min(pos, s.size());
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
  if (!data) throw std::bad_alloc();
  const auto subject = reinterpret_cast<PCRE2_SPTR>(s.data() == nullptr ? "" : s.data());
  pcre2_match_context* context = scratch().context_for(s.size() - pos);
  int rc = pcre2_match(impl_->code, subject, s.size(), pos, options, data.get(), context);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    // The interpreter keeps its backtracking frames on the heap and can go deeper.
    rc = pcre2_match(impl_->code, subject, s.size(), pos, options | PCRE2_NO_JIT, data.get(),
                     context);
  }
  if (rc == PCRE2_ERROR_NOMATCH || is_budget_exceeded(rc)) return std::nullopt;
  if (rc < 0) throw std::runtime_error("regular expression match failed: " + compile_error(rc));

  Match m;
  m.subject_ = s;
  m.re_ = impl_.get();
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  m.spans_.reserve(impl_->groups + 1);
  for (size_t g = 0; g <= impl_->groups; ++g) {
    const bool set = g < static_cast<size_t>(rc) && ovector[2 * g] != PCRE2_UNSET;
    m.spans_.emplace_back(set ? ovector[2 * g] : std::string::npos,
                          set ? ovector[2 * g + 1] : std::string::npos);
  }
  return m;
}

std::optional<Regex::Match> Regex::search(std::string_view s, size_t pos) const {
  return run(s, pos, 0);
}

std::optional<Regex::Match> Regex::match(std::string_view s, size_t pos) const {
  return run(s, pos, PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::fullmatch(std::string_view s) const {
  return run(s, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

void Regex::scan(std::string_view s, size_t limit,
                 const std::function<void(Match&)>& on_match) const {
  // Each search starts where the last match ended; after an empty match the next one may not be
  // empty at that same place, though a non-empty one may start there (Python 3.7 and later).
  size_t pos = 0;
  bool after_empty = false;
  for (size_t n = 0; limit == 0 || n < limit; ++n) {
    std::optional<Match> m = run(s, pos, after_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
    if (!m) return;
    after_empty = m->start() == m->end();
    pos = m->end();
    on_match(*m);
  }
}

std::vector<Regex::Match> Regex::finditer(std::string_view s) const {
  std::vector<Match> found;
  scan(s, 0, [&](Match& m) { found.push_back(std::move(m)); });
  return found;
}

std::vector<std::string> Regex::findall(std::string_view s) const {
  std::vector<std::string> out;
  const size_t group = impl_->groups == 0 ? 0 : 1;
  scan(s, 0, [&](Match& m) { out.emplace_back(m.str(group)); });
  return out;
}

std::string Regex::sub(std::string_view s, std::string_view repl, size_t count) const {
  const std::vector<TemplatePart> parts = impl_->parse_template(repl);
  return sub(
      s,
      [&](const Match& m) {
        std::string out;
        for (const TemplatePart& part : parts) {
          out += part.text;
          if (part.group) out += m.str(*part.group);
        }
        return out;
      },
      count);
}

std::string Regex::sub(std::string_view s, const std::function<std::string(const Match&)>& repl,
                       size_t count) const {
  std::string out;
  size_t last = 0;
  scan(s, count, [&](Match& m) {
    out += s.substr(last, m.start() - last);
    out += repl(m);
    last = m.end();
  });
  out += s.substr(last);
  return out;
}

std::vector<std::string> Regex::split(std::string_view s, size_t maxsplit) const {
  std::vector<std::string> pieces;
  size_t last = 0;
  scan(s, maxsplit, [&](Match& m) {
    pieces.emplace_back(s.substr(last, m.start() - last));
    for (size_t g = 1; g <= impl_->groups; ++g) pieces.emplace_back(m.str(g));
    last = m.end();
  });
  pieces.emplace_back(s.substr(last));
  return pieces;
}

size_t Regex::group_count() const { return impl_->groups; }

int Regex::group_index(std::string_view name) const { return impl_->index(name); }

const std::string& Regex::pattern() const { return impl_->pattern; }

std::string regex_escape(std::string_view literal) {
  // The characters Python 3.7 and later escape: the special ones and white space.
  static constexpr std::string_view kSpecial = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(literal.size());
  for (char c : literal) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace talvoreen
