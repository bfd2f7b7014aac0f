// The real daemon killed in the middle of a write that spans several lines or files, then
// restarted: the retried request finishes the work and answers as the first would have. And
// writes that fail, or stored entries with unusable fields, over the real socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "journal/fact_links.hpp"
#include "server/daemon_process.hpp"
#include "support/child_process.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon::test_support {
namespace {

class DaemonCrash : public DaemonTest {
 protected:
  DaemonCrash() { std::filesystem::create_directories(root_); }

  Json send(Json req) {
    if (!req.contains("root")) req["root"] = root_;
    return request(sock_, req);
  }
  // A daemon that stops itself with SIGKILL right after `step`.
  std::unique_ptr<DaemonProcess> start_dying_at(const std::string& step) {
    return start({{"TALVOREEN_TEST_DIE_AT", step}});
  }
  // A second daemon after the first was killed, with a log of its own.
  std::unique_ptr<DaemonProcess> restart() {
    auto d = std::make_unique<DaemonProcess>(sock_, tmp_.path("daemon2.log"));
    EXPECT_TRUE(d->wait_listening()) << d->log();
    return d;
  }
  static void expect_killed(DaemonProcess& d) {
    const auto status = d.ended();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
  }
  std::string mem_dir() const { return fact_vault::project_memory_dir(root_); }
  std::vector<Json> log_lines() const {
    std::vector<Json> out;
    // The text outlives the loop: the lines are views into it.
    const std::string text = files::read_all(fact_vault::jsonl_path(mem_dir())).data;
    for (const std::string_view l : files::split_lines_lf(text)) {
      if (auto j = json::parse(l)) out.push_back(*j);
    }
    return out;
  }
  std::string graph() const { return files::read_all(fact_links::graph_path(mem_dir())).data; }

  const std::string root_ = tmp_.path("proj");
};

TEST_F(DaemonCrash, AnEraseKilledAfterItsLogRewriteIsFinishedByTheRetry) {
  auto d = start_dying_at("erase:log-rewritten");
  const Json stored = send({{"op", "remember"},
                            {"text", "The vault password rotates every week."},
                            {"relations", {{{"src", "vault"}, {"rel", "rotates"}, {"dst", "password"}}}}});
  const std::string id = stored.value("id", "");
  ASSERT_FALSE(id.empty()) << stored;
  ASSERT_NE(graph().find(id), std::string::npos);

  EXPECT_TRUE(send({{"op", "erase"}, {"id", id}}).is_null()) << "no reply: the daemon died";
  expect_killed(*d);
  for (const Json& l : log_lines()) EXPECT_NE(l.value("id", ""), id);
  ASSERT_NE(graph().find(id), std::string::npos) << "the kill came before the graph was done";

  auto again = restart();
  EXPECT_EQ(send({{"op", "erase"}, {"id", id}}), (Json{{"ok", true}}));
  EXPECT_EQ(graph().find(id), std::string::npos);
  EXPECT_EQ(send({{"op", "erase"}, {"id", id}})["ok"], false);
}

// A daemon killed while it rewrote the view leaves the temporary file it was writing; the next
// daemon removes it once a request names the project, as it does one whose writer's id another
// process has now. One of a process still alive stays.
TEST_F(DaemonCrash, TheTemporaryFileOfAKilledRewriteGoesWithTheNextDaemon) {
  auto d = start_dying_at("replace memory.md");
  ASSERT_TRUE(send({{"op", "remember"}, {"text", "The vault password rotates every week."}}).value("ok", false));
  EXPECT_TRUE(send({{"op", "consolidate"}}).is_null()) << "no reply: the daemon died";
  expect_killed(*d);
  const auto temporaries = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(mem_dir())) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".tmp")) out.push_back(name);
    }
    return out;
  };
  const std::vector<std::string> left = temporaries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("memory.md.tmp.")) << left[0];
  talvoreen::testing::ChildProcess alive([] {
    ::pause();
    return 0;
  });
  const std::string live = ".merged-at.tmp." + std::to_string(alive.pid()) + ".0.tmp";
  ASSERT_TRUE(files::write_whole(files::join(mem_dir(), live), "2026-01-01"));
  // One whose writer's id went to a process that started after it last changed (a busy machine
  // hands ids out again): its writer is gone all the same.
  const std::string reused = "memory.md.tmp." + std::to_string(alive.pid()) + ".7.tmp";
  const std::string reused_path = files::join(mem_dir(), reused);
  ASSERT_TRUE(files::write_whole(reused_path, "a view"));
  const struct timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, reused_path.c_str(), hour_ago, 0), 0);

  auto again = restart();
  EXPECT_TRUE(send({{"op", "list"}}).contains("entries"));
  EXPECT_TRUE(eventually([&] { return temporaries() == std::vector<std::string>{live}; }, 60.0))
      << "left: " << temporaries().size();
}

