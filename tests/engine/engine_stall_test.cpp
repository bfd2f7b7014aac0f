// Model servers that stall, slow down or are busy: a retrieval goes on without what the embedding
// or rerank server does not give within its time, a write is not starved by queries and answers
// in time however slow the embedder, and an old slow figure does not keep queries off a server
// that is fast again.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/retrieval_fixture.hpp"
#include "journal/event_journal.hpp"
#include "store/embedding_shelf.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "common/files.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon {
namespace {

using namespace test_support;

// A server that stops answering until it is let go; what it answers then comes from `answer`.
class Stall {
 public:
  ~Stall() { let_go(); }
  void let_go() {
    {
      std::lock_guard lock(mu_);
      stalled_ = false;
    }
    changed_.notify_all();
  }
  // Waits while the server is stalled; whether it was.
  bool wait() {
    std::unique_lock lock(mu_);
    const bool was = stalled_;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !stalled_; });
    --waiting_;
    return was;
  }
  bool someone_waits() {
    std::lock_guard lock(mu_);
    return waiting_ > 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool stalled_ = true;
  int waiting_ = 0;
};

// The future's value once it is ready, waiting with a bound no loaded machine reaches; the test
// fails, rather than hangs, when the call never ends.
template <class T>
std::optional<T> within_bound(std::future<T>& f) {
  if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return std::nullopt;
  return f.get();
}

class Stalls : public RetrievalTest {
 protected:
  Stalls() {
    for (const char* text : {"deploy runs make ship", "the cache is redis", "tests run with ctest"}) {
      add(project_dir(), text);
    }
  }
  // A call still at a stalled server ends, and its batch with it, before the stall and the
  // embedders it uses go (also after a failed assertion ended the test early).
  ~Stalls() override {
    stall_.let_go();
    engine_->_embed_lane->settle();
    engine_->_rerank_gate->settle();
  }
  std::future<std::string> retrieve_async(const std::string& query) {
    return std::async(std::launch::async, [this, query] { return engine_->retrieve("ws", root_, query, 6000); });
  }

  WordEmbedder words_{{"deploy", "cache", "tests"}};
  Stall stall_;
};

// The query's wait for the embedding server, turn and answer, is bounded: a server that stops
// answering leaves the retrieval to go on without a vector, and the one after it, while the
// stalled batch is still at the server, does not wait on it at all.
TEST_F(Stalls, ARetrievalGoesOnWithoutItsVectorWhileTheEmbedderIsStalled) {
  const Embedder plain = words_.callable();
  engine_->_entry_vectors(plain, *engine_->_current_cached("self", project_dir()), 0, kRoomToFinish);  // stored before
  use_embedder([this, plain](const std::vector<std::string>& texts) {
    stall_.wait();
    return plain(texts);
  });
  for (int i = 0; i < 2; ++i) {
    auto f = retrieve_async("how do we deploy");
    const std::optional<std::string> block = within_bound(f);
    ASSERT_TRUE(block) << "the retrieval waited for the stalled server";
    EXPECT_NE(block->find("deploy runs make ship"), std::string::npos) << *block;
    EXPECT_TRUE(stall_.someone_waits()) << "answered while the server is still stalled";
  }
  stall_.let_go();
  engine_->_embed_lane->settle();
}

// With the search of journal events on, the events' texts are embedded on the prompt's path too:
// a server that stops answering them leaves the retrieval to go on without them.
TEST_F(Stalls, ARetrievalGoesOnWithoutTheEventsItCouldNotEmbedInTime) {
  std::string journal;
  for (int i = 1; i <= 8; ++i) {
    journal += Json{{"ev", "command"}, {"at", "2025-04-02T09:00:0" + std::to_string(i)}, {"tool", "Bash"},
                    {"ok", true}, {"tid", "t" + std::to_string(i)}, {"cmd", "echo deploy " + std::to_string(i)},
                    {"step", i}}
                   .dump() +
               "\n";
  }
  talvoreen::testing::write_file(event_journal::ledger_path(project_dir()), journal);
  const Embedder plain = words_.callable();
  engine_->_entry_vectors(plain, *engine_->_current_cached("self", project_dir()), 0, kRoomToFinish);  // stored before
  talvoreen::testing::ScopedEnv recall("TALVOREEN_EVENT_RECALL", "1");
  // Queries are answered; the events' texts are not.
  use_embedder([this, plain](const std::vector<std::string>& texts) {
    if (!texts.front().starts_with(model_runtime::_EMBED_INSTRUCT)) stall_.wait();
    return plain(texts);
  });
  auto f = retrieve_async("how do we deploy");
  const std::optional<std::string> block = within_bound(f);
  ASSERT_TRUE(block) << "the retrieval waited for the stalled server";
  EXPECT_NE(block->find("deploy runs make ship"), std::string::npos) << *block;
  EXPECT_TRUE(stall_.someone_waits());
  stall_.let_go();
  engine_->_embed_lane->settle();
}

