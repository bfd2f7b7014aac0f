// Entry vectors in the real daemon with the stand-in as its embedding server: requests at the same
// time store each vector once, an embedder too slow for the whole memory at once still gets
// every entry its vector over a few retrievals, each spending a bounded time on them, and an idle
// daemon embeds what is missing in the memories it has seen without any request.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/files.hpp"
#include "server/daemon_process.hpp"
#include "store/embedding_shelf.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon::test_support {
namespace {

class DaemonVectors : public DaemonTest {
 protected:
  DaemonVectors() { std::filesystem::create_directories(root_); }

  std::string mem_dir() const { return fact_vault::project_memory_dir(root_); }
  Json send(Json req) {
    req["root"] = root_;
    return request(sock_, req);
  }
  // A retrieval once the embedding server is up (before, the daemon answers models-offline).
  Json retrieve(const std::string& query) {
    Json reply;
    eventually([&] {
      reply = send({{"op", "retrieve"}, {"query", query}});
      return reply.is_object() && !reply.contains("error");
    }, 120);
    return reply;
  }
  // How many ids the store's ids file names each id.
  std::map<std::string, int> stored_ids() const {
    std::map<std::string, int> out;
    const std::string text = files::read_all(embedding_shelf::_embed_ids_path(mem_dir())).data;
    for (const std::string_view line : files::split_lines_lf(text))
      if (!line.empty()) ++out[std::string(line)];
    return out;
  }
  std::set<std::string> logged_ids() const {
    std::set<std::string> out;
    const fact_vault::EntryListPtr entries = fact_vault::load_entries(fact_vault::jsonl_path(mem_dir()));
    for (const auto& e : *entries) {
      out.insert(json::get(*e, "id").get<std::string>());
    }
    return out;
  }

  // A daemon over `n` entries without vectors, with an embedder that takes 20 ms a text: all of
  // them take longer than one retrieval's bound.
  std::unique_ptr<DaemonProcess> start_over_bare_entries(int n, const std::string& text) {
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(fact_vault::append_entry(fact_vault::jsonl_path(mem_dir()),
                                           fact_vault::new_entry(text + " " + std::to_string(i))));
    }
    process::EnvOverrides env = with_models();
    env.emplace_back("STANDIN_EMBED_DELAY_MS", "20");
    return start(env);
  }

  const std::string root_ = tmp_.path("proj");
};

TEST_F(DaemonVectors, ConcurrentRemembersAndRetrievesStoreEachVectorOnce) {
  auto d = start(with_models());
  ASSERT_FALSE(retrieve("warm up").contains("error")) << d->log();
  std::vector<std::thread> clients;
  std::atomic<int> stored{0};
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 15; ++i) {
        const Json r = send({{"op", "remember"},
                             {"text", "client " + std::to_string(c) + " learned fact number " +
                                          std::to_string(i) + " about the deploy script"}});
        if (r.is_object() && r.contains("id")) ++stored;
        send({{"op", "retrieve"}, {"query", "deploy script fact " + std::to_string(i)}});
      }
    });
  }
  for (std::thread& t : clients) t.join();
  ASSERT_GT(stored.load(), 0) << d->log();
  retrieve("deploy script");  // embeds whatever is still missing
  const std::map<std::string, int> ids = stored_ids();
  for (const auto& [id, n] : ids) EXPECT_EQ(n, 1) << id << " stored " << n << " times";
  for (const std::string& id : logged_ids()) EXPECT_TRUE(ids.contains(id)) << id << " has no vector";
}

TEST_F(DaemonVectors, ASlowEmbedderGetsEveryEntryItsVectorOverSeveralRetrievals) {
  constexpr int kEntries = 150;
  auto d = start_over_bare_entries(kEntries, "deploy note");
  ASSERT_FALSE(retrieve("deploy").contains("error")) << d->log();
  size_t stored = stored_ids().size();
  EXPECT_LT(stored, static_cast<size_t>(kEntries)) << "one retrieval embedded them all";
  // Each retrieval leaves what it had no time for to the next one, and the background embeds
  // meanwhile: however a loaded machine shares the time, every entry gets its vector.
  for (int i = 0; i < 200 && stored < static_cast<size_t>(kEntries); ++i) {
    retrieve("deploy note " + std::to_string(i));
    stored = stored_ids().size();
  }
  EXPECT_EQ(stored, static_cast<size_t>(kEntries)) << d->log();
  EXPECT_NE(d->log().find("missing vectors left for a later request"), std::string::npos);
  for (const auto& [id, n] : stored_ids()) EXPECT_EQ(n, 1) << id;
}

