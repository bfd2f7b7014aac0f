/*
 * Checks how stored facts turn into text, from a single display line up to the budgeted injection
 * block and the sectioned channel view. Entries are built as plain JSON, wrapped into the shared
 * list both renderers take, and compared with the exact expected string, so glyphs, spacing and
 * line breaks all count. Both renderers leave out entries with a valid_to and put newer entries
 * first within a type.
 */
#include "common/errors.hpp"
#include "store/fact_vault.hpp"
#include "store/fact_vault_fixture.hpp"

namespace talvoreen::fact_vault {
namespace {

using namespace testing;

using CoreTest = StoreTest;

TEST_F(CoreTest, ReadsTrimmedTextWithLineFeedEnds) {
  EXPECT_EQ(read_core(path("mem")), "");
  // CRLF, a lone CR and LF must all come back as LF, and the trailing U+3000 shows that trimming
  // covers Unicode spaces too.
  write_file(path("mem/core.md"), "\r\n  Rules:\r\n- one\r- two\n\n\u3000");
  EXPECT_EQ(read_core(path("mem")), "Rules:\n- one\n- two");
  // The file has to go before a directory can take its name; that directory then reads as empty,
  // like a missing file.
  std::filesystem::remove(path("mem/core.md"));
  std::filesystem::create_directories(path("mem/core.md"));
  EXPECT_EQ(read_core(path("mem")), "");
  // 0xe2 opens a three-byte UTF-8 sequence but 0x28 is no continuation byte, so the read must
  // throw instead of repairing the text or returning it empty.
  write_file(path("other/core.md"), "ok \xe2\x28\xa1");
  EXPECT_THROW(read_core(path("other")), DecodeError);
}

TEST(DisplayLineTest, Table) {
  // valid_from wins over created_at, and the date is the leading part of the stored text, not a
  // parsed date, so a bare 2025 is shown as it stands. An unknown type gets the semantic bullet,
  // polarity must match avoid in lower case, and null, empty or wrongly typed fields drop their
  // part without an error.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"type", "semantic"}, {"text", "  uses tabs  "}}, "• uses tabs"},
      {{{"type", "procedural"}, {"text", "run make"}, {"created_at", "2025-03-07T12:00:00+00:00"}},
       "▸ run make  _(2025-03-07)_"},
      {{{"type", "episodic"},
        {"text", "shipped"},
        {"valid_from", "2024-01-02T00:00:00+00:00"},
        {"created_at", "2025-03-07T12:00:00+00:00"},
        {"provenance", {{"source", "x"}, {"agent_id", "codex"}}}},
       "◦ shipped  _(codex 2024-01-02)_"},
      {{{"type", "entity"}, {"text", "db.py"}, {"provenance", {{"agent_id", "a1"}}}},
       "◆ db.py  _(a1)_"},
      {{{"type", "weird"}, {"text", "x"}, {"valid_from", "2025"}}, "• x  _(2025)_"},
      {{{"text", "never force-push"}, {"polarity", "avoid"}}, "• ⚠️ AVOID: never force-push"},
      {{{"polarity", "Avoid"}, {"text", "x"}}, "• x"},
      {{{"type", "semantic"}, {"valid_from", ""}, {"created_at", nullptr}, {"provenance", "text"}},
       "• "},
      {{{"text", "two\nlines"}}, "• two\nlines"},
  };
  for (const auto& [entry, want] : cases) EXPECT_EQ(_fmt_entry(entry), want) << entry.dump();
  EXPECT_EQ(_sort_key({{"valid_from", "B"}, {"created_at", "C"}}), "B");
  // A null valid_from counts as absent, so created_at takes over.
  EXPECT_EQ(_sort_key({{"valid_from", nullptr}, {"created_at", "C"}}), "C");
  EXPECT_EQ(_sort_key(Json::object()), "");
}

// The text defaults to the id so that an expected line names its entry; created_at is left out
// entirely when no date is given.
Json entry(const std::string& id, const std::string& type, const std::string& when,
           const std::string& text = "") {
  Json e = {{"id", id}, {"type", type}, {"text", text.empty() ? id : text}};
  if (!when.empty()) e["created_at"] = when;
  return e;
}

TEST(InjectionTest, EmptyInputsAndCoreAlone) {
  EXPECT_EQ(select_for_injection({}), "");
  EXPECT_EQ(select_for_injection({}, "  core rules \n"), "core rules");
}

TEST(InjectionTest, OrderPinnedBoostedThenTypeRankNewestFirst) {
  Json pinned_old = entry("p1", "episodic", "2025-01-01");
  pinned_old["pinned"] = true;
  Json pinned_new = entry("p2", "semantic", "2025-02-01");
  pinned_new["pinned"] = true;
  pinned_new["valid_from"] = "2025-02-01";
  Json gone = entry("gone", "semantic", "2025-09-09");
  // valid_to keeps this entry out although the boost list below names it.
  gone["valid_to"] = "2025-09-10";
  Json sem_number = entry("sem_number", "semantic", "");
  // 20250701 sorts as newer than 2025-05-01 because its fifth character, 0, compares greater than
  // the hyphen.
  sem_number["created_at"] = 20250701;  // not a text: sorted by its text form
  const EntryList entries = share({
      entry("other", "mystery", "2025-12-01"),
      entry("epi", "episodic", "2025-06-01"),
      entry("sem_old", "semantic", "2025-01-01"),
      entry("sem_nodate", "semantic", ""),
      sem_number,
      entry("sem_twin", "semantic", "2025-01-01"),  // the same date as sem_old: after it
      entry("sem_new", "semantic", "2025-05-01"),
      entry("ent", "entity", "2025-04-01"),
      entry("proc", "procedural", "2025-03-01"),
      entry("boost_old", "episodic", "2024-01-01"),
      entry("boost_new", "mystery", "2024-06-01"),
      pinned_old,
      pinned_new,
      gone,
  });
  // The budget is large enough that order alone decides the result. p1 is both pinned and boosted
  // yet appears once, among the pinned lines; the boosted pair comes out by date, not by type rank
  // or in the order listed here.
  const std::string block =
      select_for_injection(entries, "", 100000, {"boost_old", "boost_new", "p1", "gone"});
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t nl = block.find('\n', start);
    // On the last line nl is npos, and substr clamps the huge count to the rest of the string.
    lines.push_back(block.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "• p2  _(2025-02-01)_", "◦ p1  _(2025-01-01)_",
                       "• boost_new  _(2024-06-01)_",
                       "◦ boost_old  _(2024-01-01)_", "• sem_number  _(20250701)_", "• sem_new  _(2025-05-01)_",
                       "• sem_old  _(2025-01-01)_", "• sem_twin  _(2025-01-01)_", "• sem_nodate", "▸ proc  _(2025-03-01)_",
                       "◆ ent  _(2025-04-01)_", "◦ epi  _(2025-06-01)_",
                       "• other  _(2025-12-01)_"}));
}

