#pragma once
// Regular expressions over UTF-8 text: one PCRE2 pattern compiled once (UTF, UCP, JIT, a match
// limit), used with the semantics the system's patterns are written for: \w, \d, \s and \b are
// Unicode-aware (\s is exactly text::is_space), \Z is the very end, (?P<name>...) groups, leftmost
// first alternation with backtracking, and empty matches handled as Python's `re` does.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvoreen {

class Regex {
 public:
  enum Flag : uint32_t {
    kNone = 0,
    kIgnoreCase = 1u << 0,
    kMultiline = 1u << 1,  // ^ and $ at line breaks
    kDotAll = 1u << 2,     // . matches a line feed
    kVerbose = 1u << 3,    // white space and # comments in the pattern are ignored
  };

 private:
  struct Impl;

 public:
  // One match; offsets are byte offsets into the subject. The subject and the Regex must outlive
  // the match.
  class Match {
   public:
    // Empty when the group did not take part; std::out_of_range for a group the pattern lacks.
    std::string_view str(size_t group = 0) const;
    std::string_view str(std::string_view name) const;
    bool matched(size_t group) const;
    size_t start(size_t group = 0) const;  // byte offset; npos when the group did not take part
    size_t end(size_t group = 0) const;
    size_t groups() const;  // number of capture groups, group 0 not counted

   private:
    friend class Regex;
    std::string_view subject_;
    std::vector<std::pair<size_t, size_t>> spans_;
    const Impl* re_ = nullptr;
  };

  // Throws std::invalid_argument naming the fault when the pattern does not compile, also for
  // what Python rejects (unknown escapes, bad group references) and for \N{...} escapes and the
  // ASCII-only and locale flags, which are not supported.
  explicit Regex(std::string_view pattern, uint32_t flags = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // A match that exceeds the step or memory budget (catastrophic backtracking) counts as no match.
  // A `pos` past the end counts as the end. Bytes that are not UTF-8 never match anything.

  // First match at or after byte offset `pos`; look-behind and \b still see the text before `pos`,
  // but ^ and \A match only at offset 0 (^ also after a line feed in multi-line mode).
  std::optional<Match> search(std::string_view s, size_t pos = 0) const;
  // Match anchored at `pos`.
  std::optional<Match> match(std::string_view s, size_t pos = 0) const;
  // Match spanning the whole text (backtracking into alternatives until one spans it).
  std::optional<Match> fullmatch(std::string_view s) const;
  // Successive non-overlapping matches, left to right.
  std::vector<Match> finditer(std::string_view s) const;
  // The whole match when the pattern has no group, group 1 when it has groups (the first group
  // only; use finditer for more).
  std::vector<std::string> findall(std::string_view s) const;
  // Replaces matches (all when count is 0). The template understands \1..\99, \g<n>, \g<name>,
  // octal \0 and \ooo, \a \b \f \n \r \t \v \\; a backslash before any other ASCII letter
  // throws std::invalid_argument, before anything else both characters stay. A group that did
  // not match gives "".
  std::string sub(std::string_view s, std::string_view repl, size_t count = 0) const;
  std::string sub(std::string_view s, const std::function<std::string(const Match&)>& repl,
                  size_t count = 0) const;
  // Splits at matches (at most maxsplit times when it is not 0); captured groups are included
  // between the pieces (absent ones as "").
  std::vector<std::string> split(std::string_view s, size_t maxsplit = 0) const;

  size_t group_count() const;
  // Group number of a named group, or -1.
  int group_index(std::string_view name) const;
  const std::string& pattern() const;

 private:
  std::unique_ptr<Impl> impl_;
  std::optional<Match> run(std::string_view s, size_t pos, uint32_t options) const;
  // Hands successive matches, as Python scans for them, to `on_match` (which may keep them by
  // moving): at most `limit` (0: all).
  void scan(std::string_view s, size_t limit, const std::function<void(Match&)>& on_match) const;
};

// Escapes every character that has a meaning in a pattern, and white space (for verbose ones).
std::string regex_escape(std::string_view literal);

}  // namespace talvoreen
