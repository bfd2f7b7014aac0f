/*
 * Checks the text handed back for a retrieval: first the line made for one entry, then the block
 * that joins the core text and the ranked lines under a budget. The block walks the entries in
 * ranked order, charges each line its code points plus one for the line break, and reports the ids
 * of the entries it took. The budget tests sit on exact boundaries, so a change to the line format
 * shifts their numbers too.
 */
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "store/fact_vault.hpp"
#include "store/fact_vault_fixture.hpp"
#include "store/scoring.hpp"

namespace talvoreen::scoring {
namespace {

using timeutil::DateTime;

using fact_vault::testing::at;
using fact_vault::testing::kScoringNow;

// ---- Retrieval line ---------------------------------------------------------------------------

TEST(RetrievalLine, AllPartsInOrder) {
  // The date is taken as written, without conversion: in UTC this moment is already March 8, yet
  // the line must say March 7. valid_from also hides the older created_at.
  const Json e = {{"id", "a1b2c3d4e5f6"},
                  {"type", "procedural"},
                  {"text", "  Run make check\n"},
                  {"valid_from", "2025-03-07T23:59:59-08:00"},
                  {"created_at", "2024-01-01T00:00:00+00:00"},
                  {"code_changed", true},
                  {"provenance", {{"source", "agent"}, {"agent_id", "codex"}}}};
  EXPECT_EQ(fmt_retrieval_entry(e, kScoringNow),
            "\u25b8 [March 7, 2025] Run make check (code changed since \u2014 verify)  _(codex)_ "
            "[m:a1b2c3d4e5f6]");
}

TEST(RetrievalLine, OptionalParts) {
  // A missing, empty or false field drops its whole part together with its spacing. An empty
  // valid_from falls back to created_at, and an unknown type gets the plain bullet.
  const std::vector<std::pair<Json, std::string>> cases{
      {{{"text", "force-push to main"}, {"polarity", "avoid"}, {"id", "x1"}},
       "\u2022 \u26a0\ufe0f AVOID: force-push to main [m:x1]"},
      {{{"type", "episodic"}, {"text", "shipped"}, {"valid_from", ""}, {"created_at", "2024-12-25"}},
       "\u25e6 [December 25, 2024] shipped"},
      {{{"type", "entity"}, {"text", "db"}, {"code_changed", false}, {"provenance", Json::object()}},
       "\u25c6 db"},
      {{{"type", "nonsense"}, {"text", "t"}, {"id", ""}, {"provenance", {{"agent_id", ""}}}},
       "\u2022 t"},
      {Json::object(), "\u2022 "},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(fmt_retrieval_entry(e, kScoringNow), want) << e.dump();
}

TEST(RetrievalLine, DatePrefixReadsIsoDateFormsAndDropsTheRest) {
  // Dates are really parsed here, unlike in the display line, so an impossible day or a mix of
  // basic and extended form gives no prefix. ISO week 10 of 2025 starts on Monday, March 3: day 5
  // is March 7, and a week without a day means its Monday.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"2025-03-07T00:00:00+00:00", "[March 7, 2025] "},
      {"2025-03-07", "[March 7, 2025] "},
      {"20250307", "[March 7, 2025] "},
      {"20250307T120000Z", "[March 7, 2025] "},  // basic date followed by more
      {"2025-W10-5", "[March 7, 2025] "},         // ISO week date
      {"2025W105", "[March 7, 2025] "},
      {"2025-W10", "[March 3, 2025] "},
      {"2025-W53-1", ""},                         // 2025 has 52 weeks
      {"2020-W53-1", "[December 28, 2020] "},     // 2020 has 53
      {"0999-01-05", "[January 5, 999] "},
      {"2025-02-30T10:00:00+00:00", ""},
      {"2025-13-01", ""},
      {"0000-01-01", ""},
      {"2025-3-7", ""},
      {"2025-0307", ""},
      {"March 7th", ""},
      {"2025", ""},
  };
  for (const auto& [ts, prefix] : cases) {
    const Json e = {{"text", "x"}, {"valid_from", ts}};
    EXPECT_EQ(fmt_retrieval_entry(e, kScoringNow), "\u2022 " + prefix + "x") << ts;
  }
}

TEST(RetrievalLine, NowNeverChangesTheLine) {
  const Json e = {{"text", "x"}, {"valid_from", "2025-03-07T10:00:00+00:00"}, {"id", "q"}};
  // The second moment lies years before valid_from, so neither age nor a date in the future may
  // alter the line.
  EXPECT_EQ(fmt_retrieval_entry(e, kScoringNow), fmt_retrieval_entry(e, at("1999-01-01T00:00:00")));
}

// ---- Block assembly ---------------------------------------------------------------------------

// An entry whose retrieval line is "• <text> [m:<id>]".
Json entry(const std::string& id, const std::string& text) { return {{"id", id}, {"text", text}}; }

// Every entry gets the same score, so the expected order rests on list position alone.
Ranked ranked_of(std::vector<Json> entries) {
  Ranked r;
  for (auto& e : entries) r.emplace_back(std::make_shared<const Json>(std::move(e)), 0.5);
  return r;
}

TEST(AssembleBlock, EmptyInputsAndCoreAlone) {
  const Block none = assemble_block("", {}, 100, kScoringNow);
  EXPECT_EQ(none.text, "");
  EXPECT_TRUE(none.ids.empty());
  const Block core = assemble_block("\n  the core  \n", {}, 100, kScoringNow);
  EXPECT_EQ(core.text, "the core");
  EXPECT_TRUE(core.ids.empty());
}

TEST(AssembleBlock, CoreThenLinesWithIdsInBlockOrder) {
  const Block b = assemble_block("core", ranked_of({entry("b", "second"), {{"text", "no id"}},
                                                    entry("a", "first")}),
                                 1000, kScoringNow);
  EXPECT_EQ(b.text, "core\n\u2022 second [m:b]\n\u2022 no id\n\u2022 first [m:a]");
  // ids runs parallel to the lines taken: an entry without an id holds its place with a null.
  EXPECT_EQ(b.ids, (std::vector<Json>{"b", nullptr, "a"}));
}

TEST(AssembleBlock, CoreCostsItsUntrimmedLength) {
  // "• abc [m:e1]" is 12 code points: cost 13. The core is 10 characters and 5 spaces.
  const std::string core = "0123456789     ";
  const Ranked one = ranked_of({entry("e1", "abc")});
  // The core is charged 15 although only its 10 trimmed characters are written, which leaves
  // exactly 13 for the line. select_for_injection differs here, as it charges the trimmed core.
  EXPECT_EQ(assemble_block(core, one, 15 + 13, kScoringNow).ids, std::vector<Json>{"e1"});
  EXPECT_TRUE(assemble_block(core, one, 15 + 12, kScoringNow).ids.empty());
  // The extra 1 for a line break is charged even when the block is a single line that has none.
  EXPECT_EQ(assemble_block("", one, 13, kScoringNow).ids, std::vector<Json>{"e1"});
  EXPECT_TRUE(assemble_block("", one, 12, kScoringNow).ids.empty());
  // Budgets count code points, not bytes: the glyph alone is three bytes.
  EXPECT_EQ(text::length(assemble_block("", one, 13, kScoringNow).text), 12u);
}

TEST(AssembleBlock, SkipsWhatDoesNotFitAndTakesLaterLinesThatDo) {
  const Ranked r = ranked_of({entry("long", std::string(40, 'x')), entry("s1", "abc"),
                              entry("s2", "def")});
  // The long line costs 52 and is passed over; the two short ones cost 13 each and use up the 26
  // exactly.
  const Block b = assemble_block("", r, 26, kScoringNow);
  EXPECT_EQ(b.ids, (std::vector<Json>{"s1", "s2"}));
  EXPECT_EQ(b.text, "\u2022 abc [m:s1]\n\u2022 def [m:s2]");
}

// Unlike in select_for_injection, a pinned entry keeps its ranked place instead of moving to the
// front, so lines ranked before it can still use the budget. Its own cost is 39.
TEST(AssembleBlock, PinnedLinesGoInOverBudgetAndCount) {
  Json pinned = entry("p", std::string(30, 'p'));
  pinned["pinned"] = true;
  const Ranked r = ranked_of({entry("a", "abc"), pinned, entry("b", "def")});
  // "a" fits (13 of 20); the pinned line overflows but goes in; "b" no longer fits.
  EXPECT_EQ(assemble_block("", r, 20, kScoringNow).ids, (std::vector<Json>{"a", "p"}));
  EXPECT_EQ(assemble_block("", r, 0, kScoringNow).ids, std::vector<Json>{"p"});
  // A negative budget still lets the core and the pinned line through, and nothing else.
  EXPECT_EQ(assemble_block("core", r, -5, kScoringNow).text, "core\n\u2022 " + std::string(30, 'p') + " [m:p]");
}

TEST(AssembleBlock, DetailForTheFirstThreePositionsCommandEverywhere) {
  std::vector<Json> entries;
  for (int i = 0; i < 5; ++i) {
    Json e = entry("e" + std::to_string(i), "t" + std::to_string(i));
    e["detail"] = "d" + std::to_string(i);
    e["command"] = "c" + std::to_string(i);
    entries.push_back(e);
  }
  // Detail depends on the ranked position, not on how many lines were written: e3 is the third
  // line in the block but sits at position 3, counted from 0, so it shows its command without its
  // detail.
  entries[1]["text"] = std::string(200, 'w');  // skipped for the budget, still position 1
  const Block b = assemble_block("", ranked_of(entries), 200, kScoringNow);
  EXPECT_EQ(b.ids, (std::vector<Json>{"e0", "e2", "e3", "e4"}));
  EXPECT_EQ(b.text,
            "\u2022 t0 [m:e0]\n  \u21b3 d0\n  $ c0\n"
            "\u2022 t2 [m:e2]\n  \u21b3 d2\n  $ c2\n"
            "\u2022 t3 [m:e3]\n  $ c3\n"
            "\u2022 t4 [m:e4]\n  $ c4");
}

TEST(AssembleBlock, DetailAndCommandCountTowardsTheCost) {
  Json e = entry("e1", "abc");  // 12 code points
  e["command"] = "ls";          // "\n  $ ls": 7 more
  const Ranked r = ranked_of({e});
  EXPECT_EQ(assemble_block("", r, 20, kScoringNow).ids.size(), 1u);
  // The entry costs 12 + 7 + 1 = 20. One short of that, it is dropped whole; the line does not go
  // in without its command.
  EXPECT_TRUE(assemble_block("", r, 19, kScoringNow).ids.empty());
}

TEST(AssembleBlock, WithoutNowUsesDisplayLinesWithTheSameAdditions) {
  Json e = {{"id", "e1"}, {"text", "abc"}, {"valid_from", "2025-03-07T00:00:00+00:00"},
            {"detail", "why"}, {"command", "make"}};
  const Block b = assemble_block("", ranked_of({e}), 1000);
  // Leaving out the time switches to the display format, which carries no id tag, so ids is the
  // only link from the line back to its entry.
  EXPECT_EQ(b.text, fact_vault::_fmt_entry(e) + "\n  \u21b3 why\n  $ make");
  EXPECT_EQ(b.ids, std::vector<Json>{"e1"});
}

TEST(AssembleBlock, DefaultBudgetIsTheStores) {
  std::vector<Json> entries;
  // Without a time each line is 11 code points and costs 12, so all 2000 would need 24000.
  for (int i = 0; i < 2000; ++i) entries.push_back(entry("id" + std::to_string(i), "some text"));
  const Block b = assemble_block("", ranked_of(entries), fact_vault::DEFAULT_BUDGET);
  const Block by_default = assemble_block("", ranked_of(entries));
  EXPECT_EQ(b.ids.size(), by_default.ids.size());
  // With no core and no pinned entry nothing may overflow. The text ends without a line break, so
  // it is one shorter than the cost charged; the cast keeps the comparison signed.
  EXPECT_LE(static_cast<int64_t>(text::length(b.text)), std::max<int64_t>(fact_vault::DEFAULT_BUDGET, 0));
}

}  // namespace
}  // namespace talvoreen::scoring