// A rerank server that stops answering: the retrieval ranks without it within its time, and the
// next ones do not wait on it while its call is at the server.
TEST_F(Stalls, ARetrievalRanksWithoutTheRerankWhileTheRerankerIsStalled) {
  use_embedder(words_.callable());
  const auto reranks = std::make_shared<std::atomic<int>>(0);
  use_reranker([this, reranks](const std::vector<model_runtime::RerankPair>& pairs) {
    ++*reranks;
    stall_.wait();
    return std::vector<double>(pairs.size(), 0.5);
  });
  for (int i = 0; i < 3; ++i) {
    auto f = retrieve_async("cache deploy tests");
    const std::optional<std::string> block = within_bound(f);
    ASSERT_TRUE(block) << "the retrieval waited for the stalled reranker";
    EXPECT_NE(block->find("the cache is redis"), std::string::npos) << *block;
  }
  EXPECT_EQ(reranks->load(), 1) << "later retrievals waited on the stalled server";
  stall_.let_go();
  engine_->_rerank_gate->settle();
  // Answering again, it is used again.
  auto f = retrieve_async("cache deploy tests");
  ASSERT_TRUE(within_bound(f));
  EXPECT_EQ(reranks->load(), 2);
}

// A figure from a slow write keeps queries it says could not be answered in time off the server
// while it is recent (they go without their vectors, and the server's time to the background);
// once it is old, one query measures the server anew, and a server fast again takes the queries
// after it at once.
TEST_F(Stalls, AFigureFromASlowWriteKeepsQueriesOffOnlyWhileItIsRecent) {
  const Embedder plain = words_.callable();
  const auto queries = std::make_shared<std::atomic<int>>(0);
  use_embedder([plain, queries](const std::vector<std::string>& texts) {
    ++*queries;
    return plain(texts);
  });
  engine_->_embed_lane->set_seconds_per_unit(1.1);  // as a write measured a moment ago
  EXPECT_FALSE(engine_->_embed_query(engine_->_ensure_embedder(), "how do we deploy"));
  EXPECT_EQ(queries->load(), 0) << "a query nobody would wait for was sent";
  machine_->advance(EmbedLane::kFreshFor + 1.0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(engine_->_embed_query(engine_->_ensure_embedder(), "how do we deploy")) << i;
  }
  EXPECT_EQ(queries->load(), 5);
}

// Queries that keep coming do not shut a write out: it gets its turn, and its fact its vector.
TEST_F(Stalls, AWriteGetsItsTurnBetweenQueriesThatKeepComing) {
  const Embedder plain = words_.callable();
  // Each batch keeps the server a moment, so that the askers' queries are always queued.
  use_embedder([machine = machine_, plain](const std::vector<std::string>& texts) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    machine->advance(0.05 * static_cast<double>(texts.size()));
    return plain(texts);
  });
  std::atomic<bool> stop{false};
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      while (!stop) engine_->_embed_query(engine_->_ensure_embedder(), "how do we deploy", 1e6);
    });
  }
  auto f = std::async(std::launch::async, [&] {
    MemoryEngine::RememberArgs fact;
    fact.text = "Deploys go out on Tuesdays";
    return engine_->remember("ws", root_, fact);
  });
  const std::optional<Json> stats = within_bound(f);
  stop = true;
  for (std::thread& t : askers) t.join();
  ASSERT_TRUE(stats);
  ASSERT_EQ((*stats)["added"], 1) << *stats;
  const std::string id = new_id(*stats);
  EXPECT_TRUE(embedding_shelf::_load_embed_cache(project_dir())->contains(id)) << "written without its vector";
}

