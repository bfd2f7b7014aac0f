// Reply rendering, golden texts: raw JSON, the daemon's block, capped rows with their tags and
// markers, and the cost footer.
#include "gateway/reply_rendering.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "provenance/git_repo.hpp"

namespace talvoreen::gateway {
namespace {

using provenance::testing::GitRepo;

// Compares the text that `_render`, `_line` and `_cost_footer` produce with golden strings. Tables
// pair a parsed JSON reply or row with its exact text, and a trace names the failing case. For
// long replies `memory_rows` builds the input while `row_lines` and `more` build the expected
// output, so these helpers must keep the same id and text format. The code state test works on a
// real git repository instead, whose files it changes in a set order before rendering.
Json parse(const std::string& text) { return Json::parse(text); }

// `n` memory rows "fact 0" .. "fact n-1" with ids id000000000 ...
Json memory_rows(int n) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) {
    rows.push_back({{"id", fmt::format("{:012d}", i)}, {"text", fmt::format("fact {}", i)}});
  }
  return rows;
}

// The range is half-open: `row_lines(0, 10)` gives facts 0 to 9, and equal bounds give an empty
// string. Newlines go only between rows, because `more` brings its own leading newline.
std::string row_lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) {
    if (!out.empty()) out += "\n";
    out += fmt::format("[m:{:012d}] fact {}", i, i);
  }
  return out;
}

// `k` is the number of rows left out, not the number shown: 30 rows capped at 25 need `more(5)`.
std::string more(int k) {
  return fmt::format("\n\u2026 +{} more \u2014 raise `limit`, or `get(id)` for full detail", k);
}