// Nobody retries: the next daemon finishes the erase once a request names the project, the
// entry's vector and edges included.
TEST_F(DaemonCrash, AnEraseKilledAfterItsLogRewriteIsFinishedByTheNextDaemon) {
  process::EnvOverrides models = with_models();
  process::EnvOverrides dying = models;
  dying.emplace_back("TALVOREEN_TEST_DIE_AT", "erase:log-rewritten");
  auto d = start(dying);
  ASSERT_TRUE(eventually([&] { return send({{"op", "ping"}}).value("embedder", false); }, 60.0)) << d->log();
  const Json stored = send({{"op", "remember"},
                            {"text", "The vault password rotates every week."},
                            {"relations", {{{"src", "vault"}, {"rel", "rotates"}, {"dst", "password"}}}}});
  const std::string id = stored.value("id", "");
  ASSERT_FALSE(id.empty()) << stored;
  const std::string ids_file = files::join(mem_dir(), "embeddings.ids");
  ASSERT_TRUE(eventually([&] { return files::read_all(ids_file).data.find(id) != std::string::npos; }, 60.0));

  EXPECT_TRUE(send({{"op", "erase"}, {"id", id}}).is_null()) << "no reply: the daemon died";
  expect_killed(*d);
  ASSERT_NE(files::read_all(ids_file).data.find(id), std::string::npos) << "the kill came before the vector went";

  auto again = std::make_unique<DaemonProcess>(sock_, tmp_.path("daemon2.log"), std::vector<std::string>{}, models);
  ASSERT_TRUE(again->wait_listening()) << again->log();
  EXPECT_TRUE(send({{"op", "list"}}).contains("entries"));
  EXPECT_TRUE(eventually([&] {
    return files::read_all(ids_file).data.find(id) == std::string::npos && graph().find(id) == std::string::npos &&
           !files::exists(files::join(mem_dir(), ".erasing"));
  }, 60.0)) << again->log();
}

// A daemon killed with SIGKILL cleans up nothing itself: its model servers end with it all the
// same, rather than holding their memory until the next daemon starts.
TEST_F(DaemonCrash, ModelServersEndWithADaemonKilledOutright) {
  auto d = start(with_models());
  ASSERT_TRUE(eventually([&] { return send({{"op", "ping"}}).value("embedder", false); }, 60.0)) << d->log();
  std::vector<pid_t> servers;
  ASSERT_TRUE(eventually([&] {
    servers = children_of(d->pid());
    return !servers.empty();
  }, 60.0));
  ::kill(d->pid(), SIGKILL);
  expect_killed(*d);
  for (const pid_t server : servers) {
    EXPECT_TRUE(eventually([&] { return process_gone(server); }, 60.0)) << "model server " << server << " outlived the daemon";
    if (!process_gone(server)) ::kill(server, SIGKILL);
  }
}

// A revision's retirement of the old version and its new version are one append: a daemon killed
// right after it leaves one current version, through a restart and a consolidation, and the
// retry answers as the killed revision would have.
TEST_F(DaemonCrash, ARevisionKilledAfterItsAppendLeavesOneCurrentVersion) {
  auto d = start_dying_at("revise:written");
  const Json stored = send({{"op", "remember"}, {"text", "The API listens on port 8080."},
                            {"subject", "api port"}, {"pinned", true}});
  const std::string id = stored.value("id", "");
  ASSERT_FALSE(id.empty()) << stored;
  const Json revise = {{"op", "revise"}, {"id", id}, {"text", "The API listens on port 9090."}};
  EXPECT_TRUE(send(revise).is_null());
  expect_killed(*d);

  auto again = restart();
  const Json history = send({{"op", "history"}, {"subject", "api port"}});
  int current = 0;
  for (const Json& v : history.value("entries", Json::array())) current += v["valid_to"].is_null();
  EXPECT_EQ(current, 1) << history;
  EXPECT_TRUE(send({{"op", "consolidate"}}).contains("stats"));
  const Json reply = send(revise);
  ASSERT_EQ(reply.value("ok", false), true) << reply;
  EXPECT_EQ(reply["superseded"], id);
  const Json got = send({{"op", "get"}, {"id", id}});
  EXPECT_EQ(got["superseded_by"], reply["id"]) << got;
  EXPECT_FALSE(got["entry"]["valid_to"].is_null()) << got;
  const Json now = send({{"op", "get"}, {"id", reply["id"]}});
  EXPECT_TRUE(now["entry"]["valid_to"].is_null()) << now;
  EXPECT_EQ(now["entry"]["pinned"], true) << now;
  int versions = 0;
  for (const Json& l : log_lines()) versions += l.value("supersedes", Json()) == id;
  EXPECT_EQ(versions, 1);
}