// However slow the embedder, a batch of facts answers within the write's embedding time: each
// fact is written once judged, those past that time by words and without a vector, and the reply
// names every one stored.
TEST_F(Stalls, ASlowBatchAnswersInTimeAndWritesAsItGoes) {
  const Embedder plain = words_.callable();
  const auto embedded = std::make_shared<std::atomic<size_t>>(0);
  use_embedder([machine = machine_, plain, embedded](const std::vector<std::string>& texts) {
    *embedded += texts.size();
    machine->advance(4.0 * static_cast<double>(texts.size()));
    return plain(texts);
  });
  Json facts = Json::array();
  for (int i = 0; i < 20; ++i) facts.push_back({{"text", "fact number " + std::to_string(i) + " w" + std::to_string(i) + "x"}});
  const double began = engine_->_now();
  const Json reply = engine_->remember_batch("ws", root_, facts, "channel");
  engine_->_embed_lane->settle();
  EXPECT_LE(engine_->_now() - began, MemoryEngine::_WRITE_EMBED_SECONDS + 4.0 * 2) << "embedding went on past its time";
  EXPECT_LT(embedded->load(), 20u);
  EXPECT_EQ(reply["added"], 20) << reply;
  const fact_vault::EntryListPtr stored = fact_vault::load_entries(fact_vault::jsonl_path(project_dir()));
  for (const Json& id : reply["ids"]) {
    ASSERT_TRUE(id.is_string()) << reply;
    EXPECT_TRUE(std::any_of(stored->begin(), stored->end(), [&](const auto& e) { return (*e)["id"] == id; })) << id;
  }
}

// The write's time is the whole request's, whatever directories its facts go to: a batch whose
// facts go half to the project and half to the user memory embeds within one write's time, not
// one for each directory.
TEST_F(Stalls, ABatchToTwoDirectoriesEmbedsWithinOneWritesTime) {
  const Embedder plain = words_.callable();
  use_embedder([machine = machine_, plain](const std::vector<std::string>& texts) {
    machine->advance(4.0 * static_cast<double>(texts.size()));
    return plain(texts);
  });
  Json facts = Json::array();
  for (int i = 0; i < 20; ++i) {
    Json f = {{"text", "fact number " + std::to_string(i) + " w" + std::to_string(i) + "x"}};
    if (i < 10) f["scope"] = "user";
    facts.push_back(std::move(f));
  }
  const double began = engine_->_now();
  const Json reply = engine_->remember_batch("ws", root_, facts, "channel");
  engine_->_embed_lane->settle();
  EXPECT_LE(engine_->_now() - began, MemoryEngine::_WRITE_SECONDS) << "each directory had a write's time of its own";
  EXPECT_EQ(reply["added"], 20) << reply;
}

// A write whose vectors its store refuses wakes the background, which tries the store again
// after its back-off; a request meanwhile embeds nothing that store would refuse.
TEST_F(Stalls, AStoreThatRefusesAWritesVectorsWakesTheBackgroundAndIsLeftAlone) {
  use_embedder(words_.callable());
  // A project of its own, whose only vector is the remembered fact's: its store's id list is a
  // link, which the store refuses to write through.
  const std::string root = tmp_.path("refusing");
  const std::string dir = fact_vault::project_memory_dir(root);
  std::filesystem::create_directories(dir);
  const std::string outside = tmp_.path("outside");
  talvoreen::testing::write_file(outside, "");
  std::filesystem::create_symlink(outside, embedding_shelf::_embed_ids_path(dir));
  const uint64_t before = engine_->_await_wanted_vectors(0, 0.0);
  MemoryEngine::RememberArgs fact;
  fact.text = "Deploys go out on Tuesdays";
  ASSERT_EQ(engine_->remember("ws", root, fact)["added"], 1);
  EXPECT_NE(engine_->_await_wanted_vectors(before, 0.0), before) << "the background was not woken";
  const size_t sent = words_.texts();
  engine_->_stored_vectors(engine_->_ensure_embedder(), *engine_->_current_cached("self", dir));
  EXPECT_EQ(words_.texts(), sent) << "texts embedded for a store that refuses them";
  EXPECT_EQ(talvoreen::testing::read_file(outside), "");
}

