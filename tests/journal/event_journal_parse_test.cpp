// Transcript parsing: kinds, stored paths, outcomes, widths, scaffolding, enclosing definitions.
#include <sys/stat.h>

#include <filesystem>

#include "common/text.hpp"
#include "journal/event_journal_test_support.hpp"

namespace talvoreen::event_journal::testing {
namespace {

using ParseTest = JournalTest;

// The pointer leads into the caller's vector and is valid only while that vector is unchanged. The
// first event with the id wins, and nullptr means there is none.
const Json* find_tid(const std::vector<Json>& events, const std::string& tid) {
  for (const Json& e : events) {
    if (e["tid"] == tid) return &e;
  }
  return nullptr;
}

TEST_F(ParseTest, MixedTurnGivesOneEventPerCallInBlockOrder) {
  // The parse below runs with false as its second argument and so looks up enclosing definitions
  // in the real file. The edit's old text is the line under "def load", which gives the symbol
  // "load".
  write_file(root + "/src/app.py", "def load(raw_text):\n    return parse(raw_text)\n");
  const std::vector<Json> events =
      parse_events(fixture("turn_mixed.jsonl", root, home), false, root);

  std::vector<std::string> tids;
  for (const Json& e : events) tids.push_back(e["tid"]);
  EXPECT_EQ(tids, (std::vector<std::string>{"t_read", "t_test", "t_grep", "t_edit", "t_multi",
                                            "t_write", "t_glob", "t_task", "t_mcp", "t_cmd",
                                            "t_todo", "t_nots"}));

  // Whole records for the calls of the first assistant line: same `at`, keys in written order.
  EXPECT_EQ(json::render(events[0]),
            R"({"ev": "file_view", "at": "2025-03-01T12:00:01", "tool": "Read", "ok": true, )"
            R"("tid": "t_read", "path": "./src/app.py"})");
  // The root inside a command is shortened as well, which leaves "cd ." at the front.
  EXPECT_EQ(json::render(events[1]),
            R"({"ev": "test_run", "at": "2025-03-01T12:00:01", "tool": "Bash", "ok": false, )"
            R"("tid": "t_test", "cmd": "cd . && pytest -q tests"})");
  EXPECT_EQ(json::render(events[2]),
            R"({"ev": "inspect", "at": "2025-03-01T12:00:01", "tool": "Grep", "ok": null, )"
            R"("tid": "t_grep", "path": "./src", "cmd": "def load"})");

  const Json& edit = *find_tid(events, "t_edit");
  EXPECT_EQ(json::render(edit),
            R"({"ev": "file_edit", "at": "2025-03-01T12:00:05", "tool": "Edit", "ok": true, )"
            R"("tid": "t_edit", "path": "./src/app.py", "old": "    return parse(raw_text)\n", )"
            R"("new": "    return parse(raw_text or '')\n", "symbol": "load"})");

  // In path and cmd, null stands for a key the event does not have. In ok it means that the
  // outcome is unknown.
  struct Want {
    std::string tid, ev;
    Json ok;
    Json path, cmd;
  };
  const std::vector<Want> wants = {
      {"t_multi", "file_edit", true, "./src/app.py", nullptr},
      {"t_write", "file_create", false, "./tmp/scratch.py", nullptr},
      {"t_glob", "inspect", nullptr, nullptr, "**/*.py"},
      {"t_task", "subagent", true, nullptr, "survey the parser"},
      {"t_mcp", "mcp_call", nullptr, nullptr, nullptr},
      {"t_cmd", "command", true, nullptr, "pip install -e ~/lib"},
      {"t_todo", "tool", true, nullptr, nullptr},
      {"t_nots", "file_view", nullptr, "./README.md", nullptr},
  };
  for (const Want& w : wants) {
    const Json* e = find_tid(events, w.tid);
    // ASSERT, because the lines below dereference the pointer.
    ASSERT_NE(e, nullptr) << w.tid;
    EXPECT_EQ((*e)["ev"], w.ev) << w.tid;
    EXPECT_EQ((*e)["ok"], w.ok) << w.tid;
    EXPECT_EQ(json::get(*e, "path"), w.path) << w.tid;
    EXPECT_EQ(json::get(*e, "cmd"), w.cmd) << w.tid;
  }
  // A MultiEdit has no old_string of its own; a Write carries its content and is scaffolding.
  EXPECT_FALSE(find_tid(events, "t_multi")->contains("old"));
  // The text is stored although the call failed (its ok is false in the table above).
  EXPECT_EQ((*find_tid(events, "t_write"))["new"], "print(\"DEBUG value\", x)\n");
  EXPECT_EQ((*find_tid(events, "t_write"))["scaffold"], 1);
  // A missing time is stored as an empty string and not as null.
  EXPECT_EQ((*find_tid(events, "t_nots"))["at"], "");
}

TEST_F(ParseTest, OnlyLineFeedsEndTranscriptLines) {
  const std::vector<Json> events =
      parse_events(fixture("turn_linebreaks.jsonl", root, home), true, root);
  // Some line splitters also break at U+2028, U+2029 or U+0085. Doing so here would cut JSON lines
  // inside their strings and lose events, so the count is checked before anything is indexed.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["ev"], "test_run");
  EXPECT_EQ(events[0]["cmd"], "echo 'a\u2028b' && pytest -q");
  EXPECT_EQ(events[0]["ok"], true);
  EXPECT_EQ(events[1]["old"], "first\u2029second");
  EXPECT_EQ(events[1]["new"], "third\u0085fourth");
  EXPECT_EQ(events[1]["ok"], true);
  EXPECT_EQ(events[2]["ok"], false);
  // The separators stay raw in the written line, which still is one line.
  const std::string line = json::render_line(events[1]);
  EXPECT_NE(line.find("\u2029"), std::string::npos);
  // The first line feed is also the last character, so the rendered record can be appended to a
  // log as one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST_F(ParseTest, AMalformedLineIsSkippedAlone) {
  const std::vector<Json> events =
      parse_events(fixture("turn_malformed.jsonl", root, home), true, root);
  // Two events show that the calls on both sides of the bad lines survive, and that the id of an
  // open call is remembered across them.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["tid"], "t_good1");
  EXPECT_EQ(events[0]["ok"], false);  // its result comes after the bad lines
  EXPECT_EQ(events[1]["tid"], "t_good2");
  EXPECT_EQ(events[1]["path"], "./Makefile");
  EXPECT_EQ(events[1]["ok"], true);
}

TEST_F(ParseTest, IsErrorDecidesTheOutcome) {
  // Each pair is the is_error value and the ok it must give. Values that count as empty (false, 0,
  // "", {} and null) mean success, and the others mean failure, whatever their type.
  const std::vector<std::pair<Json, Json>> cases = {
      {true, false},     {1, false},  {"yes", false}, {Json::array({1}), false},
      {Json{{"a", 1}}, false}, {false, true}, {0, true},      {"", true},
      {Json::object(), true},  {nullptr, true},
  };
  for (const auto& [is_error, want] : cases) {
    // The key is written even when its value is null, so the last case tests an explicit null and
    // not a missing key.
    Json block{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"is_error", is_error}};
    const std::string text =
        assistant(Json::array({tool_use("t1", "Bash", {{"command", "ls"}})})) +
        tline(Json{{"type", "user"}, {"message", {{"content", Json::array({block})}}}});
    const std::vector<Json> events = parse_events(text, true);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["ok"], want) << is_error.dump();
  }
}

