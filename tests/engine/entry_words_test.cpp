// The words a write compares stored entries by: hashed word sets that judge two texts as the
// store's word sets do, and a cache that gives each entry object the words of its own text,
// whichever thread asks and whatever object once lived at its address.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/entry_words.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {
namespace {

fact_vault::EntryPtr entry(const std::string& text) {
  return std::make_shared<const Json>(Json{{"id", "x"}, {"text", text}});
}

// The overlap of hashed words is the store's own measure of the words themselves.
TEST(EntryWords, WordOverlapIsTheStoresWordSimilarity) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"The API listens on port 9090", "the api listens on port 9091"},
      {"use pnpm, never npm", "Never use npm: use pnpm"},
      {"deploy with make release", "tests run with ctest -j4"},
      {"", "anything at all"},
      {"émigré café naïve", "Émigré CAFÉ"},
      {"one one one", "one"},
  };
  for (const auto& [a, b] : cases) {
    const double want = scoring::token_sim(scoring::_tokens(a), scoring::_tokens(b));
    EXPECT_DOUBLE_EQ(word_overlap(words_of_text(a).words, words_of_text(b).words), want) << a << " | " << b;
  }
}

TEST(EntryWords, TheSameTextKeyIgnoresBlanksAndTheFinalPunctuationButNotCase) {
  EXPECT_EQ(words_of_text("The API listens on port 9090.").text_key,
            words_of_text("  The API   listens on port 9090 ").text_key);
  EXPECT_NE(words_of_text("getUserId returns it").text_key, words_of_text("getUserID returns it").text_key);
}

// Every thread gets, for each entry, the words of that entry's text, also when another thread is
// working them out at the same time.
TEST(EntryWordsCache, GivesEachEntryTheWordsOfItsOwnText) {
  fact_vault::EntryList entries;
  for (int i = 0; i < 500; ++i) entries.push_back(entry("fact number " + std::to_string(i) + " of the set"));
  EntryWordsCache cache;
  std::vector<std::vector<std::shared_ptr<const EntryWords>>> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) threads.emplace_back([&, t] { got[t] = cache.of(entries); });
  for (std::thread& t : threads) t.join();
  for (const auto& words : got) {
    ASSERT_EQ(words.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const EntryWords fresh = words_of_text(json::get(*entries[i], "text").get<std::string>());
      ASSERT_TRUE(words[i]);
      EXPECT_EQ(words[i]->words, fresh.words) << i;
      EXPECT_EQ(words[i]->text_key, fresh.text_key) << i;
      EXPECT_EQ(words[i], got[0][i]) << "worked out twice";
    }
  }
}

// An entry freed and another made in its place (often at its very address) gets its own words,
// never the words of the one before; what is known of freed entries does not pile up.
TEST(EntryWordsCache, AnEntryMadeWhereAFreedOneLivedGetsItsOwnWords) {
  EntryWordsCache cache;
  for (int round = 0; round < 20000; ++round) {
    const fact_vault::EntryList one = {entry("round " + std::to_string(round) + " says this")};
    const auto words = cache.of(one);
    ASSERT_EQ(words[0]->words, words_of_text("round " + std::to_string(round) + " says this").words) << round;
  }
  EXPECT_LT(cache.size(), 10000u);
}

}  // namespace
}  // namespace talvoreen::daemon
