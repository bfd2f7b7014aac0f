// Vectors for entries that have none: every call makes progress within its time bound however
// slow the embedding server, a text that can never be embedded is given up with a line, and
// calls at the same time store each vector once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "common/files.hpp"
#include "engine/retrieval_fixture.hpp"
#include "store/embedding_shelf.hpp"

namespace talvoreen::daemon {
namespace {

using fact_vault::EntryList;
using test_support::count_of;
using test_support::ids_of;
using test_support::RetrievalTest;
using test_support::StderrCapture;
using test_support::WordEmbedder;

using Reply = std::optional<std::vector<model_runtime::Embedding>>;

size_t stored_count(const std::string& dir) { return embedding_shelf::_load_embed_cache(dir)->size(); }

// The ids of the store's ids file, each with the number of its lines.
std::map<std::string, int> id_lines(const std::string& dir) {
  std::map<std::string, int> out;
  const std::string text = files::read_all(embedding_shelf::_embed_ids_path(dir)).data;
  for (const std::string_view line : files::split_lines_lf(text))
    if (!line.empty()) ++out[std::string(line)];
  return out;
}

// An embedder as slow as a CPU one: the engine clock moves on by `per_text` for each text. Every
// call keeps to its bound, the first too: its first batch, sent before the speed is known, is one
// text, and every later batch is short (about _MISSING_BATCH_SECONDS at the speed measured), so
// that a query waits little behind it.
TEST_F(RetrievalTest, EachCallEmbedsWithinItsBoundAndTheRestFollowsLater) {
  const EntryList es = entries_in(project_dir(), 100);
  WordEmbedder inner({"alpha"});
  const Embedder inner_call = inner.callable();
  constexpr double per_text = 0.03125;  // exact in binary, as are the clock's steps
  const size_t short_batch = static_cast<size_t>(MemoryEngine::_MISSING_BATCH_SECONDS / per_text);
  size_t sent = 0;
  std::vector<size_t> sizes;  // of the current call's batches
  Embedder slow = [&](const std::vector<std::string>& texts) {
    sent += texts.size();
    sizes.push_back(texts.size());
    machine_->advance(per_text * static_cast<double>(texts.size()));
    return inner_call(texts);
  };
  StderrCapture err;
  const double first_call = machine_->now.load();
  std::vector<size_t> stored;
  for (int call = 0; call < 40 && (stored.empty() || stored.back() < 100); ++call) {
    sizes.clear();
    const double began = machine_->now.load();
    engine_->_entry_vectors(slow, es);
    const double spent = machine_->now.load() - began;
    EXPECT_LE(spent, MemoryEngine::_EMBED_MISSING_SECONDS) << "call " << call;
    ASSERT_FALSE(sizes.empty()) << "call " << call;
    if (call == 0) {
      EXPECT_EQ(sizes.front(), 1u);
    }
    for (size_t i = call == 0 ? 1 : 0; i < sizes.size(); ++i) EXPECT_LE(sizes[i], short_batch) << "call " << call;
    stored.push_back(stored_count(project_dir()));
    EXPECT_GT(stored.back(), call == 0 ? 0u : stored[stored.size() - 2]) << "no progress in call " << call;
  }
  ASSERT_EQ(stored.back(), 100u);
  EXPECT_GT(stored.size(), 2u) << "one call took all the time it needed";
  EXPECT_EQ(sent, 100u) << "each text embedded once";
  // Said for the store at most once a minute, however many calls left vectors for later.
  const std::string said = err.take();
  ASSERT_LT(machine_->now.load() - first_call, 60.0);
  EXPECT_EQ(count_of(said, "missing vectors left for a later request"), 1u) << said;
}

// A text the server refuses alone is given up once the server evidently works; alone in a call
// where nothing else was embedded it is tried in three calls. A given-up text is never sent
// again, and the others are all stored. A batch that got no answer at all (no connection, a
// reset, a time-out) says nothing of its texts: they are never given up, and a later call takes
// them after the others, so that one that brings the server down keeps no other from its vector.
TEST_F(RetrievalTest, OnlyATextTheServerRefusesIsGivenUp) {
  struct Case {
    const char* name;
    int others;          // entries that embed, added after the bad one
    long status;         // of the bad text's failure; 0: no answer
    double fail_after;   // engine-clock seconds the bad text's failure takes
    int given_up_in;     // the call that gives it up; 0: none
  };
  int n = 0;
  for (const Case& c : {Case{"refused among others", 2, 500, 0.0, 1}, Case{"refused, alone", 0, 400, 0.0, 3},
                        Case{"connection refused", 2, 0, 0.0, 0}, Case{"timed out", 2, 0, 15.0, 0},
                        Case{"server loading", 2, 503, 0.0, 0}}) {
    SCOPED_TRACE(c.name);
    engine_ = std::make_unique<test_support::TestEngine>(std::nullopt, test_support::seams_for(machine_));
    const std::string dir = tmp_.path("case-" + std::to_string(++n));
    const std::string bad = add(dir, "poison");
    for (int i = 0; i < c.others; ++i) add(dir, "alpha " + std::to_string(i));
    const EntryList es = *engine_->_current_cached("self", dir);
    WordEmbedder we({"alpha"});
    const Embedder inner = we.callable();
    int bad_sent = 0;
    const Embedder embed = Embedder::telling([&](const std::vector<std::string>& texts) {
      if (std::find(texts.begin(), texts.end(), "poison") == texts.end()) {
        return model_runtime::EmbedOutcome{inner(texts), std::nullopt};
      }
      ++bad_sent;
      machine_->advance(c.fail_after);
      return model_runtime::EmbedOutcome{std::nullopt, model_runtime::CallFailure{c.status, "failed", ""}};
    });
    int given_up_in = 0;
    for (int call = 1; call <= 6; ++call) {
      machine_->advance(60.0);  // requests some while apart
      StderrCapture err;
      const int before = bad_sent;
      engine_->_entry_vectors(embed, es, 0, kRoomToFinish);
      const std::string log = err.take();
      if (given_up_in > 0) {
        EXPECT_EQ(bad_sent, before) << "sent again in call " << call;
      } else {
        EXPECT_GT(bad_sent, before) << "not tried in call " << call;
      }
      if (log.find("embedding of " + bad + " given up: the embedding server refuses it") != std::string::npos) {
        given_up_in = call;
      }
    }
    EXPECT_EQ(given_up_in, c.given_up_in);
    EXPECT_EQ(stored_count(dir), static_cast<size_t>(c.others));
  }
}

// Runs `meanwhile` while a call of _entry_vectors over `es` sends its first batch (which the
// server answers once `meanwhile` is done); the texts that call embedded.
size_t while_a_call_holds_a_batch(MemoryEngine& engine, const EntryList& es, const std::function<void()>& meanwhile) {
  WordEmbedder inner({"alpha"});
  const Embedder inner_call = inner.callable();
  std::mutex mu;
  std::condition_variable changed;
  bool holding = false;
  bool done = false;
  size_t sent = 0;
  Embedder held = [&](const std::vector<std::string>& texts) {
    std::unique_lock lock(mu);
    sent += texts.size();
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
    return inner_call(texts);
  };
  std::thread first([&] { engine._entry_vectors(held, es, 0, kRoomToFinish); });
  {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return holding; });
  }
  meanwhile();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  changed.notify_all();
  first.join();
  return sent;
}

