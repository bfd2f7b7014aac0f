// Agent directories and the per-agent working and permission markers.
#include <gtest/gtest.h>

#include "platform/session_dirs_test_env.hpp"
#include "support/planted.hpp"

namespace talvoreen::session_dirs {
namespace {

using namespace testing;

// Sets, clears and looks up agent markers, then inspects the disk under root_ and tmp_. A marker
// call first derives the agent directory from the product ids or the session id. Without a usable
// identity there is no path and nothing may appear on disk. A set marker is a file holding "1",
// and a cleared one is gone.
class AgentDirTest : public SessionDirsTest {
 protected:
  std::string agents() const { return root_ + "/-srv-one/agents/"; }
};

// Both product ids must be non-empty to win, as "ws1__ag1". Otherwise a session id that passes the
// check gives "ext__" plus the id, so 64 characters are accepted and 65 give no directory.
TEST_F(AgentDirTest, NameComesFromTheProductIdsElseTheSessionId) {
  const std::string sid64(64, 's');
  struct Case {
    std::optional<std::string> workspace, agent, session;
    std::optional<std::string> expected;  // name below "agents"
  };
  const Case cases[] = {
      {"ws1", "ag1", "sid", "ws1__ag1"},
      {"ws1", "ag1", std::nullopt, "ws1__ag1"},
      {"ws1", std::nullopt, "sid", "ext__sid"},
      {"", "ag1", "sid", "ext__sid"},
      {std::nullopt, std::nullopt, sid64, "ext__" + sid64},
      {std::nullopt, std::nullopt, sid64 + "s", std::nullopt},
      {std::nullopt, std::nullopt, "a/b", std::nullopt},
      {std::nullopt, std::nullopt, "a b", std::nullopt},
      {std::nullopt, std::nullopt, "a:b", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"ws1", std::nullopt, std::nullopt, std::nullopt},
      // Session ids of dots stay inside the agents folder behind their prefix.
      {std::nullopt, std::nullopt, "..", "ext__.."},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    c.workspace ? env.set("TALVOREEN_WORKSPACE_ID", *c.workspace) : env.unset("TALVOREEN_WORKSPACE_ID");
    c.agent ? env.set("TALVOREEN_AGENT_ID", *c.agent) : env.unset("TALVOREEN_AGENT_ID");
    const OptText dir = agent_dir(std::nullopt, "/srv/one", c.session);
    if (!c.expected) {
      EXPECT_EQ(dir, std::nullopt) << c.session.value_or("-");
      continue;
    }
    EXPECT_EQ(dir, agents() + *c.expected);
    EXPECT_TRUE(files::is_dir(*dir)) << *dir;
  }
}

// Unlike an empty id, an id with a separator does not fall back to the session: "sid" alone would
// be valid, yet the result is still no directory.
TEST_F(AgentDirTest, ProductIdsThatWouldLeaveTheAgentsFolderGiveNoDirectory) {
  for (const auto& [workspace, agent] : std::vector<std::pair<std::string, std::string>>{
           {"../../x", "a"}, {"w", "a/../../b"}, {"/abs", "a"}, {"w/", "a"}}) {
    ScopedEnv env;
    env.set("TALVOREEN_WORKSPACE_ID", workspace).set("TALVOREEN_AGENT_ID", agent);
    EXPECT_EQ(agent_dir(std::nullopt, "/srv/one", "sid"), std::nullopt) << workspace << agent;
    set_agent_working(std::nullopt, "/srv/one", "sid");
  }
  EXPECT_FALSE(exists(root_)) << "nothing is created for a refused identity";
  EXPECT_FALSE(exists(tmp_ + "/x"));
}

TEST_F(AgentDirTest, MarkersAreSetWithOneAndClearedByDeletion) {
  const OptText sid = "s1";
  const std::string working = agents() + "ext__s1/claude-working";
  const std::string permission = agents() + "ext__s1/talvoreen-permission-pending";

  set_agent_working(std::nullopt, "/srv/one", sid);
  // The repeated call must leave "1" and not "11", because setting replaces the content instead of
  // appending.
  set_agent_working(std::nullopt, "/srv/one", sid);
  EXPECT_EQ(read_file(working), "1");
  write_file(working, "stale content");
  set_agent_working(std::nullopt, "/srv/one", sid);
  EXPECT_EQ(read_file(working), "1");
  set_agent_permission(std::nullopt, "/srv/one", sid);
  EXPECT_EQ(read_file(permission), "1");
  EXPECT_EQ(_agent_marker("claude-working", std::nullopt, "/srv/one", sid), working);

  clear_agent_working(std::nullopt, "/srv/one", sid);
  // Clearing a marker that is already gone must be harmless.
  clear_agent_working(std::nullopt, "/srv/one", sid);
  EXPECT_FALSE(exists(working));
  EXPECT_TRUE(exists(permission));
  clear_agent_permission(std::nullopt, "/srv/one", sid);
  // The empty listing also shows that the earlier writes left no helper files beside the markers.
  EXPECT_EQ(names_in(agents() + "ext__s1"), std::vector<std::string>{});
}

// Clearing resolves the marker path first, and that step makes the directory even when there is
// nothing to delete.
TEST_F(AgentDirTest, ClearCreatesTheAgentDirectoryButNoMarker) {
  clear_agent_permission(std::nullopt, "/srv/one", "s2");
  EXPECT_TRUE(files::is_dir(agents() + "ext__s2"));
  EXPECT_EQ(names_in(agents() + "ext__s2"), std::vector<std::string>{});
}

TEST_F(AgentDirTest, WithoutIdentityNothingIsCreated) {
  set_agent_permission(std::nullopt, "/srv/one", std::nullopt);
  set_agent_working(std::nullopt, "/srv/one", "bad id");
  clear_agent_working();
  EXPECT_EQ(_agent_marker("claude-working", std::nullopt, "/srv/one"), std::nullopt);
  EXPECT_FALSE(exists(root_));
}

TEST_F(AgentDirTest, TouchAndRemoveLeaveADirectoryInTheMarkersPlace) {
  const std::string marker = agents() + "ext__s3/claude-working";
  // The marker path becomes a directory that is not empty, so setting cannot write there and
  // clearing must not delete recursively.
  ASSERT_TRUE(files::make_dirs(marker + "/inside"));
  set_agent_working(std::nullopt, "/srv/one", "s3");
  clear_agent_working(std::nullopt, "/srv/one", "s3");
  EXPECT_TRUE(files::is_dir(marker + "/inside"));
  // No path and an empty path are both accepted. There is no assertion here, so only an exception
  // or a crash fails the test.
  _touch(std::nullopt);
  _touch("");
  _rm(std::nullopt);
  _rm("");
}

TEST_F(AgentDirTest, SettingAMarkerNeverWritesThroughALinkNorWaitsOnAFifo) {
  const std::string marker = agents() + "ext__s4/claude-working";
  for (const auto kind : talvoreen::testing::kPlantedKinds) {
    SCOPED_TRACE(talvoreen::testing::planted_name(kind));
    talvoreen::testing::plant(kind, marker);
    // A call that opened a planted FIFO and waited for its other end would hang here instead of
    // failing.
    set_agent_working(std::nullopt, "/srv/one", "s4");
    talvoreen::testing::expect_planted_intact(kind, marker);
  }
}

TEST_F(AgentDirTest, UnwritableAgentsFolderStillGivesThePath) {
  write_file(root_ + "/-srv-one/agents", "a file in the way");
  // The path is built from names, so it is returned even though a plain file stops the directory
  // from being made.
  EXPECT_EQ(agent_dir(std::nullopt, "/srv/one", "s4"), agents() + "ext__s4");
  set_agent_working(std::nullopt, "/srv/one", "s4");
  clear_agent_working(std::nullopt, "/srv/one", "s4");
  EXPECT_EQ(read_file(root_ + "/-srv-one/agents"), "a file in the way");
}

}  // namespace
}  // namespace talvoreen::session_dirs