// A daemon that stops while its background embeds stops that first: the batch its servers leave
// unanswered as they go is no failure to report, and its texts wait for the next daemon.
TEST_F(DaemonVectors, AStopWhileTheBackgroundEmbedsReportsNoFailure) {
  constexpr size_t kEntries = 2000;
  // A server that does not stop at SIGTERM, as one busy with a batch may not: the daemon kills it,
  // and the batch at it goes unanswered.
  env_.set("STANDIN_IGNORE_SIGTERM", "1");
  auto d = start_over_bare_entries(static_cast<int>(kEntries), "stop note");
  ASSERT_TRUE(send({{"op", "ping"}}).is_object()) << d->log();
  ASSERT_TRUE(eventually([&] { return !stored_ids().empty(); }, 120)) << d->log();
  ASSERT_LT(stored_ids().size(), kEntries) << "the background was done before the stop";
  ::kill(d->pid(), SIGTERM);
  ASSERT_TRUE(d->ended(120));
  EXPECT_EQ(d->log().find("got no answer"), std::string::npos) << d->log();
}

TEST_F(DaemonVectors, AnIdleDaemonEmbedsEveryMissingVectorOfAProjectItHasSeen) {
  constexpr size_t kEntries = 150;
  auto d = start_over_bare_entries(kEntries, "idle note");
  // One request names the project and asks for no vector; none follows.
  ASSERT_TRUE(send({{"op", "ping"}}).is_object()) << d->log();
  EXPECT_TRUE(eventually([&] { return stored_ids().size() == kEntries; }, 120)) << d->log();
  for (const auto& [id, n] : stored_ids()) EXPECT_EQ(n, 1) << id;
}

// Entries written without a vector get theirs with no retrieval at all: upserted ones, and the new
// version of a revised one.
TEST_F(DaemonVectors, EntriesWrittenWithoutAVectorGetOneWithoutARetrieval) {
  auto d = start(with_models());
  ASSERT_TRUE(send({{"op", "ping"}}).is_object()) << d->log();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    const Json entry = fact_vault::new_entry("upserted note " + std::to_string(i));
    ids.push_back(entry["id"].get<std::string>());
    ASSERT_EQ(send({{"op", "upsert"}, {"entry", entry}}), (Json{{"ok", true}})) << d->log();
  }
  const auto have_vectors = [&] {
    const std::map<std::string, int> stored = stored_ids();
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return stored.contains(id); });
  };
  EXPECT_TRUE(eventually(have_vectors, 120)) << d->log();
  const Json revised = send({{"op", "revise"}, {"id", ids.front()}, {"text", "upserted note 0, corrected"}});
  ASSERT_TRUE(revised.contains("id")) << revised.dump() << d->log();
  ids.push_back(revised["id"].get<std::string>());
  EXPECT_TRUE(eventually(have_vectors, 120)) << d->log();
}

// An embedding server that dies in the middle of the work (here every stand-in ends itself on
// its eighth embedding request, unanswered, and the daemon starts another) gives no text up: a
// batch that got no answer waits for the next server, and every entry gets its vector.
TEST_F(DaemonVectors, AServerThatDiesMidRoundGivesNoTextUp) {
  constexpr size_t kEntries = 150;
  for (size_t i = 0; i < kEntries; ++i) {
    ASSERT_TRUE(fact_vault::append_entry(fact_vault::jsonl_path(mem_dir()),
                                         fact_vault::new_entry("dying note " + std::to_string(i))));
  }
  process::EnvOverrides env = with_models();
  env.emplace_back("STANDIN_EMBED_DELAY_MS", "20");  // 3 s for them all
  env.emplace_back("STANDIN_DIE_AT_EMBED", "8");
  auto d = start(env);
  ASSERT_TRUE(send({{"op", "ping"}}).is_object()) << d->log();
  EXPECT_TRUE(eventually([&] { return stored_ids().size() == kEntries; }, 180)) << d->log();
  EXPECT_EQ(d->log().find("given up"), std::string::npos) << d->log();
  EXPECT_NE(d->log().find("died"), std::string::npos) << "no server died meanwhile: " << d->log();
}

}  // namespace
}  // namespace talvoreen::daemon::test_support