// The server takes one batch at a time, and so does the daemon: a call that finds another's
// batch at the server waits for its turn, the two then take turns, each text is embedded once,
// and each call ranks with every vector stored meanwhile, the other call's included.
TEST_F(RetrievalTest, CallsAtOnceTakeTurnsAndShareTheMissingVectors) {
  const EntryList es = entries_in(project_dir(), 40);
  engine_->_embed_lane->set_seconds_per_unit(0.03125);  // batches of three
  WordEmbedder second({"alpha"});
  size_t second_got = 0;
  size_t at_once = 0;  // batches sent while the first call's was at the server
  std::atomic<bool> second_done{false};
  std::thread second_call;
  const size_t first_sent = while_a_call_holds_a_batch(*engine_, es, [&] {
    second_call = std::thread([&] {
      second_got = engine_->_entry_vectors(second.callable(), es, 0, kRoomToFinish).size();
      second_done = true;
    });
    while (engine_->_embed_lane->waiting() == 0 && !second_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    at_once = second.calls();
  });
  second_call.join();
  EXPECT_EQ(at_once, 0u) << "a batch sent beside another";
  EXPECT_GT(second.texts(), 0u) << "the second call took turns";
  EXPECT_EQ(first_sent + second.texts(), 40u) << "each text embedded once";
  EXPECT_EQ(second_got, 40u);
  const std::map<std::string, int> lines = id_lines(project_dir());
  EXPECT_EQ(lines.size(), 40u);
  for (const auto& [id, n] : lines) EXPECT_EQ(n, 1) << id;
}

// A request's query goes to the server ahead of the missing-vector batches that wait: it waits
// for the batch being sent at most.
TEST_F(RetrievalTest, AQueryGoesAheadOfMissingVectorBatches) {
  const EntryList es = entries_in(project_dir(), 40);
  engine_->_embed_lane->set_seconds_per_unit(0.03125);
  WordEmbedder words({"alpha"});
  const Embedder plain = words.callable();
  std::vector<std::string> order;
  std::mutex mu;
  const Embedder recording = [&](const std::vector<std::string>& texts) {
    {
      std::lock_guard lock(mu);
      order.push_back(texts.front());
    }
    return plain(texts);
  };
  const auto await_waiting = [&](size_t n) {
    while (engine_->_embed_lane->waiting() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread second, third;
  std::optional<model_runtime::Embedding> qv;
  while_a_call_holds_a_batch(*engine_, es, [&] {
    second = std::thread([&] {
      MemoryEngine::EmbedPace pace;
      pace.seconds = 60.0;  // waits for its turn however slow the machine
      engine_->_embed_missing(recording, engine_->_missing_vectors(es), nullptr, pace);
    });
    await_waiting(1);
    third = std::thread([&] { qv = engine_->_embed_query(recording, "Query: alpha", 60.0); });
    await_waiting(2);
  });
  second.join();
  third.join();
  ASSERT_TRUE(qv);
  std::lock_guard lock(mu);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "Query: alpha");
}

// A query the embedder cannot take within its time is answered without its vector at once, with
// a line at most once a minute, and nothing is sent for it.
TEST_F(RetrievalTest, AQueryTheEmbedderCannotTakeInTimeGoesWithoutItsVector) {
  const EntryList es = entries_in(project_dir(), 5);
  WordEmbedder words({"alpha"});
  std::vector<std::string> logs;
  while_a_call_holds_a_batch(*engine_, es, [&] {
    engine_->_embed_lane->set_seconds_per_unit(2.0);  // a query alone takes longer than it may wait
    for (const double later : {0.0, 30.0, 31.0}) {
      machine_->advance(later);
      StderrCapture err;
      EXPECT_FALSE(engine_->_embed_query(words.callable(), "Query: alpha"));
      logs.push_back(err.take());
    }
  });
  EXPECT_EQ(words.calls(), 0u);
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_NE(logs[0].find("too busy or too slow to take a query within 1 s (a batch of 1 text has been at the server for"),
            std::string::npos) << logs[0];
  EXPECT_EQ(logs[1], "") << "a second line within the minute";
  EXPECT_NE(logs[2].find("too busy or too slow to take a query"), std::string::npos) << logs[2];
}

// Calls that find the same vectors missing at once embed each only in one of them, and the store
// holds each id once whatever the order of their appends.
TEST_F(RetrievalTest, ConcurrentCallsStoreEachMissingVectorOnce) {
  const EntryList es = entries_in(project_dir(), 200);
  WordEmbedder inner({"alpha"});
  const Embedder inner_call = inner.callable();
  std::atomic<size_t> sent{0};
  Embedder embed = [&](const std::vector<std::string>& texts) {
    sent += texts.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the calls overlap
    return inner_call(texts);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) engine_->_entry_vectors(embed, es, 0, kRoomToFinish);
    });
  }
  for (std::thread& t : threads) t.join();
  const std::map<std::string, int> lines = id_lines(project_dir());
  EXPECT_EQ(lines.size(), 200u);
  for (const auto& [id, n] : lines) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(stored_count(project_dir()), 200u);
  for (const std::string& id : ids_of(es)) EXPECT_TRUE(lines.contains(id)) << id;
}