// Pins which form wins. `get`, a true `verbose`, an `error` key (even a null one) and a reply that
// is not an object all give raw JSON. Otherwise a text block is used, or rows from whichever list
// is present, and a reply with neither, such as that of `ask`, stays raw JSON.
TEST(Render, ChoosesRawJsonBlockOrRows) {
  struct Case {
    const char* name;
    Json resp;
    Json args;
    std::string text;
  };
  // Edge cases worth keeping: `verbose` 0 counts as unset, a block that is the number 5 is passed
  // over for `items`, and an `events` value that is text gives way to `results`. An empty
  // `entries` list beats the block of `history`. Followups that are not strings print as `None`
  // and `True`, and an empty followups list adds no line.
  const Case cases[] = {
      {"get", parse(R"({"entry": {"text": "é"}, "block": "b"})"), Json::object(),
       "{\"entry\": {\"text\": \"\xc3\xa9\"}, \"block\": \"b\"}"},
      {"recall", parse(R"({"block": "b"})"), parse(R"({"verbose": true})"), R"({"block": "b"})"},
      {"recall", parse(R"({"block": "b"})"), parse(R"({"verbose": 0})"), "b"},
      {"search", parse(R"({"error": "models-offline", "unavailable": true, "entries": []})"),
       Json::object(), R"({"error": "models-offline", "unavailable": true, "entries": []})"},
      {"list", parse(R"({"error": null})"), Json::object(), R"({"error": null})"},
      {"recall", parse(R"([1, 2.5, "x"])"), Json::object(), R"([1, 2.5, "x"])"},
      {"recall", parse(R"({"block": ""})"), Json::object(), "(no memories in scope)"},
      {"recap", parse(R"({"block": "B", "new": 1, "retired": 0})"), Json::object(), "B"},
      {"history", parse(R"j({"block": "(no entries with subject 'x')", "n": 0, "entries": []})j"),
       Json::object(), "(no matches)"},
      {"search", parse(R"({"entries": []})"), Json::object(), "(no matches)"},
      {"list", parse(R"({"block": 5, "items": [{"text": "t"}]})"), Json::object(), "t"},
      {"events", parse(R"({"events": "no", "results": [{"text": "from results"}]})"),
       Json::object(), "from results"},
      {"ask", parse(R"({"answer": "42", "ctx_chars": 1200})"), Json::object(),
       R"({"answer": "42", "ctx_chars": 1200})"},
      {"remember", parse(R"({"ok": true, "salience": 0.7, "tiny": 1e-05, "big": 1e+16})"),
       Json::object(), R"({"ok": true, "salience": 0.7, "tiny": 1e-05, "big": 1e+16})"},
      {"deep_recall", parse(R"({"block": "B", "followups": ["a", "b"]})"), Json::object(),
       "B\n\n[also searched] a; b"},
      {"deep_recall", parse(R"({"block": "B", "followups": [1, null, true]})"), Json::object(),
       "B\n\n[also searched] 1; None; True"},
      {"deep_recall", parse(R"({"block": "B", "followups": []})"), Json::object(), "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.resp.dump());
    EXPECT_EQ(_render(c.name, c.resp, c.args), c.text);
  }
}

// Without a limit the cap depends on the tool: 25 rows for `list` and `recap`, 12 for `related`,
// 10 for `search`.
TEST(Render, CapsRowsAndSaysHowManyWereLeftOut) {
  const Json thirty{{"entries", memory_rows(30)}};
  EXPECT_EQ(_render("list", thirty, Json::object()), row_lines(0, 25) + more(5));
  EXPECT_EQ(_render("search", thirty, Json::object()), row_lines(0, 10) + more(20));
  EXPECT_EQ(_render("related", thirty, Json::object()), row_lines(0, 12) + more(18));
  EXPECT_EQ(_render("recap", Json{{"items", memory_rows(30)}}, Json::object()),
            row_lines(0, 25) + more(5));

  // 150 rows exceed the highest cap, 100, so the limit of 500 shows the clamp and not just the end
  // of the list.
  const Json many{{"entries", memory_rows(150)}};
  struct Case {
    Json limit;
    int shown;
  };
  // A limit is read as a number where possible: "7" and 7.9 both give 7, and true gives 1. Null,
  // "abc", an array and the number 0 fall back to the 10 of `search`, yet the text "0" really
  // means none. A negative limit drops rows from the end, so -2 shows 150 - 2 = 148, past the
  // usual cap of 100, and -1e300 leaves nothing.
  const Case limits[] = {{500, 100}, {0, 10},      {"abc", 10},         {"7", 7},
                         {-2, 148},  {7.9, 7},     {Json(nullptr), 10}, {true, 1},
                         {"0", 0},   {1e300, 100}, {-1e300, 0},         {Json::array({3}), 10}};
  for (const Case& c : limits) {
    SCOPED_TRACE(c.limit.dump());
    const std::string text = _render("search", many, Json{{"limit", c.limit}});
    // With no row shown the empty-result text takes their place, and the more-line still follows
    // it, counting all 150 rows.
    const std::string lines = c.shown == 0 ? "(no matches)" : row_lines(0, c.shown);
    EXPECT_EQ(text, lines + (c.shown < 150 ? more(150 - c.shown) : ""));
  }
}

// Pins the order of a memory line: id tag, trimmed text, type, salience, use count, score, then
// the markers. A part that is missing or has the wrong type disappears together with its
// separator.
TEST(Render, MemoryRowLines) {
  struct Case {
    Json row;
    std::string line;
  };
  // The use count is the first nonzero one of `helpful_count`, `uses` and `used`, so 0, 3, 4 gives
  // 3. Salience and score have two decimals, and the exact tie 0.125 becomes 0.12. Polarity is
  // matched by case: "avoid" is marked, "AVOID" is not. An empty text with an id keeps the tag and
  // its trailing space.
  const Case cases[] = {
      {parse(R"({"id": "3f9a0c21b7de", "text": " Build with ./build.sh, not make. ",
                 "type": "procedural", "salience": 0.7, "helpful_count": 2, "score": 0.834,
                 "pinned": true})"),
       "[m:3f9a0c21b7de] Build with ./build.sh, not make. \u00b7 procedural \u00b7 0.70 \u00b7 "
       "2\u00d7 \u00b7 score 0.83 \U0001F4CC"},
      {parse(R"({"text": "never use rm -rf", "polarity": "avoid", "code_changed": true})"),
       "never use rm -rf \u26A0AVOID \u26A0verify"},
      {parse(R"({"text": "t", "helpful_count": 0, "uses": 0, "used": 4})"), "t \u00b7 4\u00d7"},
      {parse(R"({"text": "t", "helpful_count": 0, "uses": 3, "used": 4})"), "t \u00b7 3\u00d7"},
      {parse(R"({"text": "t", "salience": 1, "score": 0.125})"), "t \u00b7 1.00 \u00b7 score 0.12"},
      {parse(R"({"text": "t", "salience": "high", "score": true, "polarity": "AVOID"})"), "t"},
      {parse(R"({"text": null})"), ""},
      {parse(R"({"text": false, "id": ""})"), ""},
      {parse(R"({"text": "", "id": "abc"})"), "[m:abc] "},
      {parse(R"({"text": "ünï", "type": "entity"})"), "\u00fcn\u00ef \u00b7 entity"},
      {parse(R"({"text": 12})"), "12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.dump());
    EXPECT_EQ(_line(c.row), c.line);
  }
}

// Rows without a `text` key are laid out as events: a time or commit, a kind, a file, then PASS or
// FAIL. Values that are not objects print as themselves, with null as `None`.
TEST(Render, EventRowsAndOtherValues) {
  struct Case {
    Json row;
    std::string line;
  };
  // Empty values are skipped when the time is chosen, so an empty `when` and a `date` of 0 leave
  // `ts`, 5. A missing file keeps its place before a verdict, hence the two spaces in "command
  // PASS", but trailing gaps are trimmed. A null `ok` gives no verdict, while 0 counts as FAIL.
  const Case cases[] = {
      {parse(R"({"when": "2025-03-02T10:14:07", "kind": "test_run",
                 "file": "tests/test_api.py", "ok": false})"),
       "2025-03-02T10:14:07 test_run tests/test_api.py FAIL"},
      {parse(R"({"date": "2025-03-02", "action": "command", "ok": true})"),
       "2025-03-02 command  PASS"},
      {parse(R"({"id": "abc", "ts": "t", "op": "edit", "ok": 0})"), "t edit  FAIL"},
      {parse(R"({"commit": "c0ffee", "kind": "edit", "ok": null, "file": "a.py"})"),
       "c0ffee edit a.py"},
      {parse(R"({"when": "", "date": 0, "ts": 5, "kind": "k"})"), "5 k"},
      {parse(R"({"ev": 3})"), ""},
      {Json("plain text row"), "plain text row"},
      {Json(7), "7"},
      {Json(nullptr), "None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.dump());
    EXPECT_EQ(_line(c.row), c.line);
  }
  // Rows that render to nothing are left out; the more-line counts rows, not lines.
  const Json resp = parse(R"({"events": [{"ev": 1}, {"text": "kept"}, {"ev": 2}, {"text": "x"}]})");
  // The limit is applied before empty rows are dropped: the first three rows yield only "kept",
  // and the fourth is counted as left out instead of filling the gap.
  EXPECT_EQ(_render("events", resp, parse(R"({"limit": 3})")), "kept" + more(1));
}

// The elapsed time is passed in as a fixed 85, so the footers do not depend on the speed of the
// machine.
TEST(CostFooter, CountsTokensMillisecondsAndHops) {
  struct Case {
    Json resp;
    std::string body;
    std::string footer;
  };
  // Tokens are estimated as a quarter of the characters: 1370 / 4 = 342.5 is shown as 342. A
  // one-character body still counts as 1.
  const std::string body1370(1370, 'x');
  // An integer `n` overrides the length of the list, so 12 wins over three entries, but 2.0 is
  // ignored and the three `history` items are counted. Without a list or count the results part is
  // missing. Hops are the followups plus the first search: two followups make 3.
  const Case cases[] = {
      {Json{{"entries", memory_rows(7)}}, body1370,
       "\n\u2014 7 results \u00b7 ~342 tok \u00b7 85ms"},
      {parse(R"({"block": "x"})"), "x", "\n\u2014 ~1 tok \u00b7 85ms"},
      {parse(R"({"entries": [], "n": 12})"), "abcdefgh",
       "\n\u2014 12 results \u00b7 ~2 tok \u00b7 85ms"},
      {Json{{"entries", memory_rows(3)}, {"n", 12}}, "x",
       "\n\u2014 12 results \u00b7 ~1 tok \u00b7 85ms"},
      {Json{{"entries", memory_rows(1)}}, "x", "\n\u2014 1 result \u00b7 ~1 tok \u00b7 85ms"},
      {parse(R"({"entries": []})"), "(no matches)", "\n\u2014 0 results \u00b7 ~3 tok \u00b7 85ms"},
      {parse(R"({"n": 2.0, "history": [1, 2, 3]})"), "x",
       "\n\u2014 3 results \u00b7 ~1 tok \u00b7 85ms"},
      {parse(R"({"block": "B", "followups": ["a", "b"]})"), "x",
       "\n\u2014 ~1 tok \u00b7 85ms \u00b7 3 hops"},
      {Json("text"), "x", "\n\u2014 ~1 tok \u00b7 85ms"},
      // Characters, not bytes: eight two-byte letters are two tokens.
      {parse(R"({"block": "x"})"), "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "\n\u2014 ~2 tok \u00b7 85ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resp.dump());
    EXPECT_EQ(_cost_footer(c.resp, c.body, 85), c.footer);
  }
}

// The code state marker of rows with anchored files, from the project's real git state; git runs
// once per root for a reply.
TEST(Render, RowsCarryTheCodeStateOfTheirFirstFile) {
  GitRepo repo;
  repo.write("src/app.py", "print(1)\n");
  repo.write("src/lib.py", "x = 1\n");
  repo.write("docs/readme.md", "r\n");
  repo.commit("first");
  // Changed after the commit, so this file is tracked but differs from the committed content.
  // Moving the write above the commit would turn its expected marker into committed.
  repo.write("src/lib.py", "x = 2\n");
  std::remove(repo.path("docs/readme.md").c_str());
  // Never added to git, and still expected to read as uncommitted.
  repo.write("notes/new.md", "n\n");

  // The first row lists a committed file before a deleted one, which shows that only the first
  // decides. The bare name `lib.py` has to be found as `src/lib.py`. A `files` value that is plain
  // text gives no marker, even though it names a tracked file.
  const Json resp = parse(R"({"entries": [
      {"id": "aaaaaaaaaaaa", "text": "app", "files": ["src/app.py", "docs/readme.md"]},
      {"id": "bbbbbbbbbbbb", "text": "lib", "files": ["lib.py"]},
      {"id": "cccccccccccc", "text": "readme", "files": ["docs/readme.md"]},
      {"id": "dddddddddddd", "text": "new", "files": ["notes/new.md"]},
      {"id": "eeeeeeeeeeee", "text": "none", "files": ["nowhere.py"]},
      {"id": "ffffffffffff", "text": "text files", "files": "src/app.py"}]})");
  EXPECT_EQ(_render("list", resp, Json{{"root", repo.root()}}),
            "[m:aaaaaaaaaaaa] app \u2691committed\n"
            "[m:bbbbbbbbbbbb] lib \u2691uncommitted\n"
            "[m:cccccccccccc] readme \u2691deleted\n"
            "[m:dddddddddddd] new \u2691uncommitted\n"
            "[m:eeeeeeeeeeee] none\n"
            "[m:ffffffffffff] text files");
  // Outside a work tree, and without a root, no row carries a state.
  talvoreen::testing::ScopedTempDir plain("plain");
  EXPECT_EQ(_render("list", resp, Json{{"root", plain.path()}}).find("\u2691"), std::string::npos);
  // A root that is not text is treated like a missing one and must not make the rendering fail.
  EXPECT_EQ(_render("list", resp, Json{{"root", 5}}).find("\u2691"), std::string::npos);
}

}  // namespace
}  // namespace talvoreen::gateway
