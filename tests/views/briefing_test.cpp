// The session-start briefing: sections, order, caps, budget and the use and injection records.
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "store/scoring.hpp"
#include "views/views_fixture.hpp"

namespace talvoreen::fact_views::test_support {
namespace {

// Checks the text a session starts with and the records that showing it leaves behind. Each test
// stores entries, and in some cases a core text, asks `engine().briefing` for the block, and
// compares sections, order and count. The use logs and the injection record are then read back
// from disk, since an entry counts as used only when its line was shown. The character budget is
// tested apart from the section caps.
class BriefingTest : public ViewsTest {
 protected:
  // Returns the ids in the order they were logged; a line that does not parse is skipped.
  std::vector<std::string> used_ids(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& l : lines_of(fact_vault::uses_path(fact_vault::jsonl_path(dir)))) {
      if (const auto j = json::parse(l)) out.push_back((*j)["use"]);
    }
    return out;
  }
};

TEST_F(BriefingTest, CoreRulesWarningsAndRecentInTheirOrder) {
  write_core(proj(), "Project: talvoreen memory\n");
  put(proj(), "p1", "Always build with -j3", march(1), {{"pinned", true}});
  put(proj(), "w2", "Do not sleep in tests", march(11), {{"polarity", "avoid"}, {"salience", 0.4}});
  put(proj(), "w1", "Do not mock the journal", march(10), {{"polarity", "avoid"}, {"salience", 0.9}});
  // Both pinned and a warning: it is listed once, under the rules, and keeps its AVOID mark there.
  put(proj(), "pa", "Never push to main", march(3), {{"pinned", true}, {"polarity", "avoid"}});
  put(proj(), "r2", "Ports come from the env", march(13), {{"salience", 0.5}});
  put(proj(), "r1", "The daemon speaks JSON lines", march(14), {{"salience", 0.7}});
  // Without a salience it ranks level with `r2` at 0.5 and comes first because it is newer.
  put(proj(), "r3", "Logs rotate daily", march(14, 10), {});
  put(proj(), "old", "An old fact", march(1, 11), {});
  // Same second as the cutoff, which carries half a second: not recent.
  put(proj(), "edge", "On the cutoff", "2026-03-01T12:00:00+00:00", {});
  put(proj(), "nocr", "Without a creation time", march(14), {{"created_at", nullptr}});
  put(user(), "u1", "Prefer small commits", march(2), {{"pinned", true}});

  // The pinned section lists the project's rules before the user's, so `u1` follows `pa` although
  // it is older. Three entries are left out: `old` and `edge` lie before the cutoff, and `nocr`
  // has no time to compare.
  const Json reply = engine().briefing("ws1", root_);
  EXPECT_EQ(reply["block"],
            "Project: talvoreen memory\n\n"
            "## Always-true rules (pinned)\n"
            "• [March 1, 2026] Always build with -j3 [m:p1]\n"
            "• [March 3, 2026] ⚠️ AVOID: Never push to main [m:pa]\n"
            "• [March 2, 2026] Prefer small commits [m:u1]\n\n"
            "## Active warnings — do NOT repeat these\n"
            "• [March 10, 2026] ⚠️ AVOID: Do not mock the journal [m:w1]\n"
            "• [March 11, 2026] ⚠️ AVOID: Do not sleep in tests [m:w2]\n\n"
            "## Recent (last 14 days, most important first)\n"
            "• [March 14, 2026] The daemon speaks JSON lines [m:r1]\n"
            "• [March 14, 2026] Logs rotate daily [m:r3]\n"
            "• [March 13, 2026] Ports come from the env [m:r2]");
  EXPECT_EQ(reply["n"], 8);
  EXPECT_EQ(reply.begin().key(), "block");

  // Each shown entry has a use line in its own directory, and the ids are recorded as injected.
  EXPECT_EQ(used_ids(proj()),
            (std::vector<std::string>{"p1", "pa", "w1", "w2", "r1", "r3", "r2"}));
  EXPECT_EQ(used_ids(user()), (std::vector<std::string>{"u1"}));
  const auto ring = lines_of(engine()._injected_path(root_));
  ASSERT_FALSE(ring.empty());
  // One record holds the ids of both directories in display order, unlike the use logs, which are
  // split by directory.
  const Json rec = *json::parse(ring.front());
  EXPECT_EQ(rec["ws"], "ws1");
  EXPECT_EQ(rec["ids"], Json({"p1", "pa", "u1", "w1", "w2", "r1", "r3", "r2"}));
}

TEST_F(BriefingTest, EmptyMemoryGivesAnEmptyBlockAndRecordsNothing) {
  // The folder has to exist, so that a missing use log shows that nothing was written rather than
  // that there was no place to write it.
  std::filesystem::create_directories(proj());
  const Json reply = engine().briefing("ws", root_);
  EXPECT_EQ(reply, (Json{{"block", ""}, {"n", 0}}));
  EXPECT_FALSE(std::filesystem::exists(fact_vault::uses_path(fact_vault::jsonl_path(proj()))));
  EXPECT_TRUE(lines_of(engine()._injected_path(root_)).empty());
}

TEST_F(BriefingTest, WarningsBeyondTheTenthFallToRecent) {
  // Falling salience fixes the order: `w0` to `w9` fill the ten warning lines, and `w10` (0.80)
  // and `w11` (0.79) move on to the recent section. A warning already shown is not repeated there.
  for (int i = 0; i < 12; ++i) {
    put(proj(), "w" + std::to_string(i), "warning " + std::to_string(i), march(14),
        {{"polarity", "avoid"}, {"salience", 0.9 - i * 0.01}});
  }
  const std::string block = engine().briefing("ws", root_)["block"];
  const auto recent = block.substr(block.find("## Recent"));
  EXPECT_NE(recent.find("[m:w10]"), std::string::npos);
  EXPECT_NE(recent.find("[m:w11]"), std::string::npos);
  EXPECT_EQ(recent.find("[m:w9]"), std::string::npos);
  EXPECT_NE(block.find("[m:w9]"), std::string::npos);
}

TEST_F(BriefingTest, ALineThatDoesNotFitEndsItsSectionOnly) {
  const Json a = put(proj(), "a1", "short rule", march(1), {{"pinned", true}});
  put(proj(), "a2", std::string(200, 'x'), march(1), {{"pinned", true}});
  put(proj(), "a3", "tiny", march(1), {{"pinned", true}});
  const Json w = put(proj(), "w1", "brief warning", march(1), {{"polarity", "avoid"}});
  const auto now = scoring::_now_dt();
  const auto len = [&](const Json& e) {
    return static_cast<int64_t>(text::length(scoring::fmt_retrieval_entry(e, now)));
  };
  // Room for the first rule and the warning, one separator each, and 5 spare characters. `a2` does
  // not fit and closes the rules, so `a3` is not tried although it would fit; if it were shown,
  // the warning would no longer fit. Section headings are not charged, or this budget would be too
  // small.
  const int64_t budget = len(a) + 1 + len(w) + 1 + 5;
  const Json reply = engine().briefing("ws", root_, std::nullopt, budget);
  EXPECT_EQ(reply["block"],
            "## Always-true rules (pinned)\n• [March 1, 2026] short rule [m:a1]\n\n"
            "## Active warnings — do NOT repeat these\n"
            "• [March 1, 2026] ⚠️ AVOID: brief warning [m:w1]");
  EXPECT_EQ(reply["n"], 2);
}

TEST_F(BriefingTest, ACoreLongerThanTheBudgetIsShownWholeAndNothingFits) {
  write_core(proj(), std::string(50, 'c'));
  put(proj(), "p1", "rule", march(1), {{"pinned", true}});
  // The core text uses up the budget but is not cut to it. It does not count in `n`, and with no
  // entry shown no use log is made.
  const Json reply = engine().briefing("ws", root_, std::nullopt, 40);
  EXPECT_EQ(reply, (Json{{"block", std::string(50, 'c')}, {"n", 0}}));
  EXPECT_FALSE(std::filesystem::exists(fact_vault::uses_path(fact_vault::jsonl_path(proj()))));
}

TEST_F(BriefingTest, BudgetCountsCodePointsAndDefaultsToTwiceTheStoreBudget) {
  // 12 pinned lines of about 1000 characters, half of them glyphs of several bytes each.
  std::vector<Json> rules;
  for (int i = 0; i < 14; ++i) {
    rules.push_back(put(proj(), "p" + std::to_string(i), std::string(500, 'a') + [] {
      std::string s;
      for (int k = 0; k < 500; ++k) s += "\u00e9";
      return s;
    }(), march(1), {{"pinned", true}}));
  }
  const auto now = scoring::_now_dt();
  const auto cost = static_cast<int64_t>(text::length(scoring::fmt_retrieval_entry(rules[0], now))) + 1;
  // A line is 18 characters of bullet and date, 1000 of text and 7 of id, so it costs 1026 with
  // its separator, and 12001 / 1026 gives 11 lines. Counted in bytes, with two for each accented
  // letter, only 7 would fit.
  const int64_t fit = (12000 + 1) / cost;  // k lines fit while k*cost - 1 <= budget
  // The budget has to cut something, or the count would prove nothing.
  ASSERT_LT(fit, 14);
  // A missing budget and a budget of 0 both select the default.
  for (const std::optional<int64_t> budget : {std::optional<int64_t>{}, std::optional<int64_t>{0}}) {
    EXPECT_EQ(engine().briefing("ws", root_, std::nullopt, budget)["n"], fit);
  }
}

TEST_F(BriefingTest, ASalienceThatIsNoNumberReadsAsAbsentForThatEntryAlone) {
  // Read as 0.5, the bad warning sorts between the two good ones.
  put(proj(), "w1", "bad", march(14), {{"polarity", "avoid"}, {"salience", "high"}});
  put(proj(), "w2", "low", march(14), {{"polarity", "avoid"}, {"salience", 0.2}});
  put(proj(), "w3", "high", march(14), {{"polarity", "avoid"}, {"salience", 0.9}});
  put(proj(), "r1", "fine", march(14));
  const std::string block = engine().briefing("ws", root_)["block"];
  const size_t high = block.find("[m:w3]"), bad = block.find("[m:w1]"), low = block.find("[m:w2]");
  // `npos` is the largest value, so a missing `w2` would pass the last comparison; a missing `w1`
  // or `w3` already fails one of them.
  ASSERT_NE(low, std::string::npos) << block;
  EXPECT_LT(high, bad) << block;
  EXPECT_LT(bad, low) << block;
  EXPECT_NE(block.find("[m:r1]"), std::string::npos) << block;
}

}  // namespace
}  // namespace talvoreen::fact_views::test_support