TEST_F(ParseTest, ResultsReachOnlyEarlierCallsOfTheSameText) {
  // A result before its call is ignored; two calls with one id give two events and the result
  // that follows reaches the later one.
  const std::string text = result("dup") +
                           assistant(Json::array({tool_use("dup", "Bash", {{"command", "a"}})})) +
                           assistant(Json::array({tool_use("dup", "Bash", {{"command", "b"}})})) +
                           result("dup", true);
  const std::vector<Json> events = parse_events(text, true);
  ASSERT_EQ(events.size(), 2u);
  // The second call took over the id, so the failure goes to it and the first call stays without
  // an outcome.
  EXPECT_TRUE(events[0]["ok"].is_null());
  EXPECT_EQ(events[1]["ok"], false);
}

TEST_F(ParseTest, CallsWithoutIdOrOfUnknownShapeGiveNoEvent) {
  // Complete except for its id. Without one no result could ever be matched to the call, so it is
  // dropped.
  Json no_id{{"type", "tool_use"}, {"name", "Write"}, {"input", {{"file_path", "/tmp/x.py"}}}};
  // The other shapes are a bare string and a text block among the content items, content that is
  // one string instead of a list, and a line of type "system".
  const std::string text =
      assistant(Json::array({no_id, "just text", Json{{"type", "text"}, {"text", "hi"}}})) +
      tline(Json{{"type", "user"}, {"message", {{"content", "a plain prompt"}}}}) +
      tline(Json{{"type", "system"}, {"message", {{"content", Json::array({no_id})}}}});
  EXPECT_TRUE(parse_events(text, true).empty());
}

