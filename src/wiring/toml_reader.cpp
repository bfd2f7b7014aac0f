// The TOML reader of the wiring: a recursive descent over the bytes that keeps, for every table,
// how it came to be, since that decides what may still be added to it.
#include "wiring/toml_reader.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/text.hpp"

namespace talvoreen::wiring {

struct TomlNode {
  // How a node came to be. An implicit table stands on the path of a header only and may be
  // declared once later; a dotted one was made by dotted keys and takes only more dotted keys and
  // sub-table headers; an inline one takes nothing after its closing brace.
  enum class How { implicit, header, dotted, inline_table, array_of_tables, value };
  explicit TomlNode(How h) : how(h) {}
  How how;
  std::map<std::string, std::unique_ptr<TomlNode>, std::less<>> keys;
  std::vector<std::unique_ptr<TomlNode>> tables;  // of an array of tables, in order
};

namespace toml_detail {

using How = TomlNode::How;

constexpr size_t kMaxDepth = 128;  // arrays and inline tables inside each other

struct Failure {
  size_t line;
  std::string message;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_bare_key_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// A key path as a message shows it: bare parts as they are, others quoted.
std::string shown(const std::vector<std::string>& path, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < path.size(); ++i) {
    if (i > 0) out += '.';
    const std::string& p = path[i];
    const bool bare = !p.empty() && std::all_of(p.begin(), p.end(), is_bare_key_char);
    out += bare ? p : "\"" + p + "\"";
  }
  return out;
}

// Digits of one kind with single underscores between them.
template <typename IsDigit>
bool digits(std::string_view s, IsDigit is) {
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (s[i + 1] == '_') return false;
    } else if (!is(s[i])) {
      return false;
    }
  }
  return true;
}

std::string_view unsigned_part(std::string_view s) {
  return !s.empty() && (s[0] == '+' || s[0] == '-') ? s.substr(1) : s;
}

bool decimal_integer(std::string_view s) {
  const std::string_view body = unsigned_part(s);
  if (body == "0") return true;
  return !body.empty() && body[0] != '0' && digits(body, is_digit);
}

bool integer(std::string_view s) {
  if (s.size() > 2 && s[0] == '0') {
    const std::string_view rest = s.substr(2);
    if (s[1] == 'x') return digits(rest, is_hex);
    if (s[1] == 'o') return digits(rest, [](char c) { return c >= '0' && c <= '7'; });
    if (s[1] == 'b') return digits(rest, [](char c) { return c == '0' || c == '1'; });
  }
  return decimal_integer(s);
}

bool floating(std::string_view s) {
  const std::string_view body = unsigned_part(s);
  if (body == "inf" || body == "nan") return true;
  const size_t e = body.find_first_of("eE");
  const std::string_view mantissa = body.substr(0, e);
  const size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos && e == std::string_view::npos) return false;
  if (!decimal_integer(mantissa.substr(0, dot))) return false;
  if (dot != std::string_view::npos && !digits(mantissa.substr(dot + 1), is_digit)) return false;
  if (e == std::string_view::npos) return true;
  return digits(unsigned_part(body.substr(e + 1)), is_digit);
}