TEST(InjectionTest, BudgetCountsCodePointsAndSkipsOnlyWhatDoesNotFit) {
  // "• " + 4 letters = 6 code points, cost 7 (the é and the bullet are one each).
  const EntryList entries = share({entry("a", "semantic", "", "long long line"),
                                     entry("b", "semantic", "", "\u00e9\u00e9\u00e9\u00e9"),
                                     entry("c", "semantic", "", "cccc")});
  // Core "xyz" uses 3; the long line (cost 17) does not fit, the two short ones do exactly.
  EXPECT_EQ(select_for_injection(entries, " xyz ", 3 + 7 + 7),
            "xyz\n• \u00e9\u00e9\u00e9\u00e9\n• cccc");
  // One less leaves 6 after the core and the first short line, and the second needs 7.
  EXPECT_EQ(select_for_injection(entries, " xyz ", 3 + 7 + 6), "xyz\n• \u00e9\u00e9\u00e9\u00e9");
}

TEST(InjectionTest, PinnedLinesOverflowAndUseUpTheBudget) {
  Json pin = entry("p", "semantic", "", "a pinned line well over budget");
  pin["pinned"] = true;
  const EntryList entries = share({entry("s", "semantic", "", "s"), pin});
  // The pinned line costs 33 and is charged first, so s, which needs only 4, finds no room
  // although it leads the list.
  EXPECT_EQ(select_for_injection(entries, "", 10), "• a pinned line well over budget");
  // The core goes in whole even over budget, and boosting s does not exempt it from the budget as
  // pinning would.
  EXPECT_EQ(select_for_injection(entries, "a core text longer than the budget", 5, {"s"}),
            "a core text longer than the budget\n• a pinned line well over budget");
  EXPECT_EQ(select_for_injection(entries, "", -1), "• a pinned line well over budget");
  EXPECT_EQ(select_for_injection(entries, "", 4), "• a pinned line well over budget");
  EXPECT_EQ(select_for_injection(share({entry("s", "semantic", "", "s")}), "", 4), "• s");
}

TEST(ViewTest, EmptyAndOtherTypesOnly) {
  EXPECT_EQ(render_view({}), "# Channel memory\n\n_(empty)_\n");
  Json gone = entry("gone", "semantic", "");
  gone["valid_to"] = "T";
  EXPECT_EQ(render_view(share({gone})), "# Channel memory\n\n_(empty)_\n");
  // A live entry of unknown type suppresses the empty marker but has no section, so only the
  // heading remains.
  EXPECT_EQ(render_view(share({entry("x", "mystery", "")})), "# Channel memory\n");
}

TEST(ViewTest, SectionsInTypeOrderNewestFirst) {
  Json gone = entry("gone", "entity", "2025-01-01");
  gone["valid_to"] = "T";
  const EntryList entries = share({
      entry("e1", "episodic", "2025-01-01"), entry("s1", "semantic", "2025-01-01"),
      entry("s2", "semantic", "2025-02-01"), entry("x", "mystery", "2025-01-01"),
      entry("n1", "entity", "2025-01-01"),   entry("s3", "semantic", "2025-02-01"), gone});
  // s2 and s3 share a date and keep their input order. A type without entries, here procedural,
  // gets no heading.
  EXPECT_EQ(render_view(entries),
            "# Channel memory\n\n"
            "## Facts & decisions\n"
            "• s2  _(2025-02-01)_\n• s3  _(2025-02-01)_\n• s1  _(2025-01-01)_\n\n"
            "## Entities & files\n"
            "◆ n1  _(2025-01-01)_\n\n"
            "## Events\n"
            "◦ e1  _(2025-01-01)_\n");
}

}  // namespace
}  // namespace talvoreen::fact_vault
