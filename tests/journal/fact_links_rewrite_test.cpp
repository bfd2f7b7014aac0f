// Whole-file edits of the fact graph and the write lock they share with appends, across threads
// and processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "journal/event_journal.hpp"
#include "journal/fact_links.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::fact_links {
namespace {

using talvoreen::testing::append_file;
using talvoreen::testing::ChildProcess;
using talvoreen::testing::read_file;
using talvoreen::testing::ScopedTempDir;
using talvoreen::testing::write_file;

// Gives `rel` and `dst` fixed values, so a test can tell its edges apart by `src` alone. new_edge
// folds case in `src`, so names that are looked up later are written in lower case.
Json named(const std::string& src, const std::string& rel = "r", const std::string& dst = "d") {
  return new_edge(src, rel, dst);
}

// Tells an append in place, which keeps the inode, from a rewrite that puts another file at the
// path. Gives 0 when the file can't be examined.
uint64_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// How many times each src occurs among the file's edges.
std::map<std::string, int> src_counts(const std::string& path) {
  std::map<std::string, int> out;
  // Counts what load_graph accepts, so torn and foreign lines don't appear. A count of 2 means an
  // edge was written or copied twice.
  for (const EdgePtr& e : load_graph(path)) ++out[(*e)["src"].get<std::string>()];
  return out;
}

// Each edit drops the "doomed" edges and adds one that is itself "doomed". The next edit thus
// always has something to drop, which forces a rewrite each time, and exactly one "next" edge is
// left after any number of edits.
const GraphEdit kDropDoomed{
    .drop = [](const Json& e) { return e["rel"] == "doomed"; },
    .add = [](const EdgeList&) { return std::vector<Json>{named("next", "doomed")}; }};

class GraphEditTest : public ::testing::Test {
 protected:
  const ScopedTempDir tmp_{"graph-edit"};
  const std::string path_ = graph_path(tmp_.path());
};

TEST_F(GraphEditTest, DropsEdgesKeepsOtherLinesAndAddsAtTheEnd) {
  const std::string keep = json::render_line(named("keep"));
  // Four kinds of line: an edge to drop, an edge to keep, text that isn't JSON, and a torn last
  // line without its newline.
  write_file(path_, json::render_line(named("gone")) + "\n" + keep + "not json\n" +
                        "{\"src\": \"torn\", \"rel\"");
  const GraphEdit edit{.drop = [](const Json& e) { return e["src"] == "gone"; },
                       .add = [](const EdgeList& kept) {
                         EXPECT_EQ(kept.size(), 1u);  // the edges kept, not the other lines
                         return std::vector<Json>{named("added")};
                       }};
  const auto counts = edit_graph(path_, edit);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->dropped, 1);
  EXPECT_EQ(counts->added, 1);
  const std::string data = read_file(path_);
  // The kept line is compared byte for byte, so it must be copied and not rendered anew.
  EXPECT_EQ(data.substr(0, keep.size()), keep);
  // Lines that aren't edges survive the rewrite in their order. The torn one gains a newline, so
  // the added edge doesn't run into it.
  EXPECT_NE(data.find("\nnot json\n{\"src\": \"torn\", \"rel\"\n"), std::string::npos);
  EXPECT_EQ(src_counts(path_), (std::map<std::string, int>{{"added", 1}, {"keep", 1}}));
}

