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

// The words of the entries at `positions` (ascending) of `entries`.
template <class Positions>
WordHolders holders_of(const fact_vault::EntryList& entries, const Positions& positions) {
  WordHolders out;
  std::unordered_map<std::string, uint32_t> vocabulary;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (word, position), positions ascending
  std::vector<uint32_t> words;
  for (const auto i : positions) {
    words_of(text::lower(text_of(*entries[i])), vocabulary, words);
    for (const uint32_t w : words) pairs.emplace_back(w, static_cast<uint32_t>(i));
  }
  // Word ids in first-met order; the holders of each in list order (a stable sort keeps it).
  std::vector<std::string_view> by_id(vocabulary.size());
  for (const auto& [word, id] : vocabulary) by_id[id] = word;
  out.word_starts.reserve(by_id.size());
  for (const std::string_view w : by_id) {
    out.word_starts.push_back(static_cast<uint32_t>(out.words.size()));
    out.words.append(w);
    out.words.push_back('\0');
  }
  out.holder_starts.assign(by_id.size() + 1, 0);
  for (const auto& [w, i] : pairs) ++out.holder_starts[w + 1];
  for (size_t w = 0; w < by_id.size(); ++w) out.holder_starts[w + 1] += out.holder_starts[w];
  out.holders.resize(pairs.size());
  std::vector<uint32_t> next(out.holder_starts.begin(), out.holder_starts.end() - 1);
  for (const auto& [w, i] : pairs) out.holders[next[w]++] = i;
  return out;
}

// Positions 0 .. n - 1.
struct AllPositions {
  size_t n;
  struct It {
    size_t i;
    size_t operator*() const { return i; }
    It& operator++() {
      ++i;
      return *this;
    }
    bool operator!=(const It& o) const { return i != o.i; }
  };
  It begin() const { return {0}; }
  It end() const { return {n}; }
};

// Adds the holders of `token` (the t-th token) in `table` to `counts`, leaving out positions that
// `skip` marks.
void count_token(const WordHolders& table, std::string_view token, uint32_t t, const std::vector<bool>& skip,
                 std::vector<uint32_t>& counts, std::vector<uint32_t>& counted_for) {
  const std::string_view all = table.words;
  size_t from = 0;
  while (from < all.size()) {
    const void* hit = ::memmem(all.data() + from, all.size() - from, token.data(), token.size());
    if (hit == nullptr) break;
    const auto at = static_cast<uint32_t>(static_cast<const char*>(hit) - all.data());
    // The word holding the find; the search goes on after that word.
    const auto w = static_cast<size_t>(
        std::upper_bound(table.word_starts.begin(), table.word_starts.end(), at) - table.word_starts.begin() - 1);
    for (uint32_t k = table.holder_starts[w]; k < table.holder_starts[w + 1]; ++k) {
      const uint32_t i = table.holders[k];
      if (counted_for[i] == t || (i < skip.size() && skip[i])) continue;
      counted_for[i] = t;
      ++counts[i];
    }
    from = w + 1 < table.word_starts.size() ? table.word_starts[w + 1] : all.size();
  }
}

// Entries read again at most, past which the whole list is read afresh.
size_t recent_max(size_t whole) { return 4096 + whole / 8; }

}  // namespace

std::shared_ptr<LexicalIndex> build_lexical_index(const fact_vault::EntryList& entries) {
  auto rec = std::make_shared<LexicalIndex>();
  rec->entries = Identity<Json>(entries);
  rec->whole = std::make_shared<const WordHolders>(holders_of(entries, AllPositions{entries.size()}));
  rec->whole_size = entries.size();
  return rec;
}

std::shared_ptr<LexicalIndex> grown_lexical_index(const LexicalIndex& earlier, const ListMatch& match,
                                                  const fact_vault::EntryList& entries) {
  const size_t old_n = earlier.entries.size();
  if (!match.in_place() || entries.size() < old_n || match.earlier_size != old_n) return nullptr;
  // The earlier list's recent entries, then the entries new here: the ones read again.
  std::vector<uint32_t> recent = earlier.recent_positions;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (match.from[i] == ListMatch::kFresh) recent.push_back(static_cast<uint32_t>(i));
  }
  std::sort(recent.begin(), recent.end());
  recent.erase(std::unique(recent.begin(), recent.end()), recent.end());
  if (recent.size() > recent_max(earlier.whole_size)) return nullptr;
  auto rec = std::make_shared<LexicalIndex>();
  rec->entries = Identity<Json>(entries);
  rec->whole = earlier.whole;
  rec->whole_size = earlier.whole_size;
  for (const uint32_t i : recent) {
    if (i >= rec->whole_size) break;
    if (rec->replaced.empty()) rec->replaced.resize(rec->whole_size);
    rec->replaced[i] = true;
  }
  rec->recent = holders_of(entries, recent);
  rec->recent_positions = std::move(recent);
  return rec;
}

std::vector<uint32_t> token_counts(const LexicalIndex& index, const std::set<std::string>& tokens) {
  const size_t n = index.entries.size();
  std::vector<uint32_t> counts(n, 0);
  // The last token that counted for each entry, so that several words holding one token count once.
  std::vector<uint32_t> counted_for(n, UINT32_MAX);
  static const std::vector<bool> kNoSkip;
  uint32_t t = 0;
  for (const std::string& token : tokens) {
    ++t;
    if (token.empty() || !std::all_of(token.begin(), token.end(), word_char)) continue;
    if (index.whole) count_token(*index.whole, token, t, index.replaced, counts, counted_for);
    count_token(index.recent, token, t, kNoSkip, counts, counted_for);
  }
  return counts;
}

}  // namespace talvoreen::daemon
