/*
 * Checks how edges of the fact graph are made, stored as one JSON object per line, and queried.
 * The storage tests build edges with new_edge, write them with append_edge and read them back with
 * load_graph, which drops lines it can't use. The query tests work mostly on hand-made edge maps
 * and don't touch the file. Edge lists hold shared pointers, so a change made through one list
 * shows in another that holds the same edge. Tests that compare times replace the global clock,
 * and the fixture puts it back after each test.
 */
#include "journal/fact_links.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/clock.hpp"
#include "common/regex.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::fact_links {
namespace {

using namespace std::chrono;
using talvoreen::testing::read_file;
using talvoreen::testing::write_file;

// A moment on 10 March 2025 with 250 extra microseconds. They must not show in stored times: 9, 8,
// 7 is expected as 2025-03-10T09:08:07+00:00.
timeutil::Micros at_utc(int h, int mi, int s) {
  return timeutil::Micros{sys_days{year{2025} / 3 / 10}.time_since_epoch() + hours{h} +
                          minutes{mi} + seconds{s} + microseconds{250}};
}

// A hand-made edge map, as a reader would find it in the file.
EdgePtr edge(std::string id, std::string src, std::string dst, Json fact_id = nullptr,
             Json valid_to = nullptr, std::string rel = "related_to") {
  // `src` and `dst` fill both the normalised and the raw keys and are not normalised here, so
  // callers pass them in lower case. A test that needs another display form sets the raw key
  // afterwards.
  Json e = {{"id", id},
            {"src", src},
            {"src_raw", src},
            {"rel", rel},
            {"dst", dst},
            {"dst_raw", dst},
            {"created_at", "2025-01-01T00:00:00+00:00"},
            {"valid_to", valid_to},
            {"fact_id", fact_id},
            {"provenance", {{"source", "test"}}}};
  return std::make_shared<Json>(std::move(e));
}

// Lists the keys in the order the object holds them, which is also the order they are written in.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& item : obj.items()) out.push_back(item.key());
  return out;
}

class FactLinks : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, so a fixed clock can't leak into the next test.
  void TearDown() override { timeutil::reset_clock(); }
  const talvoreen::testing::ScopedTempDir tmp_{"links"};
  const std::string dir_ = tmp_.path();
};

