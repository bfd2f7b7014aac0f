#include "engine/lexical_index.hpp"

#include <string.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "common/json.hpp"
#include "common/text.hpp"

namespace talvoreen::daemon {

namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '/';
}

std::string_view text_of(const Json& entry) {
  const Json& v = json::get(entry, "text");
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

// The distinct words of one lower-cased text, as ids of `vocabulary` (new words added).
void words_of(std::string_view text, std::unordered_map<std::string, uint32_t>& vocabulary,
              std::vector<uint32_t>& out) {
  out.clear();
  size_t i = 0;
  while (i < text.size()) {
    if (!word_char(text[i])) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < text.size() && word_char(text[j])) ++j;
    const auto [it, fresh] =
        vocabulary.try_emplace(std::string(text.substr(i, j - i)), static_cast<uint32_t>(vocabulary.size()));
    out.push_back(it->second);
    i = j;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace

std::shared_ptr<LexicalIndex> build_lexical_index(const fact_vault::EntryList& entries) {
  auto rec = std::make_shared<LexicalIndex>();
  rec->entries = Identity<Json>(entries);
  std::unordered_map<std::string, uint32_t> vocabulary;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (word, entry), entries ascending
  std::vector<uint32_t> words;
  for (size_t i = 0; i < entries.size(); ++i) {
    words_of(text::lower(text_of(*entries[i])), vocabulary, words);
    for (const uint32_t w : words) pairs.emplace_back(w, static_cast<uint32_t>(i));
  }
  // Word ids in first-met order; the holders of each in list order (a stable sort keeps it).
  std::vector<std::string_view> by_id(vocabulary.size());
  for (const auto& [word, id] : vocabulary) by_id[id] = word;
  rec->word_starts.reserve(by_id.size());
  for (const std::string_view w : by_id) {
    rec->word_starts.push_back(static_cast<uint32_t>(rec->words.size()));
    rec->words.append(w);
    rec->words.push_back('\0');
  }
  rec->holder_starts.assign(by_id.size() + 1, 0);
  for (const auto& [w, i] : pairs) ++rec->holder_starts[w + 1];
  for (size_t w = 0; w < by_id.size(); ++w) rec->holder_starts[w + 1] += rec->holder_starts[w];
  rec->holders.resize(pairs.size());
  std::vector<uint32_t> next(rec->holder_starts.begin(), rec->holder_starts.end() - 1);
  for (const auto& [w, i] : pairs) rec->holders[next[w]++] = i;
  return rec;
}

std::vector<uint32_t> token_counts(const LexicalIndex& index, const std::set<std::string>& tokens) {
  const size_t n = index.entries.size();
  std::vector<uint32_t> counts(n, 0);
  // The last token that counted for each entry, so that several words holding one token count once.
  std::vector<uint32_t> counted_for(n, UINT32_MAX);
  const std::string_view all = index.words;
  uint32_t t = 0;
  for (const std::string& token : tokens) {
    ++t;
    if (token.empty() || !std::all_of(token.begin(), token.end(), word_char)) continue;
    size_t from = 0;
    while (from < all.size()) {
      const void* hit = ::memmem(all.data() + from, all.size() - from, token.data(), token.size());
      if (hit == nullptr) break;
      const auto at = static_cast<uint32_t>(static_cast<const char*>(hit) - all.data());
      // The word holding the find; the search goes on after that word.
      const auto w = static_cast<size_t>(
          std::upper_bound(index.word_starts.begin(), index.word_starts.end(), at) - index.word_starts.begin() - 1);
      for (uint32_t k = index.holder_starts[w]; k < index.holder_starts[w + 1]; ++k) {
        const uint32_t i = index.holders[k];
        if (counted_for[i] == t) continue;
        counted_for[i] = t;
        ++counts[i];
      }
      from = w + 1 < index.word_starts.size() ? index.word_starts[w + 1] : all.size();
    }
  }
  return counts;
}

}  // namespace talvoreen::daemon
