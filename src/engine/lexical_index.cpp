#include "engine/lexical_index.hpp"

#include <string.h>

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
  // Only a token of word characters, no longer than the longest word, can lie inside a word.
  size_t longest = 0;
  for (size_t w = 0; w < index.word_starts.size(); ++w) {
    const size_t end = w + 1 < index.word_starts.size() ? index.word_starts[w + 1] : index.words.size();
    longest = std::max<size_t>(longest, end - index.word_starts[w] - 1);
  }
  std::vector<std::string_view> wanted;
  for (const std::string& token : tokens) {
    if (!token.empty() && token.size() <= longest && std::all_of(token.begin(), token.end(), word_char)) {
      wanted.push_back(token);
    }
  }
  if (wanted.empty()) return counts;
  // The words holding each token, each word once: one pass over all the words.
  std::vector<std::vector<uint32_t>> holding(wanted.size());
  std::vector<uint32_t> seen_in(wanted.size(), UINT32_MAX);
  uint32_t word = 0;
  const TokenFinder finder(wanted);
  finder.scan(index.words, [&](uint32_t t, size_t at) {
    // The words follow each other in order, so the word of the token's last byte is reached by
    // moving on from the previous find's.
    while (word + 1 < index.word_starts.size() && index.word_starts[word + 1] <= at - 1) ++word;
    if (seen_in[t] == word) return false;
    seen_in[t] = word;
    holding[t].push_back(word);
    return true;
  });
  // The last token that counted for each entry, so that several words holding one token count once.
  std::vector<uint32_t> counted_for(n, UINT32_MAX);
  for (uint32_t t = 0; t < holding.size(); ++t) {
    for (const uint32_t w : holding[t]) {
      for (uint32_t k = index.holder_starts[w]; k < index.holder_starts[w + 1]; ++k) {
        const uint32_t i = index.holders[k];
        if (counted_for[i] == t) continue;
        counted_for[i] = t;
        ++counts[i];
      }
    }
  }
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
