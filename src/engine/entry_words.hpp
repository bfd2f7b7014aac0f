#pragma once
// What a write compares a stored entry by when no vector does: the words of its text, as the
// store's word sets count them, and its text with blanks and final punctuation aside. Worked out
// once per entry object for every writer, so that a write costs what it adds, however many wait.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/fact_vault.hpp"

namespace talvoreen::daemon {

// What makes two statements of a fact the same text: blanks between and around the words and the
// punctuation that ends it aside ("The API listens on port 9090." says "The API listens on port
// 9090" again). Case counts: names in code differ by case alone ("getUserId", "getUserID").
std::string same_text_key(std::string_view text);

// The words of a text (scoring::_tokens) as sorted hashes, and the hash of its same-text key. Two
// texts whose word hashes overlap as much as scoring::token_sim asks, or whose key hashes are
// equal, are compared by their words or keys themselves before either counts.
struct EntryWords {
  std::vector<uint64_t> words;
  uint64_t text_key = 0;
};
EntryWords words_of_text(std::string_view text);
uint64_t text_key_hash(std::string_view key);
// The share of words two hashed word sets have in common, as scoring::token_sim counts it.
double word_overlap(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

// The words of entries, kept by entry object while the object lives (an entry handed out by the
// store is never changed, and the list holding it keeps it alive). Safe to call from any thread;
// one thread at a time works out what is missing, the others then find it.
class EntryWordsCache {
 public:
  // The words of each entry's "text", in the order given.
  std::vector<std::shared_ptr<const EntryWords>> of(const fact_vault::EntryList& entries);
  size_t size() const;

 private:
  struct Known {
    std::weak_ptr<const Json> entry;  // expired once the object (or the block holding it) is gone
    std::shared_ptr<const EntryWords> words;
  };
  // Drops what is known of entries gone; caller holds mu_.
  void sweep();

  std::mutex build_mu_;  // held while the missing words are worked out
  mutable std::mutex mu_;  // guards known_ and sweep_at_
  std::unordered_map<const Json*, Known> known_;
  size_t sweep_at_ = 4096;
};

}  // namespace talvoreen::daemon
