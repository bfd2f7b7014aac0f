// Journal queries: kind, file fragment, time and outcome filters, and the limit.
#include "journal/event_journal_test_support.hpp"

namespace talvoreen::event_journal::testing {
namespace {

// Every test starts from the same seven events, written in time order. They differ in outcome (t1
// failed, v1 has null, the rest succeeded), and e1 lies one second before the day on which the
// others happen.
class QueryTest : public JournalTest {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base version, so it has to be called by hand, and before the
    // journal path is used.
    JournalTest::SetUp();
    const auto rec = [](const std::string& tid, const std::string& ev, const std::string& at,
                        const Json& ok, const Json& extra) {
      Json r{{"ev", ev}, {"at", at}, {"tool", "X"}, {"ok", ok}, {"tid", tid}};
      // Keys in extra are added after the common ones and would overwrite a common key of the same
      // name.
      for (const auto& [k, v] : extra.items()) r[k] = v;
      return json::render_line(r);
    };
    write_file(lpath(),
               rec("e1", "file_edit", "2025-02-28T23:59:59", true,
                   {{"path", "./src/App.py"}, {"old", "a = 1"}, {"new", "a = 2"}, {"symbol", "Loader"}}) +
                   rec("t1", "test_run", "2025-03-01T00:00:00", false, {{"cmd", "pytest -q tests/"}}) +
                   rec("v1", "file_view", "2025-03-01T10:00:00", nullptr, {{"path", "./lib/app.py"}}) +
                   rec("c1", "command", "2025-03-01T12:00:00", true, {{"cmd", "ls src/"}}) +
                   rec("e2", "file_edit", "2025-03-01T13:00:00", true,
                       {{"path", "./src/App.py"}, {"old", "a = 2"}, {"new", "a = 1"}}) +
                   rec("s1", "file_create", "2025-03-01T14:00:00", true,
                       {{"path", "./tmp/x.py"}, {"new", "x"}, {"scaffold", 1}}) +
                   rec("d1", "file_view", "2025-03-01T15:00:00", true, {{"path", "./docs/src/"}}));
  }

  // Keeps the order of the result, so the comparisons below check the order of events as well as
  // their choice.
  std::vector<std::string> tids(const QueryArgs& args) {
    std::vector<std::string> out;
    for (const EventPtr& e : query(mem_dir, args).events) out.push_back((*e)["tid"]);
    return out;
  }
};

using V = std::vector<std::string>;

TEST_F(QueryTest, MissingJournalGivesNothing) {
  // A journal that does not exist is no error: the coverage has a count of zero and no time
  // bounds.
  const QueryResult r = query(base + "/nowhere/.talvoreen/memory");
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.coverage, (Json{{"n", 0}}));
}

TEST_F(QueryTest, StartsFromDurableOrAllEvents) {
  // The edit and its undo, and the scaffold creation, are not durable.
  EXPECT_EQ(tids({}), (V{"t1", "v1", "c1", "d1"}));
  // Turning the option off brings back the undone pair e1 and e2 too, not just the scaffold event
  // s1.
  EXPECT_EQ(tids({.drop_scaffold = false}), (V{"e1", "t1", "v1", "c1", "e2", "s1", "d1"}));
  // Coverage counts the whole journal, though only four durable events are returned.
  EXPECT_EQ(query(mem_dir).coverage["n"], 7);
}

TEST_F(QueryTest, KindFilter) {
  EXPECT_EQ(tids({.kind = "test_run"}), (V{"t1"}));
  EXPECT_EQ(tids({.kind = Json::array({"test_run", "command"})}), (V{"t1", "c1"}));
  // An empty list and an empty string both mean no filter, rather than a filter nothing can pass.
  EXPECT_EQ(tids({.kind = Json::array(), .drop_scaffold = false}).size(), 7u);
  EXPECT_EQ(tids({.kind = "", .drop_scaffold = false}).size(), 7u);
}

