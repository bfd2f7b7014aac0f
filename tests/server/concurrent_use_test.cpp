// The real daemon under ordinary concurrent use: many clients retrieving while others remember,
// so that appends replace the cached lists that readers are still walking. A long log makes each
// walk long; under the sanitizer builds a list freed while it is read shows up here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "server/daemon_process.hpp"

namespace talvoreen::daemon::test_support {
namespace {

constexpr int kClients = 64;
constexpr int kRememberEvery = 5;  // one request in five writes
constexpr auto kRunFor = std::chrono::seconds(6);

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

class ConcurrentUse : public ProjectDaemonTest {};

TEST_F(ConcurrentUse, RetrieversAndRemembersTogetherEachGetAReplyAndTheDaemonLives) {
  // A long history, as a memory gathers it: every walk of the log passes over the replaced
  // entries, and the readers embed the current ones.
  write_project_log(root_, 20000, 20);
  auto d = start_answering(with_models());
  ASSERT_FALSE(HasFailure());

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