TEST_F(GraphEditTest, WithoutADropItAppendsOnAFreshLineInPlace) {
  write_file(path_, json::render_line(named("a")) + "{\"torn");
  // The inode must be the same after the edit: with nothing to drop, the file is added to and not
  // replaced.
  const uint64_t before = inode_of(path_);
  const auto counts = edit_graph(path_, {.drop = {}, .add = [](const EdgeList&) {
                                           return std::vector<Json>{named("b"), named("c")};
                                         }});
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->added, 2);
  EXPECT_EQ(inode_of(path_), before);
  EXPECT_EQ(src_counts(path_), (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
  // The torn line stays, and the first new edge starts on a line of its own. Joined to it, that
  // edge would be unreadable.
  EXPECT_NE(read_file(path_).find("{\"torn\n{"), std::string::npos);
}

TEST_F(GraphEditTest, AMissingFileIsMadeOnlyForEdgesToAdd) {
  // Dropping from a file that doesn't exist succeeds with nothing done, and must not leave an
  // empty file behind.
  ASSERT_TRUE(edit_graph(path_, {.drop = [](const Json&) { return true; }, .add = {}}));
  EXPECT_FALSE(files::exists(path_));
  ASSERT_TRUE(append_new_edges(path_, {named("a")}));
  EXPECT_EQ(src_counts(path_), (std::map<std::string, int>{{"a", 1}}));
}

TEST_F(GraphEditTest, AFolderInThePlaceOfTheFileFails) {
  // Makes a folder at the very path of the graph file, so it can't be opened for writing. Both
  // functions report this through their result and don't throw.
  ASSERT_TRUE(files::make_dirs(path_));
  EXPECT_FALSE(edit_graph(path_, kDropDoomed));
  EXPECT_FALSE(append_new_edges(path_, {named("a")}));
}

TEST_F(GraphEditTest, AppendNewEdgesSkipsTriplesHeldOrRepeated) {
  ASSERT_TRUE(append_edge(path_, named("A", "r", "B")));
  // Triples are compared in normalised form, so " a ", "r", "b" is the stored A, r, B. The
  // repeated "other" edge is added once, as the call also checks against its own additions. That
  // leaves two new edges and three in the file.
  const auto added = append_new_edges(
      path_, {named(" a ", "r", "b"), named("a", "other", "b"), named("a", "other", "b"),
              named("c")});
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 2);
  EXPECT_EQ(load_graph(path_).size(), 3u);
}

TEST_F(GraphEditTest, ThreadsAppendingBesideARewriterLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(append_edge(path_, named("t" + std::to_string(t) + "-" + std::to_string(i))));
      }
    });
  }
  threads.emplace_back([this] {
    // A rewrite that read the file, missed an append and then replaced the file would lose that
    // edge. The shared lock must cover the whole edit to prevent it.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(edit_graph(path_, kDropDoomed));
  });
  for (auto& th : threads) th.join();
  std::map<std::string, int> counts = src_counts(path_);
  EXPECT_EQ(counts["next"], 1);
  // Takes the rewriter's own edge out, so what remains must be the 400 appended ones.
  counts.erase("next");
  EXPECT_EQ(counts.size(), size_t{kThreads * kEach});
  for (const auto& [src, n] : counts) EXPECT_EQ(n, 1) << src;
}

// Appender processes beside a rewriting process: every edge an appender was told was written is
// in the file exactly once, however often the file was replaced meanwhile.
class GraphProcessTest : public ::testing::Test {
 protected:
  static constexpr int kAppenders = 4;
  static constexpr int kEach = 120;

  // Starts the appenders and returns while they may still be running, so the caller can work on
  // the file beside them. A child stops with 1 at its first failed append; exit code 0 means all
  // 120 were reported as written.
  std::vector<ChildProcess> start_appenders(const std::string& prefix) {
    std::vector<ChildProcess> out;
    for (int c = 0; c < kAppenders; ++c) {
      out.emplace_back([this, c, prefix] {
        for (int i = 0; i < kEach; ++i) {
          const std::string src = prefix + std::to_string(c) + "-" + std::to_string(i);
          if (!append_edge(path_, named(src))) return 1;
        }
        return 0;
      });
    }
    return out;
  }

