// The word index of entry texts against a plain search of every lower-cased text: the same
// entries hold the same query words, however the words sit in the texts.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "engine/lexical_index.hpp"

namespace talvoreen::daemon {
namespace {

fact_vault::EntryList lexical_entries(const std::vector<Json>& texts) {
  fact_vault::EntryList out;
  for (const Json& t : texts) {
    Json e = {{"id", "e" + std::to_string(out.size())}};
    if (!t.is_null()) e["text"] = t;
    out.push_back(std::make_shared<const Json>(std::move(e)));
  }
  return out;
}

// What a search of each whole lower-cased text finds.
std::vector<uint32_t> plain_counts(const fact_vault::EntryList& entries, const std::set<std::string>& tokens) {
  std::vector<uint32_t> out;
  for (const auto& e : entries) {
    const Json& t = (*e).contains("text") ? (*e)["text"] : Json();
    const std::string low = text::lower(t.is_string() ? t.get<std::string>() : std::string());
    uint32_t n = 0;
    for (const std::string& tok : tokens) n += !tok.empty() && low.find(tok) != std::string::npos;
    out.push_back(n);
  }
  return out;
}

TEST(LexicalIndex, FindsWhatASearchOfEveryTextFinds) {
  const auto entries = lexical_entries({
      "one gamma_one here",
      "GAMMA_ONE shouted, and gamma_ones plural",
      "xgamma_onex inside a longer word",
      "gamma one split by a space",
      "omega/path.py and src/omega/path.py.bak",
      "path.py/omega reversed",
      "ends with gamma_on",
      "\u212Aelvin sign lowers to kelvin; \u0130STANBUL \u00c9T\u00c9",
      "delta_two-delta_two:delta_two",
      "",
      nullptr,
      42,
      "caf\u00e9_latte and 2024.release/v1",
  });
  const std::vector<std::set<std::string>> queries = {
      {"gamma_one"},
      {"gamma_one", "delta_two", "omega/path.py"},
      {"amma_on", "path", ".py", "a_o"},
      {"kelvin", "stanbul", "\u00e9t\u00e9"},
      {"2024.release/v1", "release", "caf", "latte"},
      {"gamma one", ""},
      {"nowhere_at_all"},
      {},
  };
  const auto index = build_lexical_index(entries);
  for (const auto& tokens : queries) {
    std::vector<uint32_t> want = plain_counts(entries, tokens);
    // Tokens outside the word characters are held by none (the caller never makes them).
    for (const std::string& t : {std::string("gamma one"), std::string("\u00e9t\u00e9")}) {
      if (!tokens.contains(t)) continue;
      auto one = plain_counts(entries, {t});
      for (size_t i = 0; i < want.size(); ++i) want[i] -= one[i];
    }
    EXPECT_EQ(token_counts(*index, tokens), want) << *tokens.begin();
  }
}

// Texts and tokens over a few letters, so that tokens overlap, nest and repeat inside words in
// every way: what each entry holds still matches the plain search.
TEST(LexicalIndex, OverlappingAndNestedTokensCountAsThePlainSearchCounts) {
  std::mt19937 rng(29);
  const std::string letters = "aab./_ ";
  const auto random_text = [&](size_t max_len) {
    std::string t(rng() % (max_len + 1), ' ');
    for (char& c : t) c = letters[rng() % letters.size()];
    return t;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<Json> texts;
    for (int i = 0; i < 6; ++i) texts.emplace_back(random_text(40));
    std::set<std::string> tokens;
    for (int i = 0; i < 8; ++i) {
      std::string t = random_text(6);
      std::erase(t, ' ');
      if (!t.empty()) tokens.insert(t);
    }
    const auto entries = lexical_entries(texts);
    ASSERT_EQ(token_counts(*build_lexical_index(entries), tokens), plain_counts(entries, tokens))
        << "round " << round;
  }
}

TEST(LexicalIndex, TokensInATextAreThoseASearchFinds) {
  const std::string text = "the src/app.py, ababab and a_b; " + std::string(100000, 'z') + "zq";
  const std::vector<std::string_view> tokens = {"src/app.py", "abab", "babab", "bababa", "a_b;",
                                                "",          "zzzzq", "zq",   "qz",     "app.py,"};
  const std::vector<bool> held = tokens_in(tokens, text);
  ASSERT_EQ(held.size(), tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(held[i], text.find(tokens[i]) != std::string::npos) << tokens[i];
  }
  EXPECT_EQ(tokens_in({"longer than the text"}, "short"), std::vector<bool>{false});
}

TEST(LexicalIndex, AnEmptyListHoldsNothing) {
  const auto index = build_lexical_index({});
  EXPECT_TRUE(token_counts(*index, {"word"}).empty());
}

}  // namespace
}  // namespace talvoreen::daemon
