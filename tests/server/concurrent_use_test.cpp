// The real daemon under ordinary concurrent use: many clients retrieving and searching while
// others remember, forget and erase, so that appends replace the cached lists that readers are
// still walking, and the embedding store takes vectors in the order the requests store them, not
// the log's, keeping those of entries no longer current. A long log makes each walk long; under
// the sanitizer builds a list freed while it is read shows up here. Afterwards the daemon whose
// caches followed all of it searches as a daemon started afresh on the same files does.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "server/daemon_process.hpp"

namespace talvoreen::daemon::test_support {
namespace {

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

// One way of using the daemon at once. Request n of client c is ops[(c + n) % ops.size()]:
// 'W' remembers a fact, 'R' retrieves, 'S' searches, 'F' forgets and 'E' erases a fact the client
// remembered (a retrieve when it has none left). Bounded by the number of requests.
struct Mix {
  const char* name;
  int retired, current;  // entries of the project log written before the daemon starts
  int clients, requests;  // requests per client
  const char* ops;
};

void PrintTo(const Mix& m, std::ostream* os) { *os << m.name; }

const Mix kMixes[] = {
    // A long history, as a memory gathers it: every walk of the log passes over the replaced
    // entries, and the readers embed the current ones.
    {"retrievers and rememberers over a long history", 20000, 20, 64, 80, "WRRRR"},
    // Entries without vectors, embedded by whichever request comes first, beside facts that
    // are remembered, superseded and erased while the readers score the lists.
    {"remembering, forgetting and erasing beside searches and retrieves", 0, 300, 32, 60, "WRSFWRSERR"},
};

constexpr int kTriesAgain = 5;

const char* const kQueries[] = {"which port does it use", "alpha bravo service", "deploy port",
                                "juniper harbor listens"};

class ConcurrentUse : public ProjectDaemonTest, public ::testing::WithParamInterface<Mix> {
 protected:
  // The ids and scores of a search, best first.
  std::vector<std::pair<std::string, double>> searched(const std::string& query) const {
    const Json reply = send({{"op", "search"}, {"query", query}, {"limit", 50}});
    std::vector<std::pair<std::string, double>> out;
    if (!reply.is_object() || !reply.value("entries", Json()).is_array()) {
      ADD_FAILURE() << query << " -> " << reply.dump();
      return out;
    }
    for (const Json& e : reply["entries"]) out.emplace_back(e.value("id", ""), e.value("score", -1.0));
    return out;
  }
};

TEST_P(ConcurrentUse, EachRequestGetsAReplyTheDaemonLivesAndSearchesAsAFreshOne) {
  const Mix& mix = GetParam();
  write_project_log(root_, mix.retired, mix.current);
  auto d = start_answering(with_models());
  ASSERT_FALSE(HasFailure());

  const std::string ops = mix.ops;
  std::atomic<int> replies{0};
  std::mutex failures_mu;
  std::vector<std::string> failures;
  int tried_again = 0;  // guarded by failures_mu
  std::vector<std::thread> clients;
  for (int c = 0; c < mix.clients; ++c) {
    clients.emplace_back([&, c] {
      std::vector<std::string> mine;  // ids of the facts this client remembered, still current
      for (int n = 0; n < mix.requests; ++n) {
        char op = ops[static_cast<size_t>(c + n) % ops.size()];
        if ((op == 'F' || op == 'E') && mine.empty()) op = 'R';
        Json req;
        switch (op) {
          case 'W':
            req = {{"op", "remember"}, {"text", fact_text(c, n)}};
            break;
          case 'S':
            req = {{"op", "search"}, {"query", kQueries[(c + n) % std::size(kQueries)]}};
            break;
          case 'F':
          case 'E':
            req = {{"op", op == 'F' ? "forget" : "erase"}, {"id", mine.back()}};
            mine.pop_back();
            break;
          default:
            req = {{"op", "retrieve"}, {"query", "which port does it use"}};
        }
        Json reply = send(req);
        // A write that found its memory held by the writes before it past its time says so and
        // asks to be tried again: on a loaded machine (the sanitizers, two CPUs) the queue of
        // this test's writers can be that long. It is tried again, a few times at most.
        for (int again = 0; again < kTriesAgain && asks_to_try_again(reply); ++again) {
          {
            std::lock_guard lock(failures_mu);
            ++tried_again;
          }
          reply = send(req);
        }
        bool answered = reply.is_object() && !reply.contains("error");
        if (answered) {
          switch (op) {
            case 'W':
              answered = reply.value("ok", false);
              if (answered && reply.value("id", Json()).is_string()) mine.push_back(reply["id"]);
              break;
            case 'S':
              answered = reply.value("entries", Json()).is_array();
              break;
            case 'F':
            case 'E':
              answered = reply.value("ok", false);
              break;
            default:
              answered = reply.contains("block");
          }
        }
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

  if (tried_again > 0) std::printf("%d writes tried again after their memory was held past their time\n", tried_again);
  ASSERT_TRUE(failures.empty()) << failures.front() << "\n" << d->log();
  EXPECT_EQ(replies.load(), mix.clients * mix.requests);
  EXPECT_TRUE(d->child().running()) << d->log();
  EXPECT_EQ(send({{"op", "ping"}}).value("ok", false), true) << d->log();

  // Then one at a time: the lists scored, a seeded fact forgotten (its vector stays in the store,
  // among the others) and the lists scored again, an entry written and the lists scored once
  // more, extending the caches of the ones before. Their answers are what a daemon that never saw
  // any of it gives.
  std::vector<std::vector<std::pair<std::string, double>>> warm;
  const auto search_all = [&] {
    warm.clear();
    for (const char* q : kQueries) warm.push_back(searched(q));
  };
  search_all();
  char seeded[13];
  std::snprintf(seeded, sizeof seeded, "%012llx", 0xabc000000ULL + static_cast<unsigned>(mix.retired + 1));
  ASSERT_EQ(send({{"op", "forget"}, {"id", seeded}}).value("ok", false), true) << seeded;
  search_all();
  // Written as it stands, as a peer writes an entry: no remembering reads the lists first.
  const Json entry = {{"id", "00000c0ffee0"}, {"type", "semantic"}, {"text", "The kilo lima service listens on port 7."},
                      {"tags", Json::array()}, {"created_at", "2026-01-01T00:00:00+00:00"},
                      {"valid_from", "2026-01-01T00:00:00+00:00"}, {"valid_to", nullptr}, {"salience", 0.7}};
  ASSERT_EQ(send({{"op", "upsert"}, {"entry", entry}}).value("ok", false), true);
  search_all();
  d.reset();
  auto fresh = start_answering(with_models());
  ASSERT_FALSE(HasFailure());
  for (size_t i = 0; i < std::size(kQueries); ++i) {
    SCOPED_TRACE(kQueries[i]);
    const auto cold = searched(kQueries[i]);
    ASSERT_EQ(cold.size(), warm[i].size());
    for (size_t k = 0; k < cold.size(); ++k) {
      EXPECT_EQ(warm[i][k].first, cold[k].first) << "rank " << k;
      // The recency term moves a little between the two searches; rounding may show it.
      EXPECT_NEAR(warm[i][k].second, cold[k].second, 0.0015) << "rank " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Mixes, ConcurrentUse, ::testing::ValuesIn(kMixes));

}  // namespace
}  // namespace talvoreen::daemon::test_support
