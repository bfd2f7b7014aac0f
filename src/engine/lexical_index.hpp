#pragma once
// The distinct words of one list's lower-cased entry texts and the entries holding each, so that
// a query word is looked for among the words rather than through every text.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/retrieval_types.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon {

// A word is a longest run of ASCII letters, digits, '_', '.' and '/' in a lower-cased text: a
// query word made of these characters only lies inside one such run wherever the text holds it.
// The distinct words of some entries' texts and the list positions of the entries holding each.
struct WordHolders {
  std::string words;                    // the distinct words, each followed by a NUL
  std::vector<uint32_t> word_starts;    // where each word begins in `words`
  std::vector<uint32_t> holder_starts;  // word w's holders: holders[holder_starts[w] .. [w + 1])
  std::vector<uint32_t> holders;        // list positions, ascending for each word
};

// The words of one list's texts. The words of the first `whole_size` entries come from the index
// of an earlier list that held them at the same places, shared with it; `recent` holds those of
// the entries after them and of the entries put in place of some of them (`replaced`).
struct LexicalIndex {
  ListIdentity entries;
  std::shared_ptr<const WordHolders> whole;
  size_t whole_size = 0;
  std::vector<bool> replaced;  // by position below whole_size; empty when none is
  WordHolders recent;
  std::vector<uint32_t> recent_positions;  // ascending
};

// The index of the texts of `entries`.
std::shared_ptr<LexicalIndex> build_lexical_index(const fact_vault::EntryList& entries);

// The index of `entries` from the index of an earlier list, where `match` tells how they follow
// from its entries: only the texts of entries new to the list are read. Null when the earlier
// list is not kept in place or too many entries are new since its words were read.
std::shared_ptr<LexicalIndex> grown_lexical_index(const LexicalIndex& earlier, const ListMatch& match,
                                                  const fact_vault::EntryList& entries);

// For each entry of the indexed list, how many of `tokens` its lower-cased text holds, each
// counted once however often it occurs. Tokens are lower-case and made of word characters only;
// an empty token, or one with another character, is held by none.
std::vector<uint32_t> token_counts(const LexicalIndex& index, const std::set<std::string>& tokens);

// For each of the distinct `tokens`, whether `text` holds it (the empty one it always holds).
// Found in one pass over the text, however many tokens there are.
std::vector<bool> tokens_in(const std::vector<std::string_view>& tokens, std::string_view text);

}  // namespace talvoreen::daemon