TEST_F(ParseTest, TimestampsAreCutTo19Characters) {
  // The first value has 24 characters, and keeping 19 drops ".789Z". A shorter value is kept
  // whole, and null and 0 both become the empty string.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"2025-03-01T12:34:56.789Z", "2025-03-01T12:34:56"},
      {"2025-03-01", "2025-03-01"},
      {"", ""},
      {nullptr, ""},
      {0, ""},
  };
  for (const auto& [ts, want] : cases) {
    Json line{{"type", "assistant"},
              {"timestamp", ts},
              {"message", {{"content", Json::array({tool_use("t", "LS", Json::object())})}}}};
    const std::vector<Json> events = parse_events(tline(line), true);
    ASSERT_EQ(events.size(), 1u) << ts.dump();
    EXPECT_EQ(events[0]["at"], want) << ts.dump();
  }
}

TEST(Classify, KindsPathsAndDetails) {
  // Longer than the 120 characters that a pattern keeps, so the cut shows in the result.
  const std::string long_pattern(500, 'p');
  struct Case {
    std::string name;
    Json input;
    std::string kind, path;
    // No detail at all differs from an empty one: Bash without a command gives "", while WebFetch
    // without input gives nothing.
    std::optional<std::string> detail;
  };
  // file_path goes before path, but an empty file_path falls through to path. Test commands are
  // found by words anywhere in the command, with letter case: "pip install pytest-cov" counts,
  // "PYTEST -q" and "mytox" do not. For Grep, query goes before pattern. The mcp and Task cases
  // ignore a path they are given.
  const std::vector<Case> cases = {
      {"Edit", {{"file_path", "/a.py"}, {"path", "/b.py"}}, "file_edit", "/a.py", std::nullopt},
      {"NotebookEdit", {{"notebook_path", "/n.ipynb"}}, "file_edit", "/n.ipynb", std::nullopt},
      {"Write", {{"file_path", ""}, {"path", "/w.py"}}, "file_create", "/w.py", std::nullopt},
      {"Read", {{"file_path", "/r.py"}}, "file_view", "/r.py", std::nullopt},
      {"Bash", {{"command", "pytest -q"}}, "test_run", "", "pytest -q"},
      {"Bash", {{"command", "pip install pytest-cov"}}, "test_run", "", "pip install pytest-cov"},
      {"Bash", {{"command", "python3 -m unittest"}}, "test_run", "", "python3 -m unittest"},
      {"Bash", {{"command", "python tests/check_test.py"}}, "test_run", "", "python tests/check_test.py"},
      {"Bash", {{"command", "cargo  test --all"}}, "test_run", "", "cargo  test --all"},
      {"Bash", {{"command", "PYTEST -q"}}, "command", "", "PYTEST -q"},
      {"Bash", {{"command", "mytox"}}, "command", "", "mytox"},
      {"Bash", Json::object(), "command", "", ""},
      {"Grep", {{"query", "q"}, {"pattern", "p"}}, "inspect", "", "q"},
      {"Grep", {{"pattern", long_pattern}, {"path", "/src"}}, "inspect", "/src",
       long_pattern.substr(0, 120)},
      {"WebFetch", Json::object(), "inspect", "", std::nullopt},
      {"mcp__git__status", {{"path", "/repo"}}, "mcp_call", "", std::nullopt},
      {"Task", {{"description", "look"}, {"path", "/x"}}, "subagent", "", "look"},
      {"Agent", Json::object(), "subagent", "", std::nullopt},
      {"TodoWrite", {{"path", "/t"}}, "tool", "/t", std::nullopt},
  };
  for (const Case& c : cases) {
    // _classify works on the raw input, so the paths here are still absolute. Shortening them is
    // left to parse_events.
    const Classified got = _classify(c.name, c.input);
    EXPECT_EQ(got.kind, c.kind) << c.name << " " << c.input.dump();
    EXPECT_EQ(got.path, c.path) << c.name;
    EXPECT_EQ(got.detail, c.detail) << c.name << " " << c.input.dump();
  }
}