// The embedding server itself stops (SIGSTOP), on the engine's clock for longer than the minute
// that makes it wedged: every retrieval through the whole stall gets its block (the health checks
// due meanwhile run in the background, so none of its time goes to them), and the server is
// killed and started again once nothing has answered for a minute.
class StoppedServer : public RetrievalTest {
 protected:
  StoppedServer() {
    use_embed_files();
    add(project_dir(), "deploy runs make ship");
    add(project_dir(), "the cache is redis");
  }
};

TEST_F(StoppedServer, EveryRetrievalGetsItsBlockThroughTheWholeStall) {
  const auto rec = engine_->_model_state("embed");
  ASSERT_TRUE(eventually([&] {
    engine_->_ensure_embedder();
    return rec->get().proc && !rec->get().loading;
  }, 60.0));
  const auto first = rec->get().proc;
  ASSERT_NE(engine_->retrieve("ws", root_, "how do we deploy", 6000).find("deploy runs make ship"), std::string::npos);
  ::kill(first->pid(), SIGSTOP);
  for (int t = 5; t <= 90; t += 5) {
    SCOPED_TRACE("at " + std::to_string(t) + " s of the stall");
    machine_->advance(5.0);
    auto f = std::async(std::launch::async, [&] { return engine_->retrieve("ws", root_, "how do we deploy", 6000); });
    const std::optional<std::string> block = within_bound(f);
    ASSERT_TRUE(block) << "the retrieval never ended";
    EXPECT_NE(block->find("deploy runs make ship"), std::string::npos) << *block;
    ASSERT_TRUE(checked("embed"));
  }
  EXPECT_NE(rec->get().proc, first) << "a minute without an answer: wedged and started again";
  ::kill(first->pid(), SIGKILL);
}


