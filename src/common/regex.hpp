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

  // One match; offsets are byte offsets into the subject, which must outlive the match.
  class Match {
   public:
    std::string_view str(size_t group = 0) const;  // empty when the group did not take part
    std::string_view str(std::string_view name) const;
    bool matched(size_t group) const;
    size_t start(size_t group = 0) const;  // byte offset; npos when the group did not take part
    size_t end(size_t group = 0) const;
    size_t groups() const;  // number of capture groups, group 0 not counted

   private:
    friend class Regex;
    std::string_view subject_;
    std::vector<std::pair<size_t, size_t>> spans_;
    const Regex* re_ = nullptr;
  };

  // Throws std::invalid_argument with PCRE2's message when the pattern does not compile.
  explicit Regex(std::string_view pattern, uint32_t flags = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match at or after byte offset `pos`.
  std::optional<Match> search(std::string_view s, size_t pos = 0) const;
  // Match anchored at `pos`.
  std::optional<Match> match(std::string_view s, size_t pos = 0) const;
  // Match spanning the whole text.
  std::optional<Match> fullmatch(std::string_view s) const;
  // Successive non-overlapping matches, left to right.
  std::vector<Match> finditer(std::string_view s) const;
  // The whole match when the pattern has no group, group 1 when it has groups (the first group
  // only; use finditer for more).
  std::vector<std::string> findall(std::string_view s) const;
  // Replaces matches (all when count is 0). The template understands \1..\99, \g<n>, \g<name>,
  // \n, \t, \\ and takes every other character literally; a group that did not match gives "".
  std::string sub(std::string_view s, std::string_view repl, size_t count = 0) const;
  std::string sub(std::string_view s, const std::function<std::string(const Match&)>& repl,
                  size_t count = 0) const;
  // Splits at matches; captured groups are included between the pieces (absent ones as "").
  std::vector<std::string> split(std::string_view s, size_t maxsplit = 0) const;

  size_t group_count() const;
  // Group number of a named group, or -1.
  int group_index(std::string_view name) const;
  const std::string& pattern() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<Match> run(std::string_view s, size_t pos, uint32_t options) const;
};

// Escapes every character that has a meaning in a pattern.
std::string regex_escape(std::string_view literal);

}  // namespace talvoreen