TEST(FactLinksNorm, StripsAndCaseFolds) {
  // No value and white space alone both become the empty name. Unicode spaces such as U+2003 and
  // U+2028 are cut at the ends as well, while the space inside "Foo Bar" stays.
  const std::vector<std::pair<std::optional<std::string_view>, std::string>> cases = {
      {std::nullopt, ""},
      {"", ""},
      {"  \t\n", ""},
      {"  Foo Bar ", "foo bar"},
      {"\u2003Auth Module\u2028", "auth module"},
      {"STRASSE", "strasse"},
      {"Stra\u00dfe", "strasse"},  // full folding, not lower-casing
      {"src/App.py", "src/app.py"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(norm(in), want) << (in ? *in : "null");
}

TEST(FactLinksGraphPath, JoinsTheFileName) {
  EXPECT_EQ(graph_path("/p/.talvoreen/memory"), "/p/.talvoreen/memory/graph.jsonl");
  // A trailing slash is not doubled. Otherwise one file could go by two different path strings.
  EXPECT_EQ(graph_path("/p/mem/"), "/p/mem/graph.jsonl");
}

TEST_F(FactLinks, NewEdgeFillsEveryKeyInOrder) {
  timeutil::set_clock([] { return at_utc(9, 8, 7); });
  // An empty kind becomes the default "related_to", and an absent destination becomes the empty
  // string, not null.
  const Json e = new_edge("  Foo Bar ", "", std::nullopt);
  EXPECT_EQ(keys_of(e),
            (std::vector<std::string>{"id", "src", "src_raw", "rel", "dst", "dst_raw", "created_at",
                                      "valid_to", "fact_id", "provenance"}));
  // The id differs from edge to edge, so its form is checked: exactly twelve lower-case hex
  // digits.
  EXPECT_TRUE(Regex("[0-9a-f]{12}").fullmatch(e["id"].get<std::string>()));
  EXPECT_EQ(e["src"], "foo bar");
  EXPECT_EQ(e["src_raw"], "Foo Bar");
  EXPECT_EQ(e["rel"], "related_to");
  EXPECT_EQ(e["dst"], "");
  EXPECT_EQ(e["dst_raw"], "");
  EXPECT_EQ(e["created_at"], "2025-03-10T09:08:07+00:00");
  EXPECT_TRUE(e["valid_to"].is_null());
  EXPECT_TRUE(e["fact_id"].is_null());
  EXPECT_EQ(e["provenance"], (Json{{"source", "auto-local"}}));

  // Stored, the line is skipped on reading: its destination is empty.
  const std::string path = graph_path(dir_);
  // append_edge doesn't judge the edge it is given; load_graph is where it is left out.
  ASSERT_TRUE(append_edge(path, e));
  EXPECT_TRUE(load_graph(path).empty());
}

TEST_F(FactLinks, NewEdgeKindProvenanceAndFactId) {
  // The kind is stripped but keeps its case, unlike `src` and `dst`, which are folded.
  EXPECT_EQ(new_edge("a", "Implemented_In ", "b")["rel"], "Implemented_In");
  EXPECT_EQ(new_edge("a", std::nullopt, "b")["rel"], "related_to");
  // The default is chosen before stripping: "" is replaced by "related_to", but "   " isn't empty
  // at that point and is stripped to nothing afterwards.
  EXPECT_EQ(new_edge("a", "   ", "b")["rel"], "");  // white space only: no kind at all

  // An empty provenance object counts as none given and gets the default source.
  EXPECT_EQ(new_edge("a", "r", "b", nullptr, Json::object())["provenance"],
            (Json{{"source", "auto-local"}}));
  const Json prov = {{"via", "x"}};
  EXPECT_EQ(new_edge("a", "r", "b", nullptr, prov)["provenance"], prov);  // no source added

  // The fact id is stored as given, with its case, trailing space and type, since it refers to
  // something outside the graph.
  EXPECT_EQ(new_edge("a", "r", "b", "Fact-ID ")["fact_id"], "Fact-ID ");
  EXPECT_EQ(new_edge("a", "r", "b", 7)["fact_id"], 7);
}

TEST_F(FactLinks, EdgesOfOneSecondShareTheTimeNotTheId) {
  // With the clock standing still and all fields alike, an id made from time and content would be
  // the same twice.
  timeutil::set_clock([] { return at_utc(1, 2, 3); });
  const Json a = new_edge("x", "r", "y");
  const Json b = new_edge("x", "r", "y");
  EXPECT_EQ(a["created_at"], b["created_at"]);
  EXPECT_NE(a["id"], b["id"]);
}

TEST_F(FactLinks, WhitespaceOnlyKindIsSkippedOnReading) {
  const std::string path = graph_path(dir_);
  ASSERT_TRUE(append_edge(path, new_edge("a", " ", "b")));
  ASSERT_TRUE(append_edge(path, new_edge("a", "uses", "b")));
  const EdgeList got = load_graph(path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ((*got[0])["rel"], "uses");
}

TEST_F(FactLinks, LineFormatIsExact) {
  timeutil::set_clock([] { return at_utc(12, 0, 1); });
  Json e = new_edge("Édit:tool_A", "caused_fix", "test:pytest|tests/t.py", nullptr,
                    Json{{"source", "auto-ledger"}, {"at", "2025-03-10T11:59:00"}});
  // The id is replaced by a fixed one so the whole line can be compared. The two keys set after it
  // are not among the standard ones and must follow them in the line.
  e["id"] = "0123456789ab";
  e["flip"] = "fix";
  e["node"] = "módulo";
  const std::string path = graph_path(dir_);
  ASSERT_TRUE(append_edge(path, e));
  // Fixes the spacing, the key order and the spelling of null. Letters outside ASCII are written
  // as they are and not as escapes, and É is folded to é in `src` but kept in `src_raw`.
  EXPECT_EQ(
      read_file(path),
      "{\"id\": \"0123456789ab\", \"src\": \"édit:tool_a\", \"src_raw\": \"Édit:tool_A\", "
      "\"rel\": \"caused_fix\", \"dst\": \"test:pytest|tests/t.py\", "
      "\"dst_raw\": \"test:pytest|tests/t.py\", \"created_at\": \"2025-03-10T12:00:01+00:00\", "
      "\"valid_to\": null, \"fact_id\": null, "
      "\"provenance\": {\"source\": \"auto-ledger\", \"at\": \"2025-03-10T11:59:00\"}, "
      "\"flip\": \"fix\", \"node\": \"módulo\"}\n");

  // Read back with every key, the extra ones included, in the written order.
  const EdgeList back = load_graph(path);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(*back[0], e);
  EXPECT_EQ(keys_of(*back[0]), keys_of(e));
}

TEST_F(FactLinks, AppendCreatesFoldersAndAFileOf0644) {
  // The mask belongs to the whole process and would change the mode of the new file. It is set to
  // a known value for the two appends and restored before the first ASSERT that could leave the
  // test.
  const mode_t old = ::umask(022);
  const std::string path = graph_path(dir_ + "/a/b/memory");
  EXPECT_TRUE(append_edge(path, new_edge("a", "r", "b")));
  EXPECT_TRUE(append_edge(path, new_edge("c", "r", "d")));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(load_graph(path).size(), 2u);
}

TEST_F(FactLinks, AppendFailsWhenTheFolderIsAFile) {
  write_file(dir_ + "/plain", "x");
  EXPECT_FALSE(append_edge(dir_ + "/plain/graph.jsonl", new_edge("a", "r", "b")));
  // Here a folder would have to be made below a plain file, so the failure comes before the graph
  // file itself is reached.
  EXPECT_FALSE(append_edge(dir_ + "/plain/deeper/graph.jsonl", new_edge("a", "r", "b")));
  EXPECT_EQ(read_file(dir_ + "/plain"), "x");
}

TEST_F(FactLinks, AppendOfTextThatIsNotUtf8IsTheCallersError) {
  const std::string path = graph_path(dir_);
  Json e = new_edge("a", "r", "b");
  e["node"] = std::string("\xff\xfe");
  // Text that can't be encoded throws, while a failed write returns false, so callers can tell bad
  // data from a bad disk.
  EXPECT_THROW(append_edge(path, e), DecodeError);
  EXPECT_FALSE(std::ifstream(path).good());  // nothing written
}

TEST_F(FactLinks, ConcurrentAppendsLeaveWholeLines) {
  const std::string path = graph_path(dir_);
  const std::string pad(3000, 'p');  // long lines make interleaved writes visible
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Six threads append 50 edges each, 300 in all. The lines are over 3000 bytes long, and the
    // results are checked through the file afterwards.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        append_edge(path, new_edge("n" + std::to_string(t), "r", pad + std::to_string(i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string data = read_file(path);
  size_t lines = 0;
  for (size_t start = 0; start < data.size();) {
    const size_t nl = data.find('\n', start);
    // This has to be an ASSERT: without a newline `nl` would be npos, npos + 1 wraps to 0, and the
    // loop would start again from the beginning without end. It also requires the last line to be
    // complete.
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(json::parse(std::string_view(data).substr(start, nl - start)).has_value());
    start = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 300u);
  EXPECT_EQ(load_graph(path).size(), 300u);
}

TEST_F(FactLinks, LoadSkipsBadLinesAndKeepsTheRestInOrder) {
  const std::string path = graph_path(dir_);
  // Skipped are the blank lines, the array, the empty `src` (2), the unclosed object (3), the kind
  // 0 (5), the empty object as `dst` (6) and the bytes that aren't UTF-8 (7). Kept are 1, 4 with
  // its CRLF ending, and 8 with spaces around it and no final newline.
  write_file(path,
       "\n"
       "{\"id\": \"1\", \"src\": \"a\", \"rel\": \"r\", \"dst\": \"b\", \"sim\": 0.913}\n"
       "[1, 2]\n"
       "{\"id\": \"2\", \"src\": \"\", \"rel\": \"r\", \"dst\": \"b\"}\n"
       "{\"id\": \"3\", \"src\": \"a\", \"rel\": \"r\"\n"
       "   \t  \r\n"
       "{\"id\": \"4\", \"src\": \"a\", \"rel\": \"r\", \"dst\": \"c\", \"valid_to\": "
       "\"2025-01-01\"}\r\n"
       "{\"id\": \"5\", \"src\": \"a\", \"rel\": 0, \"dst\": \"c\"}\n"
       "{\"id\": \"6\", \"src\": \"a\", \"rel\": \"r\", \"dst\": {}}\n"
       "{\"id\": \"7\", \"src\": \"\xff\", \"rel\": \"r\", \"dst\": \"c\"}\n"
       "  {\"id\": \"8\", \"src\": \"x\", \"rel\": \"r\", \"dst\": \"y\"}  ");
  const EdgeList got = load_graph(path);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ((*got[0])["id"], "1");
  // Keys the graph itself doesn't use are kept, with their number type.
  EXPECT_EQ((*got[0])["sim"], 0.913);
  EXPECT_EQ((*got[1])["id"], "4");  // ended edges are read like the others
  EXPECT_EQ((*got[2])["id"], "8");
}

TEST_F(FactLinks, LoadOfWhatCannotBeReadIsEmpty) {
  // An absent file and one that can't be read give the same empty list, so a caller can't tell
  // them apart by the result.
  EXPECT_TRUE(load_graph(dir_ + "/missing.jsonl").empty());
  EXPECT_TRUE(load_graph(dir_).empty());  // a directory
}

TEST(FactLinksCurrentEdges, KeepsEdgesWithoutAnEndAndSharesTheMaps) {
  // An end of null and an end of "" both count as no end; any other text, as in edge 3, makes the
  // edge an ended one.
  EdgeList edges = {edge("1", "a", "b"), edge("2", "a", "c", nullptr, ""),
                    edge("3", "a", "d", nullptr, "2025-02-02T00:00:00+00:00")};
  // Built by hand because edge() always writes a `valid_to` key, and here the key must be absent.
  auto no_key = std::make_shared<Json>(Json{{"id", "4"}, {"src", "a"}, {"rel", "r"}, {"dst", "e"}});
  edges.push_back(no_key);
  const EdgeList cur = current_edges(edges);
  ASSERT_EQ(cur.size(), 3u);
  EXPECT_EQ((*cur[0])["id"], "1");
  EXPECT_EQ((*cur[1])["id"], "2");
  EXPECT_EQ((*cur[2])["id"], "4");
  EXPECT_EQ(cur[0].get(), edges[0].get());  // the same map, not a copy
}

TEST_F(FactLinks, InvalidateEndsEveryCurrentMatchInPlace) {
  timeutil::set_clock([] { return at_utc(5, 6, 7); });
  const std::string path = graph_path(dir_);
  ASSERT_TRUE(append_edge(path, new_edge("a", "r", "b")));
  // Kept to show at the end that invalidating changes the maps in memory and never the file.
  const std::string before = read_file(path);

  // Three edges share the id "dup". The two current ones must both be ended, and the one that
  // already has an end must not be given a later one.
  EdgeList edges = {edge("dup", "a", "b"), edge("other", "a", "c"), edge("dup", "x", "y"),
                    edge("dup", "p", "q", nullptr, "2024-01-01T00:00:00+00:00")};
  EdgeList& back = invalidate_edge(edges, "dup");
  // The list passed in is itself returned, so the call can be chained without a copy.
  EXPECT_EQ(&back, &edges);
  EXPECT_EQ((*edges[0])["valid_to"], "2025-03-10T05:06:07+00:00");
  EXPECT_TRUE((*edges[1])["valid_to"].is_null());
  EXPECT_EQ((*edges[2])["valid_to"], "2025-03-10T05:06:07+00:00");
  EXPECT_EQ((*edges[3])["valid_to"], "2024-01-01T00:00:00+00:00");  // keeps its earlier end

  invalidate_edge(edges, "other", "2030-01-01T00:00:00+00:00");
  EXPECT_EQ((*edges[1])["valid_to"], "2030-01-01T00:00:00+00:00");
  // The end set for "other" lies in 2030, after the fixed clock, and it is still not current:
  // current_edges looks at whether there is an end and not at when it is.
  EXPECT_TRUE(current_edges(edges).empty());
  EXPECT_EQ(read_file(path), before);
}

TEST_F(FactLinks, InvalidateIsSeenThroughAFilteredList) {
  EdgeList edges = {edge("1", "a", "b")};
  // Filtered before the edge is ended. The list keeps the edge, and its map shows the new end, so
  // a filtered list goes stale and must be made again after an invalidation.
  const EdgeList cur = current_edges(edges);
  invalidate_edge(edges, "1", "2030-01-01T00:00:00+00:00");
  EXPECT_EQ((*cur[0])["valid_to"], "2030-01-01T00:00:00+00:00");
}

TEST(FactLinksNeighbors, MatchesNormalisedEndsInListOrder) {
  EdgeList edges = {
      edge("1", "auth", "login.py", nullptr, nullptr, "implemented_in"),
      edge("2", "session", "auth"), edge("3", "auth", "auth", nullptr, nullptr, "loop"),
      edge("4", "auth", "gone", nullptr, "2025-01-01T00:00:00+00:00"), edge("5", "other", "thing")};
  (*edges[0])["dst_raw"] = "Login.py";
  (*edges[1])["src_raw"] = "";  // an empty display form is returned as it is
  // The name is normalised before matching. Edge 1 matches by its source, edge 2 by its
  // destination and edge 3 by both, while edge 4 is passed over because it has ended.
  const std::vector<Neighbor> got = neighbors(edges, "  AUTH ");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].rel, "implemented_in");
  EXPECT_EQ(got[0].other, "Login.py");
  // The result points to the same map as the list, so a caller can read the other keys of the edge
  // from it.
  EXPECT_EQ(got[0].edge.get(), edges[0].get());
  EXPECT_EQ(got[1].rel, "related_to");
  EXPECT_EQ(got[1].other, "");
  EXPECT_EQ(got[2].rel, "loop");  // a loop edge once, in the source form
  EXPECT_EQ(got[2].other, "auth");
}

TEST(FactLinksNeighbors, FallsBackToTheNormalisedEndOnlyWithoutARawKey) {
  // Has no raw keys at all, unlike the empty raw form in the test above, which is returned as it
  // is.
  auto bare = std::make_shared<Json>(Json{{"src", "a"}, {"rel", "r"}, {"dst", "b"}});
  const EdgeList edges = {bare};
  EXPECT_EQ(neighbors(edges, "a").at(0).other, "b");
  // The name matches the destination here, so the other end is the source.
  EXPECT_EQ(neighbors(edges, "B").at(0).other, "a");
  // No name matches nothing. It is not taken as the empty name of some edge.
  EXPECT_TRUE(neighbors(edges, std::nullopt).empty());
}

TEST(FactLinksRelatedNames, BreadthFirstOverCurrentEdges) {
  // a - b - c - d, a cycle c - e - a, and an ended edge d - z.
  const EdgeList edges = {
      edge("1", "a", "b"), edge("2", "c", "b"),
      edge("3", "c", "d"), edge("4", "e", "c"),
      edge("5", "a", "e"), edge("6", "d", "z", nullptr, "2025-01-01T00:00:00+00:00")};
  struct Case {
    std::vector<std::string> names;
    int64_t depth;
    NameSet want;
  };
  // From "A", depth 1 reaches b and e, depth 2 adds c, which both lead to but which is listed
  // once, and c adds d after that. The starting names are left out even when they are neighbours
  // of each other: {"b", "c"} gives a, d and e. A depth of 0 or less gives nothing.
  const std::vector<Case> cases = {
      {{"A"}, 0, {}},
      {{"A"}, -3, {}},
      {{"A"}, 1, {"b", "e"}},
      {{"A"}, 2, {"b", "e", "c"}},
      {{"A"}, 9, {"b", "e", "c", "d"}},  // the cycle ends, "a" never comes back, "z" is ended
      {{"a", "  ", ""}, 1, {"b", "e"}},  // empty names are ignored
      {{"b", "c"}, 1, {"a", "d", "e"}},
      {{"nobody"}, 3, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(related_names(edges, c.names, c.depth), c.want)
        << c.names.at(0) << " depth " << c.depth;
  }
}

TEST(FactLinksRelatedFactIds, CoversEdgesUpToOneStepBeyondTheReach) {
  const EdgeList edges = {edge("1", "a", "b", "f1"),
                          edge("2", "b", "c", "f2"),
                          edge("3", "c", "d", "f3"),
                          edge("4", "a", "x", nullptr),  // a journal edge: followed, adds nothing
                          edge("5", "x", "y", "f5"),
                          edge("6", "a", "q", "f6", "2025-01-01T00:00:00+00:00")};
  // Depth 0 reaches a alone, yet the edges that touch it count, which gives f1. Edge 4 has no fact
  // id and edge 6 has ended.
  EXPECT_EQ(related_fact_ids(edges, {"A"}, 0), (NameSet{"f1"}));
  // Depth 1 reaches b and x as well, so edges 2 and 5 add f2 and f5. The path to y runs over edge
  // 4, which has no fact id of its own.
  EXPECT_EQ(related_fact_ids(edges, {"A"}, 1), (NameSet{"f1", "f2", "f5"}));
  // Depth 2 reaches c, and edge 3 from there adds f3.
  EXPECT_EQ(related_fact_ids(edges, {"A"}, 2), (NameSet{"f1", "f2", "f3", "f5"}));
  // The depth is 1 when it isn't given.
  EXPECT_EQ(related_fact_ids(edges, {"A"}), related_fact_ids(edges, {"A"}, 1));
  EXPECT_TRUE(related_fact_ids(edges, {"lonely"}).empty());
  EXPECT_TRUE(related_fact_ids(edges, {""}).empty());
}

}  // namespace
}  // namespace talvoreen::fact_links