// std::string(n, c) repeats one byte, so a character of several bytes such as "ü" needs this loop.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(ParseTest, WidthsCountCodePointsAfterRootReplacement) {
  // After the root is replaced, the first path is "./é" and 340 letters, 343 characters, and is
  // cut to 300. The command is "cat ./" and 300 letters, 306 characters, and is cut to 200.
  // Cutting before the replacement would leave fewer than 200, because the root is longer than the
  // dot. Counting bytes would also fall short, since "ü" takes two.
  const std::string tail = std::string(340, 'a');
  const std::string text =
      assistant(Json::array({tool_use("t1", "Read", {{"file_path", root + "/é" + tail}}),
                             tool_use("t2", "Bash", {{"command", "cat " + root + "/" + repeat("ü", 300)}}),
                             tool_use("t3", "Edit", {{"file_path", "/x"},
                                                     {"old_string", std::string(500, 'o')},
                                                     {"new_string", "ñ" + std::string(500, 'n')}})}));
  const std::vector<Json> events = parse_events(text, true, root);
  ASSERT_EQ(events.size(), 3u);
  const std::string path = events[0]["path"];
  EXPECT_EQ(text::length(path), 300u);
  EXPECT_TRUE(path.starts_with("./é"));
  const std::string cmd = events[1]["cmd"];
  EXPECT_EQ(text::length(cmd), 200u);
  EXPECT_TRUE(cmd.starts_with("cat ./üü"));
  // The old text had 500 characters and the new one 501. Each is cut to 400 on its own.
  EXPECT_EQ(text::length(events[2]["old"].get<std::string>()), 400u);
  EXPECT_EQ(text::length(events[2]["new"].get<std::string>()), 400u);
}

TEST_F(ParseTest, EditTextsFollowOldStringPresence) {
  const std::string text = assistant(Json::array({
      tool_use("empty_old", "Edit", {{"file_path", "/x"}, {"old_string", ""}}),
      tool_use("no_old", "Edit", {{"file_path", "/x"}, {"new_string", "n"}}),
      tool_use("null_old", "Edit", {{"file_path", "/x"}, {"old_string", nullptr}, {"new_string", "n"}}),
      tool_use("create", "Write", {{"file_path", "/x"}, {"content", "naïve — ok"}}),
      tool_use("create_null", "Write", {{"file_path", "/x"}, {"content", nullptr}}),
  }));
  const std::vector<Json> events = parse_events(text, true, root);
  ASSERT_EQ(events.size(), 5u);
  // An old_string that is present but empty still marks an edit with texts, and the missing
  // new_string is then stored as "".
  EXPECT_EQ(events[0]["old"], "");
  EXPECT_EQ(events[0]["new"], "");
  // Index 1 has no old_string, index 2 has a null one, and index 4 is a creation with null
  // content. In each case both keys are left out and not stored as empty strings.
  for (size_t i : {1, 2, 4}) {
    EXPECT_FALSE(events[i].contains("old")) << i;
    EXPECT_FALSE(events[i].contains("new")) << i;
  }
  EXPECT_NE(json::render_line(events[3]).find("\"new\": \"naïve — ok\""), std::string::npos);
}