TEST_F(DaemonCrash, WritesIntoAFolderThatCannotBeWrittenAnswerAnError) {
  // A ".talvoreen" that is a regular file: the memory folder cannot be made, root or not.
  files::write_whole(root_ + "/.talvoreen", "not a folder");
  auto d = start();
  const std::string tool_call =
      R"({"type": "assistant", "timestamp": "2025-03-01T12:00:00Z", "message": {"content": )"
      R"([{"type": "tool_use", "id": "toolu_01", "name": "Bash", "input": {"command": "ls"}}]}})"
      "\n";
  const std::vector<Json> requests = {
      {{"op", "remember"}, {"text", "The build uses ninja."}},
      {{"op", "remember"}, {"facts", {{{"text", "The build uses ninja."}}}}},
      {{"op", "extract"}, {"candidates", {{{"text", "The build uses ninja."}}}}},
      {{"op", "extract"}, {"transcript", tool_call}, {"candidates", Json::array()}},
      {{"op", "ingest_events"}, {"transcript", tool_call}},
  };
  for (const Json& req : requests) {
    const Json reply = send(req);
    EXPECT_EQ(keys_of(reply), std::vector<std::string>{"error"}) << req << " -> " << reply;
  }
}

TEST_F(DaemonCrash, AStoredEntryWithUnusableFieldsLeavesTheViewsWorking) {
  auto d = start();
  ASSERT_TRUE(send({{"op", "remember"}, {"text", "The API listens on port 8080."},
                    {"subject", "api port"}})
                  .contains("id"));
  for (const Json& entry :
       {Json{{"id", "badbadbad001"}, {"text", "odd one"}, {"use_count", 1e308},
             {"subject", 42}, {"salience", "high"}, {"polarity", "avoid"}},
        Json{{"id", "badbadbad002"}, {"text", "odd two"}, {"use_count", "many"},
             {"subject", Json::array({"api port"})}, {"salience", nullptr}}}) {
    ASSERT_EQ(send({{"op", "upsert"}, {"entry", entry}}), (Json{{"ok", true}}));
  }
  const Json reply = send({{"op", "stats"}, {"days", 1}});
  const Json& stats = json::get(reply, "stats");
  ASSERT_TRUE(stats.is_object()) << reply;
  EXPECT_EQ(stats["memories"], 3) << reply;
  EXPECT_EQ(stats["utilization"], 0) << reply;
  const Json history = send({{"op", "history"}, {"subject", "api port"}});
  EXPECT_EQ(history.value("n", -1), 1) << history;
  const Json briefing = send({{"op", "briefing"}});
  EXPECT_FALSE(briefing.contains("error")) << briefing;
}

TEST_F(DaemonCrash, AStoredSalienceWithoutANumberLeavesRankingAndMaintenanceWorking) {
  auto d = start(with_models());
  ASSERT_TRUE(send({{"op", "remember"}, {"text", "The API listens on port 8080."}}).contains("id"));
  const Json odd = {{"id", "badbadbad003"}, {"text", "The API port is set in api.toml."},
                    {"salience", "high"}, {"use_count", "many"}};
  ASSERT_EQ(send({{"op", "upsert"}, {"entry", odd}}), (Json{{"ok", true}}));
  Json warm;  // the embedder starts with the first request that needs it
  ASSERT_TRUE(eventually([&] {
    warm = send({{"op", "retrieve"}, {"prompt", "api port"}});
    return warm.value("error", "") != "models-offline";
  }, 60.0)) << warm << d->log();
  const std::vector<Json> requests = {
      {{"op", "search"}, {"query", "api port"}},
      {{"op", "deep_recall"}, {"query", "api port"}},
      {{"op", "retrieve"}, {"prompt", "which port does the api listen on"}},
      {{"op", "consolidate"}},
  };
  for (const Json& req : requests) {
    const Json reply = send(req);
    ASSERT_TRUE(reply.is_object()) << req;
    EXPECT_FALSE(reply.contains("error")) << req << " -> " << reply;
    if (req["op"] == "search") {
      EXPECT_NE(reply.dump().find("badbadbad003"), std::string::npos) << reply;
    }
  }
  EXPECT_EQ(d->log().find("fell back"), std::string::npos) << d->log();
}

}  // namespace
}  // namespace talvoreen::daemon::test_support
