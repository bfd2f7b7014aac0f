// The real daemon under ordinary concurrent use: many clients retrieving while others remember,
// so that appends replace the cached lists that readers are still walking. A long log makes each
// walk long; under the sanitizer builds a list freed while it is read shows up here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "server/daemon_process.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon::test_support {
namespace {

constexpr int kClients = 64;
constexpr int kRememberEvery = 5;  // one request in five writes
constexpr auto kRunFor = std::chrono::seconds(6);
constexpr double kReplyWait = 120.0;  // generous: sanitizer builds on a loaded machine

// Words that make each remembered fact differ from every other, so none is a duplicate.
std::string fact_text(int client, int n) {
  static const char* const kWords[] = {"alpha", "bravo",  "cedar", "delta", "ember",
                                       "fjord", "garnet", "harbor", "indigo", "juniper"};
  std::string words;
  for (int v = client * 100000 + n; v > 0 || words.empty(); v /= 10) {
    words += kWords[v % 10];
    words += ' ';
  }
  return "The " + words + "service listens on port " + std::to_string(1000 + n) + ".";
}

class ConcurrentUse : public DaemonTest {
 protected:
  ConcurrentUse() { files::make_dirs(fact_vault::project_memory_dir(root_)); }

  // A long history, as a memory gathers it: `retired` entries already replaced, which every walk
  // of the log passes over, then `current` ones without vectors, which the readers embed.
  void seed_log(int retired, int current) const {
    std::ofstream out(fact_vault::jsonl_path(fact_vault::project_memory_dir(root_)));
    for (int i = 0; i < retired + current; ++i) {
      char id[13];
      std::snprintf(id, sizeof id, "%012llx", 0xabc000000ULL + static_cast<unsigned>(i));
      const bool old = i < retired;
      out << json::render(Json{{"id", id}, {"type", "semantic"},
                               {"text", "Seeded note " + std::to_string(i) + " on the deploy port."},
                               {"tags", Json::array()}, {"created_at", "2026-01-01T00:00:00+00:00"},
                               {"valid_from", "2026-01-01T00:00:00+00:00"},
                               {"valid_to", old ? Json("2026-01-02T00:00:00+00:00") : Json(nullptr)},
                               {"supersedes", nullptr}, {"salience", 0.7}, {"pinned", false}})
          << "\n";
    }
  }

  // The decoded reply, or null when none came (the connection failed or closed without one).
  Json send(Json req) const {
    req["root"] = root_;
    try {
      const std::string line = round_trip(sock_, json::render(req) + "\n", false, kReplyWait);
      if (line.empty() || line.back() != '\n') return nullptr;
      return json::parse(line).value_or(nullptr);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  const std::string root_ = tmp_.path("proj");
};

TEST_F(ConcurrentUse, RetrieversAndRemembersTogetherEachGetAReplyAndTheDaemonLives) {
  seed_log(20000, 20);
  auto d = start(with_models());
  Json warm;
  ASSERT_TRUE(eventually([&] {
    warm = send({{"op", "retrieve"}, {"query", "deploy port"}});
    return warm.is_object() && !warm.contains("error");
  }, kReplyWait)) << warm << d->log();

  std::atomic<int> replies{0};
  std::mutex failures_mu;
  std::vector<std::string> failures;
  const auto until = std::chrono::steady_clock::now() + kRunFor;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
        const bool write = (c + n) % kRememberEvery == 0;
        const Json req = write ? Json{{"op", "remember"}, {"text", fact_text(c, n)}}
                               : Json{{"op", "retrieve"}, {"query", "which port does it use"}};
        const Json reply = send(req);
        const bool answered = reply.is_object() && (write ? reply.value("ok", false)
                                                          : reply.contains("block"));
        if (answered) {
          ++replies;
          continue;
        }
        std::lock_guard lock(failures_mu);
        failures.push_back(req.dump() + " -> " + reply.dump());
        return;  // a dead daemon fails every later request too
      }
    });
  }
  for (std::thread& t : clients) t.join();

  EXPECT_TRUE(failures.empty()) << failures.front() << "\n" << d->log();
  EXPECT_GT(replies.load(), 0);
  EXPECT_TRUE(d->child().running()) << d->log();
  EXPECT_EQ(send({{"op", "ping"}}).value("ok", false), true) << d->log();
}

}  // namespace
}  // namespace talvoreen::daemon::test_support