TEST_F(QueryTest, FileFilter) {
  const std::string abs = root + "/src/App.py";
  struct Case {
    Json file;
    V want;
  };
  // Letter case is ignored and a shared base name is enough, so v1 in "./lib/app.py" is found for
  // "src/app.py". "src/" finds c1 through its command "ls src/", and "loader" finds e1 through its
  // symbol.
  const std::vector<Case> cases = {
      // Fragments of an absolute path in stored form, and its base name anywhere.
      {abs, {"e1", "v1", "e2"}},
      {"src/app.py", {"e1", "v1", "e2"}},
      // An empty base name: whole segments and commands only.
      {"src/", {"c1", "d1"}},
      {"pytest", {"t1"}},
      {"loader", {"e1"}},
      {"", {"e1", "t1", "v1", "c1", "e2", "s1", "d1"}},
      {"nothing-like-this", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tids({.file = c.file, .limit = 0, .drop_scaffold = false}), c.want) << c.file.dump();
  }
}

// The base name has to equal a whole segment, anywhere in the path: "./app.py/x" matches,
// "./src/app.pyc" does not. With an empty base name the fragment must stand at the end, as in
// "./docs/src/".
TEST(PathMatches, SegmentsSuffixesAndBaseNames) {
  struct Case {
    std::string path, frag, base;
    bool want;
  };
  const std::vector<Case> cases = {
      {"./src/app.py", "src/app.py", "app.py", true},
      {"./lib/app.py", "src/app.py", "app.py", true},
      {"./app.py/x", "src/app.py", "app.py", true},
      {"./src/app.pyc", "src/app.py", "app.py", false},
      {"./src/app.py", "src/", "", false},
      {"./docs/src/", "src/", "", true},
      {"src/", "src/", "", true},
      {"./src/app.py", "src", "src", true},
      {"", "x", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_path_matches(c.path, c.frag, c.base), c.want) << c.path << " ~ " << c.frag;
  }
}

TEST_F(QueryTest, SinceFilter) {
  // A bare date includes its midnight event t1 and excludes e1 from the second before.
  EXPECT_EQ(tids({.since = "2025-03-01", .drop_scaffold = false}),
            (V{"t1", "v1", "c1", "e2", "s1", "d1"}));
  // c1 happened at 12:00:00 exactly and is still kept, so the fraction and the "Z" do not count.
  EXPECT_EQ(tids({.since = "2025-03-01T12:00:00.500Z"}), (V{"c1", "d1"}));
  EXPECT_EQ(tids({.since = ""}), (V{"t1", "v1", "c1", "d1"}));
}

TEST_F(QueryTest, OutcomeFilter) {
  EXPECT_EQ(tids({.ok = true}), (V{"c1", "d1"}));
  EXPECT_EQ(tids({.ok = false}), (V{"t1"}));
  // Null switches the filter off; it does not select v1, whose outcome is null. Values that are
  // not booleans, such as 1 or "true", are not converted and match nothing.
  EXPECT_EQ(tids({.ok = nullptr}), (V{"t1", "v1", "c1", "d1"}));
  EXPECT_EQ(tids({.ok = 1}), V{});
  EXPECT_EQ(tids({.ok = "true"}), V{});
}

TEST_F(QueryTest, LimitKeepsTheLastEvents) {
  const QueryArgs all{.drop_scaffold = false};
  // Zero means no limit. A negative limit drops that many events from the front: -5 leaves the
  // last two of seven, and -9 leaves none.
  const std::vector<std::pair<int64_t, V>> cases = {
      {2, {"s1", "d1"}},
      {0, {"e1", "t1", "v1", "c1", "e2", "s1", "d1"}},
      {100, {"e1", "t1", "v1", "c1", "e2", "s1", "d1"}},
      {-5, {"s1", "d1"}},
      {-9, {}},
  };
  for (const auto& [limit, want] : cases) {
    QueryArgs args = all;
    args.limit = limit;
    EXPECT_EQ(tids(args), want) << limit;
  }
}

TEST_F(QueryTest, FiltersComposeAndLeaveTheReaderUntouched) {
  const auto before = _parsed_ledger(lpath());
  // Kind leaves e1, v1, e2 and d1, the file drops d1, and the date drops e1. The limit must come
  // last: applied first it would keep d1 alone, which the file filter then removes.
  const QueryResult r = query(mem_dir, {.kind = Json::array({"file_view", "file_edit"}),
                                        .file = "app.py",
                                        .since = "2025-03-01",
                                        .limit = 1,
                                        .drop_scaffold = false});
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ((*r.events[0])["tid"], "e2");
  EXPECT_EQ(before->all.size(), 7u);
  // The same pointer shows that the query neither replaced nor reloaded the remembered snapshot.
  EXPECT_EQ(_parsed_ledger(lpath()), before);
}

}  // namespace
}  // namespace talvoreen::event_journal::testing
