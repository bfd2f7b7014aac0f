// Writers that meet in one memory: many clients of the real daemon remember new versions of one
// subject at once, and revise it, with the stand-in models and without any. The daemon lives, the
// line of the subject ends with one current version, and every version a client was told was
// stored is current or was replaced by a later one.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "server/daemon_process.hpp"

namespace talvoreen::daemon::test_support {
namespace {

struct Writers {
  const char* name;
  bool models;
  const char* embed_delay_ms;  // the stand-in's time for each embedding request ("" for none)
  int clients, requests;       // requests per client
  bool revisions;              // every third request of a client revises the version it stored last
};

void PrintTo(const Writers& w, std::ostream* os) { *os << w.name; }

const Writers kWriters[] = {
    {"without models", false, "", 16, 12, false},
    {"without models, with revisions", false, "", 12, 12, true},
    {"with the stand-in models", true, "", 12, 8, false},
    {"with a slow embedder and revisions", true, "150", 8, 5, true},
};

class ConcurrentWriters : public ProjectDaemonTest, public ::testing::WithParamInterface<Writers> {
 protected:
  // The project log's entries as the store folds them, by id.
  std::map<std::string, Json> entries() const {
    std::map<std::string, Json> out;
    const auto all = fact_vault::load_entries(fact_vault::jsonl_path(fact_vault::project_memory_dir(root_)));
    for (const auto& e : *all) out[e->value("id", "")] = *e;
    return out;
  }
};

TEST_P(ConcurrentWriters, OneSubjectEndsWithOneCurrentVersionAndNoStoredVersionIsLost) {
  const Writers& w = GetParam();
  files::make_dirs(root_);
  std::unique_ptr<DaemonProcess> d;
  if (w.models) {
    process::EnvOverrides env = with_models();
    if (*w.embed_delay_ms != '\0') env.push_back({"STANDIN_EMBED_DELAY_MS", w.embed_delay_ms});
    d = start_answering(env);
  } else {
    d = start();
  }
  ASSERT_FALSE(HasFailure());

  std::mutex mu;
  std::set<std::string> stored;  // ids the daemon answered as stored, guarded by mu
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < w.clients; ++c) {
    clients.emplace_back([&, c] {
      std::string last;
      for (int n = 0; n < w.requests; ++n) {
        // Each text its own: the versions differ in a word, as corrections do.
        const std::string text = "The worker pool of the build runs " + std::to_string(c * 1000 + n) + " jobs";
        Json reply;
        if (w.revisions && n % 3 == 2 && !last.empty()) {
          reply = send({{"op", "revise"}, {"id", last}, {"text", text}});
          // A version another client replaced first is not current any more: refused, as it must.
          if (reply.is_object() && reply.contains("error")) continue;
        } else {
          reply = send({{"op", "remember"}, {"ws", "w"}, {"subject", "worker pool"}, {"text", text}});
        }
        const std::lock_guard lock(mu);
        if (!reply.is_object() || reply.value("ok", false) != true) {
          failures.push_back(reply.dump());
          continue;
        }
        if (reply.value("id", Json()).is_string()) {
          last = reply["id"].get<std::string>();
          stored.insert(last);
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  ASSERT_TRUE(d->child().running()) << d->log();
  EXPECT_TRUE(send({{"op", "ping"}}).is_object());

  const std::map<std::string, Json> all = entries();
  std::set<std::string> replaced;  // ids some version names as the one it replaces
  std::vector<std::string> current;
  for (const auto& [id, e] : all) {
    if (e.value("supersedes", Json()).is_string()) replaced.insert(e["supersedes"].get<std::string>());
    if (json::is_empty(e.value("valid_to", Json())) && e.value("subject", "") == "worker pool") current.push_back(id);
  }
  EXPECT_EQ(current.size(), 1u) << "current versions: " << Json(current).dump();
  EXPECT_FALSE(stored.empty());
  for (const std::string& id : stored) {
    ASSERT_TRUE(all.contains(id)) << id;
    const bool is_current = json::is_empty(all.at(id).value("valid_to", Json()));
    EXPECT_TRUE(is_current || replaced.contains(id)) << id << " was retired with no version after it";
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, ConcurrentWriters, ::testing::ValuesIn(kWriters));

}  // namespace
}  // namespace talvoreen::daemon::test_support