TEST(Scaffold, PathsAndContentOfEditsAndCreations) {
  // An empty new_text leaves the key out, so those cases are judged by kind and path alone.
  const auto ev = [](const std::string& kind, const std::string& path, const std::string& new_text) {
    Json rec{{"ev", kind}, {"path", path}};
    if (!new_text.empty()) rec["new"] = new_text;
    return rec;
  };
  // File names are matched without letter case, as Debug_Trace.PY shows, but "reproduce.txt" is
  // not taken for a "repro" name. A view never counts, even below tmp. In the content, "DEBUG" in
  // a print call counts while an ordinary log.debug call does not.
  const std::vector<std::pair<Json, bool>> cases = {
      {ev("file_edit", "./scratch.py", ""), true},
      {ev("file_create", "./tmp/notes.md", ""), true},
      {ev("file_edit", "./Debug_Trace.PY", ""), true},
      {ev("file_edit", "./src/repro_case.sh", ""), true},
      {ev("file_edit", "./src/reproduce.txt", ""), false},
      {ev("file_view", "./tmp/x.py", ""), false},
      {ev("file_edit", "./src/app.py", "print(f'got DEBUG {x}')"), true},
      {ev("file_edit", "./src/app.py", "x = 1  # TODO_REMOVE"), true},
      {ev("file_edit", "./src/app.py", "log.debug(x)"), false},
      {ev("file_edit", "./src/app.py", std::string(400, 'x')), false},
  };
  for (const auto& [rec, want] : cases) EXPECT_EQ(_is_scaffold(rec), want) << rec.dump();
  // The removed text is searched as well, so an edit that takes a debug comment out is also
  // marked.
  Json old_only{{"ev", "file_edit"}, {"path", "./a.py"}, {"old", "# debug"}};
  EXPECT_TRUE(_is_scaffold(old_only));
}

TEST_F(ParseTest, ScaffoldMarksOnlyWithinTheStoredWidth) {
  // The marker starts after 450 other characters, beyond the 400 that are stored. The search runs
  // on the stored text and so misses it. The path b.py gives no mark of its own.
  const std::string late = std::string(450, 'x') + " TODO_REMOVE";
  const std::string text = assistant(Json::array({
      tool_use("early", "Write", {{"file_path", root + "/a.py"}, {"content", "x # TODO_REMOVE"}}),
      tool_use("late", "Write", {{"file_path", root + "/b.py"}, {"content", late}}),
  }));
  const std::vector<Json> events = parse_events(text, true, root);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["scaffold"], 1);
  EXPECT_FALSE(events[1].contains("scaffold"));
}

// ---- enclosing definitions

constexpr const char* kSource =
    "import os\n"
    "\n"
    "def alpha(x):\n"
    "    return x + 1\n"
    "\n"
    "class Beta:\n"
    "    def beta(self):\n"
    "        value = compute_the_value()\n"
    "        return value\n";

