/*
 * Checks how new_entry turns loosely typed JSON arguments into a stored entry, and how
 * budget_from_env_text reads a number from text. The entry tests run under the fixture's fixed
 * clock, so timestamps compare as exact text, while ids vary and are matched by shape or against
 * each other. The budget table needs neither clock nor folder.
 */
#include <regex>

#include "common/errors.hpp"
#include "store/fact_vault.hpp"
#include "store/fact_vault_fixture.hpp"

namespace talvoreen::fact_vault {
namespace {

using namespace testing;

using EntryTest = StoreTest;

TEST_F(EntryTest, NewEntryHasElevenKeysInOrderWithDefaults) {
  const Json e = new_entry("  remember this  ");
  const std::string id = e["id"].get<std::string>();
  // The id cannot be foreseen, so its shape is checked here and its value spliced into the
  // expected line.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
  // The rendered line pins key order, value kinds (0.5 a double, null, false) and the timestamp.
  EXPECT_EQ(json::render(e),
            "{\"id\": \"" + id +
                "\", \"type\": \"semantic\", \"text\": \"remember this\", \"tags\": [], "
                "\"created_at\": \"2025-03-07T12:00:00+00:00\", "
                "\"valid_from\": \"2025-03-07T12:00:00+00:00\", \"valid_to\": null, "
                "\"supersedes\": null, \"salience\": 0.5, \"pinned\": false, "
                "\"provenance\": {\"source\": \"user\"}}");
}

TEST_F(EntryTest, KindFallsBackToSemanticUnlessExactMemoryType) {
  // The match is exact: " entity" falls back for its leading space, although text is stripped.
  // Null and 42 fall back too instead of throwing.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"entity", "entity"},     {"procedural", "procedural"}, {"episodic", "episodic"},
      {"Entity", "semantic"},   {"fact", "semantic"},         {nullptr, "semantic"},
      {42, "semantic"},         {" entity", "semantic"}};
  for (const auto& [kind, want] : cases) {
    EXPECT_EQ(new_entry("t", kind)["type"], want) << kind.dump();
  }
}

TEST_F(EntryTest, TextIsStrippedOfUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(new_entry(nullptr)["text"], "");
  EXPECT_EQ(new_entry(" \t\n\r ")["text"], "");
  // U+3000 in front and U+00A0 and U+2029 behind go; the two inner spaces stay.
  EXPECT_EQ(new_entry("\u3000a  b\u00a0\u2029")["text"], "a  b");
  EXPECT_THROW(new_entry(5), TypeError);
}

TEST_F(EntryTest, SalienceConvertsNumbersAndNumericTexts) {
  struct Case {
    Json in;
    double want;
  };
  for (const Case& c : {Case{"0.7", 0.7}, Case{" 0.25 ", 0.25}, Case{2, 2.0}, Case{0, 0.0},
                        Case{true, 1.0}}) {
    const Json s = new_entry("t", "semantic", nullptr, c.in)["salience"];
    // get<double>() would also convert a stored integer 2, so the value check alone would miss a
    // lost conversion.
    EXPECT_TRUE(s.is_number_float()) << c.in.dump();
    EXPECT_DOUBLE_EQ(s.get<double>(), c.want) << c.in.dump();
  }
  EXPECT_THROW(new_entry("t", "semantic", nullptr, "high"), ValueError);
  // An explicit null is an error, not a request for the default 0.5.
  EXPECT_THROW(new_entry("t", "semantic", nullptr, nullptr), TypeError);
  EXPECT_THROW(new_entry("t", "semantic", nullptr, Json::array({1})), TypeError);
}

TEST_F(EntryTest, OptionalFieldsAreNormalised) {
  EXPECT_EQ(new_entry("t", "semantic", nullptr, 0.5, false, Json::object())["provenance"],
            Json({{"source", "user"}}));
  const Json prov = {{"source", "agent-tool"}, {"agent_id", "a1"}};
  EXPECT_EQ(new_entry("t", "semantic", nullptr, 0.5, false, prov)["provenance"], prov);
  // Tags keep their order and the repeated "b"; pinned goes by truthiness, so "yes" gives true and
  // 0 below gives false.
  const Json e = new_entry("t", "semantic", Json::array({"b", "a", "b"}), 0.5, "yes", nullptr,
                           "old123");
  EXPECT_EQ(e["tags"], Json::array({"b", "a", "b"}));
  EXPECT_EQ(e["pinned"], true);
  EXPECT_EQ(e["supersedes"], "old123");
  EXPECT_EQ(new_entry("t", "semantic", nullptr, 0.5, 0)["pinned"], false);
}

TEST_F(EntryTest, EntriesOfOneSecondShareTheTimeButNotTheId) {
  const Json a = new_entry("a");
  const Json b = new_entry("b");
  EXPECT_EQ(a["created_at"], kNow);
  EXPECT_EQ(a["created_at"], b["created_at"]);
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_EQ(_now(), kNow);
}

TEST(BudgetTest, EnvironmentTextTable) {
  // Single underscores between digits are accepted, doubled ones are not. Zero and negatives are
  // kept, while a number beyond int64_t falls back to 6000 instead of wrapping or being clamped.
  const std::vector<std::pair<std::optional<std::string>, int64_t>> cases = {
      {std::nullopt, 6000}, {"", 6000},     {"   ", 6000},      {"8000", 8000},
      {" 8000 ", 8000},     {"+8000", 8000}, {"1_000", 1000},    {"8k", 6000},
      {"8000.0", 6000},     {"1e3", 6000},   {"-1", -1},         {"0", 0},
      {"1__000", 6000},     {"\u0661\u0662", 12},                  // Arabic-Indic digits
      {"99999999999999999999", 6000}};
  for (const auto& [text, want] : cases) {
    // The view borrows the table's string, which outlives the call; nullopt stands for an unset
    // variable.
    const std::optional<std::string_view> v =
        text ? std::optional<std::string_view>(*text) : std::nullopt;
    EXPECT_EQ(budget_from_env_text(v), want) << (text ? *text : "<unset>");
  }
}

}  // namespace
}  // namespace talvoreen::fact_vault
