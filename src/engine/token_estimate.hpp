#pragma once
// Tokens of a text as the model servers count them, estimated by script without a tokenizer: two
// ASCII characters to a token (code-heavy text fits in that), every other character a token of
// its own, and one above the basic plane (emoji, rarer ideographs) two, as tokenizers split them.
#include <cstddef>
#include <string_view>
#include <utility>

namespace talvoreen::daemon {

// The longest prefix of `text`, cut between characters, whose estimated tokens fit `tokens`, and
// the half-tokens it takes.
std::pair<std::string_view, size_t> head_tokens(std::string_view text, size_t tokens);

// Estimated tokens of a whole text, as the cuts count them.
size_t estimated_tokens(std::string_view text);

}  // namespace talvoreen::daemon