TEST_F(ParseTest, EnclosingSymbolIsTheLastHeadAboveTheAnchor) {
  const std::string file = root + "/mod.py";
  write_file(file, kSource);
  // The anchor is the first line of the old text with at least 8 characters, compared without its
  // indentation. In the second case the blank lines are skipped, and "return x + 1" is found
  // although it is indented by three spaces here and by four in the file. In the sixth case the
  // anchor is the "def beta" line itself, so the search goes on upwards to "Beta".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"        value = compute_the_value()\n", "beta"},
      {"  \n\n   return x + 1\n", "alpha"},
      {"import os\n", std::nullopt},                       // above every head
      {"x\ny = 2\n", std::nullopt},                        // no line of 8 characters
      {"value = something_else()", std::nullopt},          // not in the file
      {"    def beta(self):\n        value", "Beta"},     // the head at the anchor does not count
      {"", std::nullopt},
  };
  for (const auto& [old_text, want] : cases) {
    EXPECT_EQ(_enclosing_symbol(file, old_text, root), want) << old_text;
  }
  // Without a path there is no file to read, and the result is empty and not an error.
  EXPECT_EQ(_enclosing_symbol(std::nullopt, "return x + 1", root), std::nullopt);
}

TEST_F(ParseTest, EnclosingSymbolHeadsOfSeveralLanguages) {
  // Each head is written above the same body line, so the name found can only come from the head.
  const std::vector<std::pair<std::string, std::string>> heads = {
      {"export async function load(url) {\n", "load"},
      {"export const handler = async (event) => {\n", "handler"},
      {"class Store(Base):\n", "Store"},
      {"function plain() {\n", "plain"},
      {"const Widget = {\n", "Widget"},
  };
  for (const auto& [head, want] : heads) {
    // The same path is rewritten for each head, so no cache is passed below. A cache would keep
    // the first content and give its name each time.
    write_file(root + "/h.js", "// header\n" + head + "  const body_marker_line = 1;\n}\n");
    EXPECT_EQ(_enclosing_symbol(root + "/h.js", "const body_marker_line = 1;", root), want) << head;
  }
}

TEST_F(ParseTest, EnclosingSymbolReadsOnlyTheFirstCapBytes) {
  const std::string file = root + "/big.py";
  // The first line takes 13 bytes and the row of # signs 2000 more, so the anchor's line starts at
  // byte 2014.
  write_file(file, "def early():\n" + std::string(2000, '#') + "\n    anchor_line_here = 1\n");
  EXPECT_EQ(_enclosing_symbol(file, "anchor_line_here = 1", root), "early");
  // With a limit of 1024 bytes the reading ends inside the row of # signs. The anchor is never
  // seen, so there is no symbol, although the head itself was read.
  EXPECT_EQ(_enclosing_symbol(file, "anchor_line_here = 1", root, nullptr, 1024), std::nullopt);
}

TEST_F(ParseTest, EnclosingSymbolStaysInsideTheProject) {
  const std::string outside = base + "/outside.py";
  // The outside file has the same content as a good one, so reading it would give "beta". An empty
  // result therefore shows that the path was refused and not that the anchor was missing.
  write_file(outside, kSource);
  std::filesystem::create_symlink(outside, root + "/linked.py");
  std::filesystem::create_directories(root + "/dir.py");
  // Opening a FIFO for reading normally waits for a writer, and there is none here. A plain open
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((root + "/pipe.py").c_str(), 0644), 0);
  const std::string anchor = "value = compute_the_value()";
  // Outside the root, a link leading out of it, a directory, a FIFO (which must not block), and
  // a lookup without any project root.
  for (const std::string& path : {outside, root + "/linked.py", root + "/dir.py", root + "/pipe.py",
                                  root + "/../outside.py"}) {
    // The last path starts with the root as text but climbs out of it, so comparing prefixes alone
    // would let it through.
    EXPECT_EQ(_enclosing_symbol(path, anchor, root), std::nullopt) << path;
  }
  EXPECT_EQ(_enclosing_symbol(outside, anchor, std::nullopt), std::nullopt);
  // A link that stays inside the project is fine.
  write_file(root + "/inner.py", kSource);
  // The check is on where a link leads and not on whether the path is a link.
  std::filesystem::create_symlink(root + "/inner.py", root + "/alias.py");
  EXPECT_EQ(_enclosing_symbol(root + "/alias.py", anchor, root), "beta");
}

