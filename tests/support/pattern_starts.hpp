#pragma once
// Test support: a pattern rewritten so that it tries fewer starts, checked against the plain
// pattern it replaces over many small texts made of the characters that matter to both.
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/regex.hpp"

namespace talvoreen::testing {

// Where each successive match lies, then the first match of a search: group 1 when `group_one`
// and it took part, else the match.
inline std::vector<std::pair<size_t, size_t>> match_spans(const Regex& re, std::string_view s,
                                                           bool group_one = false) {
  const auto span = [&](const Regex::Match& m) {
    const size_t g = group_one && m.groups() >= 1 && m.matched(1) ? 1 : 0;
    return std::pair(m.start(g), m.end(g));
  };
  std::vector<std::pair<size_t, size_t>> out;
  for (const Regex::Match& m : re.finditer(s)) out.push_back(span(m));
  // Then the first match from the start alone, as a search for one finds it.
  if (const auto first = re.search(s)) out.push_back(span(*first));
  return out;
}

// The first of `count` random texts (up to `max_pieces` of `pieces` each) on which the two
// patterns find different matches, or the first match from the start at a different place;
// nullopt when they agree on all.
inline std::optional<std::string> first_difference(const Regex& rewritten, const Regex& plain,
                                                   const std::vector<std::string>& pieces,
                                                   int count, int max_pieces,
                                                   bool group_one = false) {
  std::mt19937 rng(17);
  for (int i = 0; i < count; ++i) {
    std::string s;
    for (int n = static_cast<int>(rng() % (max_pieces + 1)); n > 0; --n) s += pieces[rng() % pieces.size()];
    if (match_spans(rewritten, s, group_one) != match_spans(plain, s)) return s;
  }
  return std::nullopt;
}

}  // namespace talvoreen::testing