// Vectors computed by a call that looked before another stored them are not stored twice.
TEST_F(RetrievalTest, AVectorStoredMeanwhileIsNotAppendedAgain) {
  const EntryList es = entries_in(project_dir(), 3);
  WordEmbedder inner({"alpha"});
  const Embedder inner_call = inner.callable();
  std::atomic<bool> stored_meanwhile{false};
  Embedder embed = [&](const std::vector<std::string>& texts) {
    if (!stored_meanwhile.exchange(true)) {
      // Another writer (another daemon's request) stores the same vectors while this one works.
      MemoryEngine other(std::nullopt, test_support::seams_for(machine_));
      other._entry_vectors(inner_call, es, 0, kRoomToFinish);
    }
    return inner_call(texts);
  };
  engine_->_entry_vectors(embed, es, 0, kRoomToFinish);
  // A batch whose call left on time goes on at the server: it ends before what it uses here does.
  engine_->_embed_lane->settle();
  for (const auto& [id, n] : id_lines(project_dir())) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(id_lines(project_dir()).size(), 3u);
}

// ---- in the background ----

// The background's rounds take the missing vectors of the seen project and of the user memory, in
// batches of about _MISSING_BATCH_SECONDS at the measured speed, each sent only once `go_on`
// allows it, until none is left. Without a seen root, a running embedder or leave to go on, a
// round embeds nothing.
TEST_F(RetrievalTest, TheBackgroundEmbedsTheSeenMemoriesInShortBatches) {
  for (int i = 0; i < 30; ++i) add(project_dir(), "alpha project " + std::to_string(i));
  for (int i = 0; i < 5; ++i) add(user_dir(), "alpha user " + std::to_string(i));
  const std::string unseen = fact_vault::project_memory_dir(tmp_.path("other"));
  add(unseen, "alpha elsewhere");
  using Backlog = MemoryEngine::Backlog;
  const auto always = [] { return true; };
  EXPECT_EQ(engine_->_embed_backlog(always), Backlog::idle) << "no embedder";
  WordEmbedder inner({"alpha"});
  const Embedder inner_call = inner.callable();
  constexpr double per_text = 0.03125;  // three texts to a batch of at most 0.1 s
  bool allowed = false;
  std::vector<size_t> sizes;
  use_embedder([&](const std::vector<std::string>& texts) {
    EXPECT_TRUE(allowed) << "a batch sent without leave";
    allowed = false;
    sizes.push_back(texts.size());
    machine_->advance(per_text * static_cast<double>(texts.size()));
    return inner_call(texts);
  });
  const auto go_on = [&] { return allowed = true; };
  EXPECT_EQ(engine_->_embed_backlog(go_on), Backlog::idle) << "no root seen";
  EXPECT_TRUE(sizes.empty());

  engine_->_seen_roots.add(root_);
  std::vector<Backlog> rounds;
  while (rounds.size() < 20 && (rounds.empty() || rounds.back() == Backlog::more)) {
    rounds.push_back(engine_->_embed_backlog(go_on));
  }
  EXPECT_EQ(rounds.back(), Backlog::idle);
  EXPECT_EQ(stored_count(project_dir()), 30u);
  EXPECT_EQ(stored_count(user_dir()), 5u);
  EXPECT_FALSE(std::filesystem::exists(embedding_shelf::_embed_ids_path(unseen)));
  EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), size_t{0}), 35u) << "each text once";
  for (const size_t n : sizes) EXPECT_LE(n, 3u);

  add(project_dir(), "alpha late");
  EXPECT_EQ(engine_->_embed_backlog([] { return false; }), Backlog::idle);
  EXPECT_EQ(stored_count(project_dir()), 30u) << "embedded without leave";
  EXPECT_EQ(engine_->_embed_backlog(go_on), Backlog::more);
  EXPECT_EQ(stored_count(project_dir()), 31u);
}

