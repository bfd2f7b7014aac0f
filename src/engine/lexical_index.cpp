#include "engine/lexical_index.hpp"

#include <algorithm>
#include <array>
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

constexpr uint32_t kNoNode = UINT32_MAX;

// Which of many tokens occur in a text, all found in one pass over it (an Aho-Corasick automaton
// over the tokens), so that the work grows with the lengths of the tokens and of the text, not
// with their product as a search of the text for each token does.
class TokenFinder {
 public:
  explicit TokenFinder(const std::vector<std::string_view>& tokens) {
    nodes_.emplace_back();
    nodes_[0].table = 0;  // the root has a table from the start
    tables_.emplace_back();
    tables_[0].fill(kNoNode);
    for (uint32_t t = 0; t < tokens.size(); ++t) add(tokens[t], t);
    link();
  }

  // Calls found(token, end) for the tokens that end at each position of `text` (`end` is past the
  // token's last byte). The longer of two such tokens comes first; when found answers false (a
  // token it saw before in the same stretch) the shorter ones that end there are not reported
  // either, since they were reported with it the first time.
  template <typename Found>
  void scan(std::string_view text, Found&& found) const {
    uint32_t state = 0;
    for (size_t p = 0; p < text.size(); ++p) {
      state = step(state, text[p]);
      for (uint32_t o = nodes_[state].out; o != kNoNode; o = nodes_[nodes_[o].fail].out) {
        if (!found(nodes_[o].token, p + 1)) break;
      }
    }
  }

 private:
  struct Node {
    uint32_t first_child = kNoNode;
    uint32_t next_sibling = kNoNode;
    uint32_t table = kNoNode;  // the node's row of `tables_` once it has many children
    uint32_t children = 0;
    uint32_t fail = 0;        // the node of the longest proper suffix that is in the tree
    uint32_t out = kNoNode;   // the nearest node on the fail chain, this one included, ending a token
    uint32_t token = kNoNode;
    unsigned char byte = 0;
  };

  uint32_t child(uint32_t n, unsigned char b) const {
    if (nodes_[n].table != kNoNode) return tables_[nodes_[n].table][b];
    for (uint32_t k = nodes_[n].first_child; k != kNoNode; k = nodes_[k].next_sibling) {
      if (nodes_[k].byte == b) return k;
    }
    return kNoNode;
  }

  // A node with many children (the root, and nodes near it) looks them up in a table of its own.
  void note_child(uint32_t n, uint32_t k) {
    Node& node = nodes_[n];
    ++node.children;
    if (node.table == kNoNode && node.children >= kTableAfter) {
      node.table = static_cast<uint32_t>(tables_.size());
      tables_.emplace_back();
      tables_.back().fill(kNoNode);
      for (uint32_t c = node.first_child; c != kNoNode; c = nodes_[c].next_sibling) {
        tables_.back()[nodes_[c].byte] = c;
      }
    } else if (node.table != kNoNode) {
      tables_[node.table][nodes_[k].byte] = k;
    }
  }

  void add(std::string_view token, uint32_t id) {
    uint32_t n = 0;
    for (const char c : token) {
      const auto b = static_cast<unsigned char>(c);
      uint32_t k = child(n, b);
      if (k == kNoNode) {
        k = static_cast<uint32_t>(nodes_.size());
        Node made;
        made.byte = b;
        made.next_sibling = nodes_[n].first_child;
        nodes_.push_back(made);
        nodes_[n].first_child = k;
        note_child(n, k);
      }
      n = k;
    }
    if (nodes_[n].token == kNoNode) nodes_[n].token = id;
  }

  // Fail and output links, breadth first: a node's links come from nodes nearer the root.
  void link() {
    std::vector<uint32_t> queue;
    for (uint32_t k = nodes_[0].first_child; k != kNoNode; k = nodes_[k].next_sibling) queue.push_back(k);
    for (size_t q = 0; q < queue.size(); ++q) {
      const uint32_t u = queue[q];
      Node& node = nodes_[u];
      node.out = node.token != kNoNode ? u : nodes_[node.fail].out;
      for (uint32_t v = node.first_child; v != kNoNode; v = nodes_[v].next_sibling) {
        nodes_[v].fail = step(node.fail, static_cast<char>(nodes_[v].byte));
        queue.push_back(v);
      }
    }
  }

