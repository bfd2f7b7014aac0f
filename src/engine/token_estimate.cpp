#include "engine/token_estimate.hpp"

#include <algorithm>

namespace talvoreen::daemon {

namespace {

// Half-tokens of the character that starts with `lead`, and its length in bytes.
std::pair<size_t, size_t> char_cost(unsigned char lead) {
  if (lead < 0x80) return {1, 1};
  if (lead >= 0xF0) return {4, 4};
  if (lead >= 0xE0) return {2, 3};
  if (lead >= 0xC0) return {2, 2};
  return {2, 1};  // a stray continuation byte: counted as a character of its own
}

}  // namespace

std::pair<std::string_view, size_t> head_tokens(std::string_view text, size_t tokens) {
  const size_t budget = 2 * tokens;
  size_t used = 0;
  size_t at = 0;
  while (at < text.size()) {
    const auto [cost, bytes] = char_cost(static_cast<unsigned char>(text[at]));
    if (used + cost > budget) break;
    used += cost;
    at = std::min(text.size(), at + bytes);
  }
  return {text.substr(0, at), used};
}

size_t estimated_tokens(std::string_view text) {
  return (head_tokens(text, text.size()).second + 1) / 2;
}

}  // namespace talvoreen::daemon