// A store that cannot be written (here its ids file is a link) takes no vector: the round says
// why, counts none as done and leaves that store alone until its back-off ends, so a wake does not
// embed the same texts round after round; once the back-off ends it is tried again, and once
// writable it takes them.
TEST_F(RetrievalTest, AStoreThatRefusedVectorsIsTriedAgainAfterABackOff) {
  using Backlog = MemoryEngine::Backlog;
  for (int i = 0; i < 3; ++i) add(project_dir(), "alpha " + std::to_string(i));
  const std::string outside = tmp_.path("outside");
  talvoreen::testing::write_file(outside, "");
  const std::string ids = embedding_shelf::_embed_ids_path(project_dir());
  std::filesystem::create_symlink(outside, ids);
  WordEmbedder inner({"alpha"});
  const Embedder inner_call = inner.callable();
  size_t texts_sent = 0;
  use_embedder([&](const std::vector<std::string>& texts) {
    texts_sent += texts.size();
    machine_->advance(0.01 * static_cast<double>(texts.size()));
    return inner_call(texts);
  });
  engine_->_seen_roots.add(root_);
  const auto always = [] { return true; };
  StderrCapture err;
  EXPECT_EQ(engine_->_embed_backlog(always), Backlog::later);
  const std::string log = err.take();
  // The first batch's vectors were refused: the rest of the store's texts are not embedded only
  // to be lost too.
  EXPECT_EQ(texts_sent, 1u);
  EXPECT_NE(log.find("vectors not stored in " + project_dir()), std::string::npos) << log;
  EXPECT_EQ(talvoreen::testing::read_file(outside), "");
  EXPECT_DOUBLE_EQ(engine_->_backlog_later(), MemoryEngine::_UNWRITABLE_FIRST_BACKOFF);

  EXPECT_EQ(engine_->_embed_backlog(always), Backlog::later) << "within the back-off";
  EXPECT_EQ(texts_sent, 1u);
  machine_->advance(MemoryEngine::_UNWRITABLE_FIRST_BACKOFF);
  StderrCapture again;
  EXPECT_EQ(engine_->_embed_backlog(always), Backlog::later) << "still not writable";
  EXPECT_EQ(texts_sent, 4u) << "one batch of the three, at the speed now known";
  EXPECT_GT(engine_->_backlog_later(), MemoryEngine::_UNWRITABLE_FIRST_BACKOFF) << "the back-off doubles";
  EXPECT_EQ(count_of(again.take(), "vectors not stored"), 0u) << "said once a minute at most";
  // A minute on, the line comes again, with the back-off as it stands now.
  machine_->advance(60.0);
  StderrCapture later;
  EXPECT_EQ(engine_->_embed_backlog(always), Backlog::later);
  EXPECT_NE(later.take().find("(tried again in 20 s;"), std::string::npos) << "the third refusal's back-off";
  machine_->advance(2 * MemoryEngine::_UNWRITABLE_FIRST_BACKOFF);  // half of that back-off; the rest below

  std::filesystem::remove(ids);
  machine_->advance(2 * MemoryEngine::_UNWRITABLE_FIRST_BACKOFF);
  EXPECT_EQ(engine_->_embed_backlog(always), Backlog::more);
  EXPECT_EQ(stored_count(project_dir()), 3u);
  EXPECT_EQ(engine_->_embed_backlog(always), Backlog::idle);
  EXPECT_EQ(engine_->_backlog_later(), std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace talvoreen::daemon