  uint32_t step(uint32_t n, char c) const {
    const auto b = static_cast<unsigned char>(c);
    for (;;) {
      const uint32_t k = child(n, b);
      if (k != kNoNode) return k;
      if (n == 0) return 0;
      n = nodes_[n].fail;
    }
  }

  static constexpr uint32_t kTableAfter = 6;

  std::vector<Node> nodes_;
  std::vector<std::array<uint32_t, 256>> tables_;
};

// The longest word of `table`.
size_t longest_word(const WordHolders& table) {
  size_t longest = 0;
  for (size_t w = 0; w < table.word_starts.size(); ++w) {
    const size_t end = w + 1 < table.word_starts.size() ? table.word_starts[w + 1] : table.words.size();
    longest = std::max<size_t>(longest, end - table.word_starts[w] - 1);
  }
  return longest;
}

// Adds to `counts` the holders in `table` of each of the `n_tokens` tokens of `finder`, leaving
// out positions that `skip` marks. The words holding each token are found in one pass over all
// the words, each word once.
void count_tokens(const WordHolders& table, const TokenFinder& finder, size_t n_tokens,
                  const std::vector<bool>& skip, std::vector<uint32_t>& counts,
                  std::vector<uint32_t>& counted_for) {
  std::vector<std::vector<uint32_t>> holding(n_tokens);
  std::vector<uint32_t> seen_in(n_tokens, UINT32_MAX);
  uint32_t word = 0;
  finder.scan(table.words, [&](uint32_t t, size_t at) {
    // The words follow each other in order, so the word of the token's last byte is reached by
    // moving on from the previous find's.
    while (word + 1 < table.word_starts.size() && table.word_starts[word + 1] <= at - 1) ++word;
    if (seen_in[t] == word) return false;
    seen_in[t] = word;
    holding[t].push_back(word);
    return true;
  });
  for (uint32_t t = 0; t < holding.size(); ++t) {
    for (const uint32_t w : holding[t]) {
      for (uint32_t k = table.holder_starts[w]; k < table.holder_starts[w + 1]; ++k) {
        const uint32_t i = table.holders[k];
        if (counted_for[i] == t || (i < skip.size() && skip[i])) continue;
        counted_for[i] = t;
        ++counts[i];
      }
    }
  }
}

// Entries read again at most, past which the whole list is read afresh.
size_t recent_max(size_t whole) { return 4096 + whole / 8; }

}  // namespace

std::shared_ptr<LexicalIndex> build_lexical_index(const fact_vault::EntryList& entries) {
  auto rec = std::make_shared<LexicalIndex>();
  rec->entries = ListIdentity(entries);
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
  rec->entries = ListIdentity(entries);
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
  // Only a token of word characters, no longer than the longest word, can lie inside a word.
  size_t longest = longest_word(index.recent);
  if (index.whole) longest = std::max(longest, longest_word(*index.whole));
  std::vector<std::string_view> wanted;
  for (const std::string& token : tokens) {
    if (!token.empty() && token.size() <= longest && std::all_of(token.begin(), token.end(), word_char)) {
      wanted.push_back(token);
    }
  }
  if (wanted.empty()) return counts;
  const TokenFinder finder(wanted);
  // The last token that counted for each entry, so that several words holding one token count
  // once. An entry's words are in one of the two tables only: the whole one skips those replaced.
  std::vector<uint32_t> counted_for(n, UINT32_MAX);
  static const std::vector<bool> kNoSkip;
  if (index.whole) count_tokens(*index.whole, finder, wanted.size(), index.replaced, counts, counted_for);
  count_tokens(index.recent, finder, wanted.size(), kNoSkip, counts, counted_for);
  return counts;
}

std::vector<bool> tokens_in(const std::vector<std::string_view>& tokens, std::string_view text) {
  std::vector<bool> found(tokens.size(), false);
  std::vector<std::string_view> searched;
  std::vector<size_t> slot;  // position in `tokens` of each searched token
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].empty()) {
      found[i] = true;  // as a search for "" finds it at the start
    } else if (tokens[i].size() <= text.size()) {
      searched.push_back(tokens[i]);
      slot.push_back(i);
    }
  }
  if (searched.empty()) return found;
  TokenFinder(searched).scan(text, [&](uint32_t t, size_t) {
    if (found[slot[t]]) return false;
    found[slot[t]] = true;
    return true;
  });
  return found;
}

}  // namespace talvoreen::daemon