// A write of this daemon holds the memory past a write's time. The remembers queued behind it give
// up within their own time, each saying who holds the memory, and write nothing; once
// kWaitingWritesMost writes of any kind wait (here most of them other holds of the memory), another
// is refused at once rather than queued.
TEST_F(RetrievalTest, WritesQueuedBehindAHeldMemoryGiveUpInTimeAndTheQueueHasABound) {
  const std::string dir = project_dir();
  std::optional<fact_vault::WriteHold> hold = fact_vault::WriteHold::take(dir, /*create=*/true);
  const auto remember = [&](int i) -> std::string {
    MemoryEngine::RememberArgs fact;
    fact.text = "queued fact number " + std::to_string(i) + " says q" + std::to_string(i) + "z";
    try {
      const Json reply = engine_->remember("ws", root_, fact);
      return "ok " + reply.dump();
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  // Writes of other kinds, each a hold of the memory waited for within the write's time.
  const double until = machine_->now.load() + MemoryEngine::_WRITE_SECONDS;
  const auto other_write = [&]() -> std::string {
    const files::LockWaitBound bound([&] { return until - machine_->now.load(); });
    try {
      fact_vault::WriteHold::take(dir);
      return "held";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  constexpr size_t kRemembers = 16;
  std::vector<std::string> said(fact_vault::kWaitingWritesMost);
  std::vector<std::thread> writers;
  // However long the threads take to start (a loaded machine, a sanitizer), the test waits for
  // them. The other writes go first: a remember's time runs on the real clock too, so the
  // remembers come once the rest are there.
  for (size_t i = kRemembers; i < said.size(); ++i) writers.emplace_back([&, i] { said[i] = other_write(); });
  bool all_queued = eventually([&] { return fact_vault::WaitingWrite::count(dir) == said.size() - kRemembers; }, 600);
  writers.emplace_back([&] { said[0] = remember(0); });  // takes the round, waits for the hold
  all_queued = all_queued && eventually([&] { return engine_->_ingest_rounds.watch(dir).writing; }, 600);
  for (size_t i = 1; i < kRemembers; ++i) writers.emplace_back([&, i] { said[i] = remember(static_cast<int>(i)); });
  all_queued = all_queued &&
               eventually([&] { return fact_vault::WaitingWrite::count(dir) == fact_vault::kWaitingWritesMost; }, 600);
  const size_t counted = fact_vault::WaitingWrite::count(dir);
  std::string refused;
  if (all_queued) refused = remember(9999);
  machine_->advance(MemoryEngine::_WRITE_SECONDS + 1.0);
  for (std::thread& t : writers) t.join();
  ASSERT_TRUE(all_queued) << counted << " waiting";

  EXPECT_NE(refused.find(std::to_string(fact_vault::kWaitingWritesMost) + " writes of this daemon wait for it already"),
            std::string::npos)
      << refused;
  EXPECT_EQ(said[0].rfind("ok", 0), std::string::npos) << said[0];
  for (size_t i = 1; i < said.size(); ++i) {
    EXPECT_EQ(said[i].rfind("cannot write to " + dir, 0), 0u) << said[i];
    EXPECT_NE(said[i].find("another write of this daemon has held " + dir + "/.locks/write.lock"), std::string::npos)
        << said[i];
  }
  hold.reset();
  const std::string log = files::read_all(fact_vault::jsonl_path(dir)).data;
  EXPECT_EQ(log.find("queued fact number"), std::string::npos) << "a write that gave up wrote";
  EXPECT_EQ(remember(1).rfind("ok", 0), 0u) << "the memory is free again";
}

// Writes that queue behind a held memory at different moments each wait for their own time,
// whichever of them runs the round they end up in: a round waits within the earliest time of its
// writes, the one whose time is up fails, and the others go back to the queue for the next round.
TEST_F(RetrievalTest, EachQueuedWriteWaitsForItsOwnTimeWhicheverRoundItJoins) {
  const std::string dir = project_dir();
  std::optional<fact_vault::WriteHold> hold = fact_vault::WriteHold::take(dir, /*create=*/true);
  struct Writer {
    std::string said;
    std::atomic<bool> back{false};
    std::thread thread;
  };
  Writer w[3];
  // However the test ends, the writers are let go and joined: no thread outlives it.
  struct Joined {
    std::function<void()> let_go;
    Writer* writers;
    ~Joined() {
      let_go();
      for (int i = 0; i < 3; ++i) {
        if (writers[i].thread.joinable()) writers[i].thread.join();
      }
    }
  } joined{[&] {
             hold.reset();
             machine_->advance(MemoryEngine::_WRITE_SECONDS * 2);
           },
           w};
  const auto start = [&](int i) {
    w[i].thread = std::thread([&, i] {
      MemoryEngine::RememberArgs fact;
      fact.text = "write number " + std::to_string(i) + " says k" + std::to_string(i) + "z";
      try {
        w[i].said = "ok " + engine_->remember("ws", root_, fact).dump();
      } catch (const std::exception& e) {
        w[i].said = e.what();
      }
      w[i].back = true;
    });
  };
  start(0);  // at 0 s: runs the first round, which waits for the hold
  ASSERT_TRUE(eventually([&] { return engine_->_ingest_rounds.watch(dir).writing; }));
  machine_->advance(2.0);
  start(1);  // at 2 s: its time ends at 22 s
  ASSERT_TRUE(eventually([&] { return engine_->_ingest_rounds.watch(dir).waiting == 1; }));
  machine_->advance(7.0);
  start(2);  // at 9 s: its time ends at 29 s
  ASSERT_TRUE(eventually([&] { return engine_->_ingest_rounds.watch(dir).waiting == 2; }));

  machine_->advance(11.5);  // 20.5 s: the first write's time is up
  ASSERT_TRUE(eventually([&] { return w[0].back.load(); }));
  EXPECT_NE(w[0].said.find("another write of this daemon has held " + dir + "/.locks/write.lock"), std::string::npos)
      << w[0].said;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(w[1].back) << "gave up before its time: " << w[1].said;
  EXPECT_FALSE(w[2].back) << "gave up before its time: " << w[2].said;

  machine_->advance(2.0);  // 22.5 s: the second write's time is up, not the third's
  ASSERT_TRUE(eventually([&] { return w[1].back.load(); })) << "waited past its own time";
  EXPECT_EQ(w[1].said.rfind("cannot write to " + dir, 0), 0u) << w[1].said;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(w[2].back) << "gave up before its time: " << w[2].said;

  hold.reset();
  ASSERT_TRUE(eventually([&] { return w[2].back.load(); }));
  EXPECT_EQ(w[2].said.rfind("ok", 0), 0u) << w[2].said;
  for (Writer& x : w) x.thread.join();
  const std::string log = files::read_all(fact_vault::jsonl_path(dir)).data;
  EXPECT_EQ(log.find("write number 0"), std::string::npos);
  EXPECT_EQ(log.find("write number 1"), std::string::npos);
  EXPECT_NE(log.find("write number 2"), std::string::npos);
}

}  // namespace
}  // namespace talvoreen::daemon