  // Takes the counts by value, because looking up an absent `src` with [] inserts it with 0.
  void expect_every_edge_once(const std::string& prefix, std::map<std::string, int> counts) {
    int found = 0;
    for (int c = 0; c < kAppenders; ++c) {
      for (int i = 0; i < kEach; ++i) {
        const std::string src = prefix + std::to_string(c) + "-" + std::to_string(i);
        EXPECT_EQ(counts[src], 1) << src;
        found += counts[src] == 1;
      }
    }
    EXPECT_EQ(found, kAppenders * kEach);
  }

  const ScopedTempDir tmp_{"graph-procs"};
  const std::string root_ = tmp_.path("proj");
  // migrate_paths is given only this folder, so it has to lie at its usual place below the project
  // root.
  const std::string mem_dir_ = root_ + "/.talvoreen/memory";
  const std::string path_ = graph_path(mem_dir_);
};

TEST_F(GraphProcessTest, AppendersBesideARewriterLoseNoEdge) {
  // Gives the rewriter an edge to drop from its first edit on. It must be gone at the end.
  ASSERT_TRUE(append_edge(path_, named("seed", "doomed")));
  std::vector<ChildProcess> appenders = start_appenders("p");
  ChildProcess rewriter([this] {
    for (int i = 0; i < 150; ++i) {
      if (!edit_graph(path_, kDropDoomed)) return 1;
    }
    return 0;
  });
  for (ChildProcess& a : appenders) EXPECT_EQ(a.exit_code(), 0);
  EXPECT_EQ(rewriter.exit_code(), 0);
  std::map<std::string, int> counts = src_counts(path_);
  EXPECT_EQ(counts["next"], 1);
  EXPECT_EQ(counts.count("seed"), 0u);
  expect_every_edge_once("p", counts);
}

TEST_F(GraphProcessTest, AppendersBesideAPathMigrationLoseNoEdge) {
  // Edges naming the project root by its absolute path give the migration a rewrite each time.
  std::vector<ChildProcess> appenders;
  for (int c = 0; c < kAppenders; ++c) {
    appenders.emplace_back([this, c] {
      for (int i = 0; i < kEach; ++i) {
        const std::string src = "m" + std::to_string(c) + "-" + std::to_string(i);
        if (!append_edge(path_, named(src, "implemented_in", root_ + "/src/" + src + ".py"))) {
          return 1;
        }
      }
      return 0;
    });
  }
  ChildProcess migrator([this] {
    for (int i = 0; i < 60; ++i) event_journal::migrate_paths(mem_dir_);
    return 0;
  });
  for (ChildProcess& a : appenders) EXPECT_EQ(a.exit_code(), 0);
  EXPECT_EQ(migrator.exit_code(), 0);
  // Checked by `src` alone, since the migration may have changed the paths in `dst`.
  expect_every_edge_once("m", src_counts(path_));
}

TEST_F(GraphProcessTest, ARewriterKilledAtAnyMomentLosesNoEdge) {
  ASSERT_TRUE(append_edge(path_, named("seed", "doomed")));
  std::vector<ChildProcess> appenders = start_appenders("k");
  for (int round = 0; round < 8; ++round) {
    ChildProcess rewriter([this] {
      // Loops without end, so the process is stopped by the kill and not by finishing its work.
      for (;;) edit_graph(path_, kDropDoomed);
      return 0;
    });
    ::usleep(static_cast<useconds_t>(3000 + round * 1700));
    // The wait before this grows from 3.0 ms in round 0 to 14.9 ms in round 7, so the kill falls
    // at different points of an edit. SIGKILL can't be caught, so the rewriter gets no chance to
    // clean up or release anything itself.
    rewriter.kill(SIGKILL);
    // Waits for the end of this rewriter before the next round, so there is one at a time.
    rewriter.wait();
  }
  for (ChildProcess& a : appenders) EXPECT_EQ(a.exit_code(), 0);
  const std::map<std::string, int> counts = src_counts(path_);
  EXPECT_LE(counts.count("next") + counts.count("seed"), 2u);
  expect_every_edge_once("k", counts);
}

}  // namespace
}  // namespace talvoreen::fact_links
