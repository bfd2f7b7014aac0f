/*
 * Checks how an entry is reduced to its persisted fields and how the constants behind the hybrid
 * score fit together. The entry tests pass maps with shuffled, extra or absent keys through
 * _clean_entry and read back key order and values. The constant tests check the weights through a
 * whole score and the tables through lookups that hit and miss.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/clock.hpp"
#include "store/scoring.hpp"

namespace talvoreen::scoring {
namespace {

// Fills the map from the last persisted field to the first, so a _clean_entry that merely copied
// its input would return the wrong order.
Json full_entry_reversed() {
  Json e = Json::object();
  for (auto it = _PERSIST_FIELDS.rbegin(); it != _PERSIST_FIELDS.rend(); ++it) {
    e[std::string(*it)] = std::string(*it) + "-value";
  }
  return e;
}

TEST(CleanEntry, PutsEveryPersistedFieldInCanonicalOrder) {
  const Json cleaned = _clean_entry(full_entry_reversed());
  std::vector<std::string> keys;
  for (const auto& item : cleaned.items()) keys.push_back(item.key());
  // Spelled out instead of read from _PERSIST_FIELDS, so adding, removing or moving a field there
  // fails here until this list changes too.
  const std::vector<std::string> expected{
      "id",          "type",          "text",       "tags",       "created_at",   "valid_from",
      "valid_to",    "supersedes",    "salience",   "pinned",     "provenance",   "subject",
      "polarity",    "detail",        "command",    "files",      "file_state",   "code_changed",
      "command_missing", "helpful_count", "stale_count", "use_count", "last_used"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(cleaned["last_used"], "last_used-value");
}

TEST(CleanEntry, DropsInMemoryKeysAndKeepsNullsButAddsNothing) {
  const Json e = {{"_uses_recent", 3}, {"text", "t"}, {"_scope", "self"}, {"valid_to", nullptr},
                  {"id", "abc"}, {"score", 0.4}};
  const Json before = e;
  const Json cleaned = _clean_entry(e);
  // Comparing the dumped text checks order as well as content: id comes first although it was
  // inserted fifth.
  EXPECT_EQ(cleaned.dump(), R"({"id":"abc","text":"t","valid_to":null})");
  EXPECT_EQ(e, before);
  EXPECT_FALSE(_clean_entry(Json{{"id", "x"}}).contains("valid_to"));
}

TEST(CleanEntry, EmptyMapStaysEmptyAndOtherValuesAreRejected) {
  EXPECT_EQ(_clean_entry(Json::object()), Json::object());
  EXPECT_THROW(_clean_entry(Json::array({"id"})), TypeError);
  EXPECT_THROW(_clean_entry(Json()), TypeError);
}

TEST(Constants, WeightsSumToOneSoTopTermsScoreOneAndPinnedAThousandMore) {
  const auto now = timeutil::parse_iso("2025-03-10T12:00:00+00:00").value();
  // Semantic value, recency (age zero), salience and type prior are all 1.0 here, so the score is
  // 0.62 + 0.13 + 0.15 + 0.1 = 1.0.
  Json e = {{"type", "semantic"}, {"salience", 1.0}, {"valid_from", "2025-03-10T12:00:00+00:00"}};
  EXPECT_EQ(hybrid_score(e, 1.0, now), 1.0);
  e["pinned"] = true;
  EXPECT_EQ(hybrid_score(e, 1.0, now), 1001.0);
}

TEST(Constants, TablesAnswerByKeyAndMissKeysTheyDoNotHave) {
  EXPECT_EQ(table_get(_TYPE_PRIOR, "entity"), 0.7);
  EXPECT_EQ(table_get(TYPE_HALFLIFE_DAYS, "episodic"), 10.0);
  // Keys are matched with their case, and a miss gives nullopt instead of a default.
  EXPECT_EQ(table_get(_TYPE_PRIOR, "Entity"), std::nullopt);
  EXPECT_EQ(table_get(TYPE_HALFLIFE_DAYS, "unknown"), std::nullopt);
}

}  // namespace
}  // namespace talvoreen::scoring