// `n` digits at `at`, as a number.
std::optional<int> number(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// `n` digits at `at`, as a number within [lo, hi].
bool field(std::string_view s, size_t at, size_t n, int lo, int hi) {
  const std::optional<int> v = number(s, at, n);
  return v && *v >= lo && *v <= hi;
}

// yyyy-mm-dd by its characters alone, whatever the numbers: where a date token may go on after a
// space with its time.
bool date_shape(std::string_view s) {
  return s.size() >= 10 && number(s, 0, 4) && s[4] == '-' && number(s, 5, 2) && s[7] == '-' &&
         number(s, 8, 2);
}

// yyyy-mm-dd naming a day that exists in the Gregorian calendar: no February 30th, no April 31st,
// February 29th in leap years only.
bool calendar_date(std::string_view s) {
  if (!date_shape(s) || !field(s, 5, 2, 1, 12)) return false;
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = *number(s, 0, 4);
  const int month = *number(s, 5, 2);
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  const int days = kDaysIn[month - 1] + (month == 2 && leap ? 1 : 0);
  return field(s, 8, 2, 1, days);
}

// hh:mm, then :ss and a fraction when present; where the time ends.
std::optional<size_t> time_of_day(std::string_view s, size_t at) {
  if (!field(s, at, 2, 0, 23) || at + 2 >= s.size() || s[at + 2] != ':' ||
      !field(s, at + 3, 2, 0, 59)) {
    return std::nullopt;
  }
  size_t i = at + 5;
  if (i < s.size() && s[i] == ':') {
    if (!field(s, i + 1, 2, 0, 60)) return std::nullopt;
    i += 3;
    if (i < s.size() && s[i] == '.') {
      const size_t start = ++i;
      while (i < s.size() && is_digit(s[i])) ++i;
      if (i == start) return std::nullopt;
    }
  }
  return i;
}

bool date_time(std::string_view s) {
  const bool has_date = calendar_date(s);
  if (has_date && s.size() == 10) return true;
  size_t at = 0;
  if (has_date) {
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
    at = 11;
  }
  const std::optional<size_t> end = time_of_day(s, at);
  if (!end) return false;
  const std::string_view offset = s.substr(*end);
  if (offset.empty()) return true;
  if (!has_date) return false;
  if (offset == "Z" || offset == "z") return true;
  return offset.size() == 6 && (offset[0] == '+' || offset[0] == '-') &&
         field(offset, 1, 2, 0, 23) && offset[3] == ':' && field(offset, 4, 2, 0, 59);
}

bool scalar(std::string_view s) {
  return s == "true" || s == "false" || integer(s) || floating(s) || date_time(s);
}

class Parser {
 public:
  // Without `checks`, only the text's form is read: keys, tables and values are not checked, so
  // the reading gets as far as the form allows.
  Parser(std::string_view s, bool checks) : s_(s), checks_(checks) {}

  std::shared_ptr<TomlNode> document() {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    while (!eof()) {
      top_lines_.push_back(i_);
      skip_ws();
      if (peek() == '[') {
        header();
      } else if (peek() != '#' && peek() != '\n' && peek() != '\r' && !eof()) {
        keyval(*current_, current_path_, 0);
      }
      end_of_line();
    }
    return root_;
  }

  // The strings read so far, from the opening quote to past the closing ones, in order.
  const std::vector<std::pair<size_t, size_t>>& strings() const { return strings_; }
  // The starts of the lines read so far that begin between top-level statements, in order.
  const std::vector<size_t>& top_lines() const { return top_lines_; }
  // Where the reading stands.
  size_t where() const { return i_; }
  // Where the multi-line string being read opened, when the reading is inside one.
  std::optional<size_t> open_multiline() const { return open_multiline_; }

 private:
  [[noreturn]] void fail(const std::string& message) const { throw Failure{line_, message}; }

  bool eof() const { return i_ >= s_.size(); }
  char peek(size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool at(std::string_view what) const { return s_.substr(i_).starts_with(what); }
  void expect(char c, std::string_view what) {
    if (peek() != c || eof()) fail(fmt::format("expected {}", what));
    ++i_;
  }

  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') ++i_;
  }
  bool newline() {
    if (peek() == '\n') {
      ++i_;
    } else if (peek() == '\r' && peek(1) == '\n') {
      i_ += 2;
    } else {
      return false;
    }
    ++line_;
    return true;
  }
  void comment() {
    if (peek() != '#') return;
    for (++i_; !eof() && peek() != '\n'; ++i_) {
      if (peek() == '\r' && peek(1) == '\n') break;
      if (is_control(static_cast<unsigned char>(peek()))) fail("a control character in a comment");
    }
  }
  // White space, comments and line ends, as arrays and inline tables allow between their items.
  void skip_blank() {
    for (;;) {
      skip_ws();
      comment();
      if (!newline()) return;
    }
  }
  void end_of_line() {
    skip_ws();
    comment();
    if (!eof() && !newline()) fail("expected the end of the line");
  }

  // ---- keys and tables ----

  std::vector<std::string> key() {
    std::vector<std::string> parts{simple_key()};
    for (;;) {
      const size_t mark = i_;
      skip_ws();
      if (peek() != '.') {
        i_ = mark;
        return parts;
      }
      ++i_;
      skip_ws();
      parts.push_back(simple_key());
    }
  }

  std::string simple_key() {
    if (peek() == '"') return basic_string();
    if (peek() == '\'') return literal_string();
    const size_t start = i_;
    while (!eof() && is_bare_key_char(peek())) ++i_;
    if (i_ == start) fail("expected a key");
    return std::string(s_.substr(start, i_ - start));
  }

  // One step of a dotted key inside `table`.
  TomlNode& dotted_step(TomlNode& table, const std::vector<std::string>& path, size_t n) {
    auto [it, added] = table.keys.try_emplace(path[n - 1], nullptr);
    if (added) {
      it->second = std::make_unique<TomlNode>(How::dotted);
      return *it->second;
    }
    TomlNode& node = *it->second;
    switch (node.how) {
      case How::dotted:
        return node;
      case How::implicit:
        node.how = How::dotted;
        return node;
      case How::header:
        fail(fmt::format("dotted keys cannot add to the table {}, defined by its header",
                         shown(path, n)));
      default:
        fail(cannot_add(node, path, n));
    }
  }

  // One step of a table header's path from the root.
  TomlNode& header_step(TomlNode& table, const std::vector<std::string>& path, size_t n) {
    auto [it, added] = table.keys.try_emplace(path[n - 1], nullptr);
    if (added) {
      it->second = std::make_unique<TomlNode>(How::implicit);
      return *it->second;
    }
    TomlNode& node = *it->second;
    if (node.how == How::array_of_tables) return *node.tables.back();
    if (node.how == How::inline_table || node.how == How::value) fail(cannot_add(node, path, n));
    return node;
  }

  static std::string cannot_add(const TomlNode& node, const std::vector<std::string>& path,
                                size_t n) {
    const char* what = node.how == How::inline_table      ? "an inline table"
                       : node.how == How::array_of_tables ? "an array of tables"
                                                          : "a value";
    return fmt::format("{} is {}, which nothing can be added to", shown(path, n), what);
  }

  // A key and its value in `table`, whose path from the root is `prefix`.
  void keyval(TomlNode& table, const std::vector<std::string>& prefix, size_t depth) {
    std::vector<std::string> path = prefix;
    for (std::string& part : key()) path.push_back(std::move(part));
    skip_ws();
    expect('=', "'=' after the key");
    skip_ws();
    if (!checks_) {
      value(path, depth);
      return;
    }
    TomlNode* t = &table;
    for (size_t n = prefix.size() + 1; n < path.size(); ++n) t = &dotted_step(*t, path, n);
    if (t->keys.contains(path.back())) {
      fail(fmt::format("{} is defined twice", shown(path, path.size())));
    }
    std::unique_ptr<TomlNode> v = value(path, depth);
    t->keys.emplace(path.back(), std::move(v));
  }

  void header() {
    const bool array = peek(1) == '[';
    i_ += array ? 2 : 1;
    skip_ws();
    const std::vector<std::string> path = key();
    skip_ws();
    expect(']', "']' after the table name");
    if (array) expect(']', "']]' after the name of an array of tables");
    if (!checks_) return;
    TomlNode* t = root_.get();
    for (size_t n = 1; n < path.size(); ++n) t = &header_step(*t, path, n);
    const std::string name = shown(path, path.size());
    auto [it, added] = t->keys.try_emplace(path.back(), nullptr);
    if (array) {
      if (added) it->second = std::make_unique<TomlNode>(How::array_of_tables);
      TomlNode& node = *it->second;
      if (node.how != How::array_of_tables) {
        fail(fmt::format("{} is already defined, not as an array of tables", name));
      }
      node.tables.push_back(std::make_unique<TomlNode>(How::header));
      current_ = node.tables.back().get();
      current_path_ = path;
      return;
    }
    if (added) it->second = std::make_unique<TomlNode>(How::header);
    TomlNode& node = *it->second;
    if (!added) {
      switch (node.how) {
        case How::implicit:
          node.how = How::header;
          break;
        case How::header:
          fail(fmt::format("the table {} is defined twice", name));
        case How::dotted:
          fail(fmt::format("the table {} is already defined by dotted keys", name));
        default:
          fail(fmt::format("{} is already defined, not as a table", name));
      }
    }
    current_ = &node;
    current_path_ = path;
  }

  // ---- values ----

  // The value of the key at `path`.
  std::unique_ptr<TomlNode> value(const std::vector<std::string>& path, size_t depth) {
    if (depth > kMaxDepth) fail("arrays or inline tables nested too deeply");
    switch (peek()) {
      case '"':
        if (at("\"\"\"")) {
          multiline_basic_string();
        } else {
          basic_string();
        }
        break;
      case '\'':
        if (at("'''")) {
          multiline_literal_string();
        } else {
          literal_string();
        }
        break;
      case '[':
        array(path, depth);
        break;
      case '{':
        return inline_table(path, depth);
      default:
        bare_value();
    }
    return std::make_unique<TomlNode>(How::value);
  }

  void bare_value() {
    const size_t start = i_;
    const auto token_char = [](char c) {
      return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
             c == '+' || c == '-' || c == '.' || c == ':';
    };
    while (!eof() && token_char(peek())) ++i_;
    // A date and a time may stand apart with one space between them.
    if (i_ - start == 10 && peek() == ' ' && is_digit(peek(1)) &&
        date_shape(s_.substr(start, 10))) {
      ++i_;
      while (!eof() && token_char(peek())) ++i_;
    }
    const std::string_view token = s_.substr(start, i_ - start);
    if (token.empty()) fail("expected a value");
    if (checks_ && !scalar(token)) fail(fmt::format("{} is not a value", token));
  }

  void array(const std::vector<std::string>& path, size_t depth) {
    ++i_;
    for (;;) {
      skip_blank();
      if (peek() == ']') break;
      value(path, depth + 1);
      skip_blank();
      if (peek() == ']') break;
      expect(',', "',' or ']' in an array");
    }
    ++i_;
  }

  std::unique_ptr<TomlNode> inline_table(const std::vector<std::string>& path, size_t depth) {
    ++i_;
    auto table = std::make_unique<TomlNode>(How::dotted);
    for (;;) {
      skip_blank();
      if (peek() == '}') break;
      keyval(*table, path, depth + 1);
      skip_blank();
      if (peek() == '}') break;
      expect(',', "',' or '}' in an inline table");
    }
    ++i_;
    freeze(*table);
    return table;
  }

  static void freeze(TomlNode& node) {
    if (node.how == How::value) return;
    node.how = How::inline_table;
    for (auto& [name, child] : node.keys) freeze(*child);
  }

  // ---- strings ----

  // One escape after a backslash, appended to `out`.
  void escape(std::string& out) {
    ++i_;
    const size_t at = i_;
    const char c = peek();
    if (eof()) fail("an escape at the end of the text");
    ++i_;
    static constexpr std::string_view kFrom = "btnfr\"\\e";
    static constexpr std::string_view kTo = "\b\t\n\f\r\"\\\x1B";
    if (const size_t k = kFrom.find(c); k != std::string_view::npos) {
      out += kTo[k];
      return;
    }
    const size_t n = c == 'u' ? 4 : c == 'U' ? 8 : c == 'x' ? 2 : 0;
    if (n == 0) fail(fmt::format("the escape \\{} is not TOML", character_at(at)));
    if (i_ + n > s_.size() || !std::all_of(s_.begin() + i_, s_.begin() + i_ + n, is_hex)) {
      fail("an escape needs its hexadecimal digits");
    }
    const unsigned long cp = std::stoul(std::string(s_.substr(i_, n)), nullptr, 16);
    i_ += n;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      fail("an escape that names no Unicode scalar value");
    }
    text::append_utf8(out, static_cast<char32_t>(cp));
  }

  // The character that starts at byte `at`, whole, so a message never quotes half of one (the
  // byte alone where the text is not UTF-8).
  std::string_view character_at(size_t at) const {
    size_t end = at;
    if (!text::next_code_point(s_, end)) end = at + 1;
    return s_.substr(at, end - at);
  }

  void string_char(std::string& out, bool multiline) {
    const auto c = static_cast<unsigned char>(peek());
    if (multiline && newline()) {
      out += '\n';
      return;
    }
    if (c == '\n' || c == '\r') fail("a line end inside a one-line string");
    if (is_control(c)) fail("a control character in a string");
    out += static_cast<char>(c);
    ++i_;
  }

  std::string basic_string() {
    const size_t start = i_;
    std::string out;
    for (++i_; peek() != '"'; ) {
      if (eof()) fail("a string without its closing quote");
      if (peek() == '\\') {
        escape(out);
      } else {
        string_char(out, false);
      }
    }
    ++i_;
    strings_.emplace_back(start, i_);
    return out;
  }

  std::string literal_string() {
    const size_t start = i_;
    std::string out;
    for (++i_; peek() != '\''; ) {
      if (eof()) fail("a string without its closing quote");
      string_char(out, false);
    }
    ++i_;
    strings_.emplace_back(start, i_);
    return out;
  }

  // At a run of three or more quotes: whether it closes the string (up to two more quotes are
  // text), moving past it.
  bool closing_quotes(char q) {
    size_t n = 0;
    while (peek(n) == q) ++n;
    if (n < 3) return false;
    if (n > 5) fail("too many quotes at the end of a multi-line string");
    i_ += n;
    return true;
  }

  void multiline_basic_string() {
    std::string out;
    open_multiline_ = i_;
    i_ += 3;
    newline();  // a line end right after the opening quotes is not text
    for (;;) {
      if (eof()) fail("a multi-line string without its closing quotes");
      if (closing_quotes('"')) break;
      if (peek() != '\\') {
        string_char(out, true);
        continue;
      }
      // A backslash that ends a line takes the white space and line ends after it away.
      size_t k = 1;
      while (peek(k) == ' ' || peek(k) == '\t') ++k;
      if (peek(k) == '\n' || (peek(k) == '\r' && peek(k + 1) == '\n')) {
        i_ += k;
        skip_blank_lines();
      } else {
        escape(out);
      }
    }
    close_multiline();
  }

  void skip_blank_lines() {
    for (;;) {
      skip_ws();
      if (!newline()) return;
    }
  }

  void multiline_literal_string() {
    std::string out;
    open_multiline_ = i_;
    i_ += 3;
    newline();
    for (;;) {
      if (eof()) fail("a multi-line string without its closing quotes");
      if (closing_quotes('\'')) break;
      string_char(out, true);
    }
    close_multiline();
  }

  void close_multiline() {
    strings_.emplace_back(*open_multiline_, i_);
    open_multiline_.reset();
  }

  std::string_view s_;
  const bool checks_;
  size_t i_ = 0;
  size_t line_ = 1;
  std::shared_ptr<TomlNode> root_ = std::make_shared<TomlNode>(How::header);
  TomlNode* current_ = root_.get();
  std::vector<std::string> current_path_;
  std::vector<std::pair<size_t, size_t>> strings_;
  std::vector<size_t> top_lines_;
  std::optional<size_t> open_multiline_;
};

}  // namespace toml_detail