TEST_F(ParseTest, EnclosingSymbolCacheKeepsTheFirstRead) {
  const std::string file = root + "/mod.py";
  write_file(file, kSource);
  SymbolFileCache cache;
  EXPECT_EQ(_enclosing_symbol(file, "return x + 1", root, &cache), "alpha");
  // With the file gone, the second lookup can only be answered from the cache. A caller that needs
  // to see later changes must therefore start with a fresh cache.
  std::filesystem::remove(file);
  EXPECT_EQ(_enclosing_symbol(file, "return x + 1", root, &cache), "alpha");
  EXPECT_EQ(_enclosing_symbol(root + "/none.py", "return x + 1", root, &cache), std::nullopt);
  // A file that cannot be read is remembered as an empty entry, so it is not tried again. ASSERT
  // guards the at() below, which throws on a missing key.
  ASSERT_TRUE(cache.contains(root + "/none.py"));
  EXPECT_EQ(cache.at(root + "/none.py"), std::nullopt);
}

TEST_F(ParseTest, EditsGetSymbolsLiveButNotInBackfill) {
  write_file(root + "/src/mod.py", kSource);
  const std::string text = assistant(Json::array({tool_use(
      "e1", "Edit",
      {{"file_path", root + "/src/mod.py"},
       {"old_string", "        value = compute_the_value()"},
       {"new_string", "        value = 2"}})}));
  // The second argument chooses between the two ways. With false the edited file is read from disk
  // to find the symbol; with true the key is left out, even though the same file is there.
  EXPECT_EQ(parse_events(text, false, root)[0]["symbol"], "beta");
  EXPECT_FALSE(parse_events(text, true, root)[0].contains("symbol"));
  // A relative path is read below the project root.
  const std::string rel = assistant(Json::array({tool_use(
      "e2", "Edit", {{"file_path", "src/mod.py"}, {"old_string", "return x + 1"}, {"new_string", "0"}})}));
  // The path has no leading slash and still finds the file written above, whatever directory the
  // test runs in.
  EXPECT_EQ(parse_events(rel, false, root)[0]["symbol"], "alpha");
}

TEST_F(ParseTest, WithoutProjectRootHomePathsAreStoredWithTilde) {
  const std::string text =
      assistant(Json::array({tool_use("r1", "Read", {{"file_path", home + "/notes/plan.md"}}),
                             tool_use("r2", "Read", {{"file_path", "rel/x.py"}})}));
  // With no root, only the home directory is shortened. The relative path is kept as written,
  // since there is nothing to resolve it against.
  const std::vector<Json> events = parse_events(text, true, std::nullopt);
  EXPECT_EQ(events[0]["path"], "~/notes/plan.md");
  EXPECT_EQ(events[1]["path"], "rel/x.py");
}

TEST_F(ParseTest, NonTextInputValuesAreWrittenAsText) {
  const std::string text = assistant(Json::array({
      tool_use("n1", "Bash", {{"command", Json::array({"ls", "-l"})}}),
      tool_use("n2", "Read", {{"file_path", 42}}),
      Json{{"type", "tool_use"}, {"id", 7}, {"name", "LS"}, {"input", Json::object()}},
  }));
  const std::vector<Json> events = parse_events(text, true, root);
  ASSERT_EQ(events.size(), 3u);
  // Only the type is checked for the list, not how it is spelled out as text.
  EXPECT_TRUE(events[0]["cmd"].is_string());
  EXPECT_EQ(events[1]["path"], "42");
  // The id 7 was a number in the transcript. It is stored as text, so ids can be compared as
  // strings.
  EXPECT_EQ(events[2]["tid"], "7");
}

}  // namespace
}  // namespace talvoreen::event_journal::testing