TomlKind TomlDoc::kind(std::initializer_list<std::string_view> path) const {
  using How = TomlNode::How;
  const TomlNode* node = root.get();
  if (node == nullptr) return TomlKind::absent;
  for (const std::string_view name : path) {
    if (node->how == How::array_of_tables || node->how == How::value) return TomlKind::absent;
    const auto it = node->keys.find(name);
    if (it == node->keys.end()) return TomlKind::absent;
    node = it->second.get();
  }
  switch (node->how) {
    case How::inline_table:
      return TomlKind::inline_table;
    case How::array_of_tables:
      return TomlKind::array_of_tables;
    case How::value:
      return TomlKind::value;
    default:
      return TomlKind::table;
  }
}

TomlDoc read_toml(std::string_view text) {
  TomlDoc doc;
  if (!text::is_valid_utf8(text)) {
    doc.error = "the text is not UTF-8";
    doc.line = 1;
    return doc;
  }
  try {
    doc.root = toml_detail::Parser(text, /*checks=*/true).document();
  } catch (const toml_detail::Failure& f) {
    doc.error = f.message;
    doc.line = f.line;
  }
  return doc;
}

TomlPlaces toml_places(std::string_view text) {
  toml_detail::Parser parser(text, /*checks=*/false);
  size_t read_to = text.size();
  try {
    parser.document();
  } catch (const toml_detail::Failure&) {
    // The places up to where the form breaks are known; past it, nothing is.
    read_to = parser.where();
  }
  TomlPlaces out{parser.strings(), parser.top_lines(), read_to};
  // Stopped inside a multi-line string: what follows is taken as its text, never as lines.
  if (const std::optional<size_t> open = parser.open_multiline()) {
    out.strings.emplace_back(*open, text.size());
  }
  return out;
}

bool TomlPlaces::in_string(size_t at) const {
  const auto after = std::upper_bound(
      strings.begin(), strings.end(), at,
      [](size_t pos, const std::pair<size_t, size_t>& span) { return pos < span.first; });
  return after != strings.begin() && at < std::prev(after)->second;
}

bool TomlPlaces::top_level_line(size_t at) const {
  if (at > read_to) return !in_string(at);
  return std::binary_search(top_lines.begin(), top_lines.end(), at);
}

}  // namespace talvoreen::wiring
