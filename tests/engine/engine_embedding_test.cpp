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
// text, and the first batch of every later call is sized by the speed measured.
TEST_F(RetrievalTest, EachCallEmbedsWithinItsBoundAndTheRestFollowsLater) {
  const EntryList es = entries_in(project_dir(), 100);
  WordEmbedder inner({"alpha"});
  const Embedder inner_call = inner.callable();
  constexpr double per_text = 0.125;  // exact in binary, as are the clock's steps
  size_t sent = 0;
  std::vector<size_t> sizes;  // of the current call's batches
  Embedder slow = [&](const std::vector<std::string>& texts) {
    sent += texts.size();
    sizes.push_back(texts.size());
    machine_->advance(per_text * static_cast<double>(texts.size()));
    return inner_call(texts);
  };
  StderrCapture err;
  std::vector<size_t> stored;
  for (int call = 0; call < 40 && (stored.empty() || stored.back() < 100); ++call) {
    sizes.clear();
    const double began = machine_->now.load();
    engine_->_entry_vectors(slow, es);
    const double spent = machine_->now.load() - began;
    EXPECT_LE(spent, MemoryEngine::_EMBED_MISSING_SECONDS) << "call " << call;
    ASSERT_FALSE(sizes.empty()) << "call " << call;
    const size_t fits = static_cast<size_t>(MemoryEngine::_EMBED_MISSING_SECONDS / per_text);
    EXPECT_EQ(sizes.front(), call == 0 ? 1u : std::min<size_t>(fits, 100 - stored.back())) << "call " << call;
    stored.push_back(stored_count(project_dir()));
    EXPECT_GT(stored.back(), call == 0 ? 0u : stored[stored.size() - 2]) << "no progress in call " << call;
  }
  ASSERT_EQ(stored.back(), 100u);
  EXPECT_GT(stored.size(), 2u) << "one call took all the time it needed";
  EXPECT_EQ(sent, 100u) << "each text embedded once";
  EXPECT_NE(err.take().find("missing vectors left for a later request"), std::string::npos);
}

// A text that fails alone is given up once the server evidently works, or when it timed out
// alone; alone in a call where nothing else was embedded it is tried in three calls. A given-up
// text is never sent again, and the others are all stored.
TEST_F(RetrievalTest, ATextThatCannotBeEmbeddedIsGivenUpWithALine) {
  struct Case {
    const char* name;
    int others;        // entries that embed, added after the bad one
    double fail_after;  // engine-clock seconds the bad text's failure takes
    int given_up_in;    // the call that gives it up
    const char* why;
  };
  int n = 0;
  for (const Case& c : {Case{"refused among others", 2, 0.0, 1, "the embedding server refuses it"},
                        Case{"refused, alone", 0, 0.0, 3, "the embedding server refuses it"},
                        Case{"timed out", 2, 15.0, 1,
                             "no vector within the embedding server's time limit"}}) {
    SCOPED_TRACE(c.name);
    engine_ = std::make_unique<test_support::TestEngine>(std::nullopt, test_support::seams_for(machine_));
    const std::string dir = tmp_.path("case-" + std::to_string(++n));
    const std::string bad = add(dir, "poison");
    for (int i = 0; i < c.others; ++i) add(dir, "alpha " + std::to_string(i));
    const EntryList es = *engine_->_current_cached("self", dir);
    WordEmbedder we({"alpha"});
    const Embedder inner = we.callable();
    int bad_sent = 0;
    Embedder embed = [&](const std::vector<std::string>& texts) -> Reply {
      if (std::find(texts.begin(), texts.end(), "poison") == texts.end()) return inner(texts);
      ++bad_sent;
      machine_->advance(c.fail_after);
      return std::nullopt;
    };
    int given_up_in = 0;
    for (int call = 1; call <= 6; ++call) {
      StderrCapture err;
      const int before = bad_sent;
      engine_->_entry_vectors(embed, es);
      const std::string log = err.take();
      if (given_up_in > 0) {
        EXPECT_EQ(bad_sent, before) << "sent again in call " << call;
      }
      if (log.find("embedding of " + bad + " given up: " + c.why) != std::string::npos) given_up_in = call;
    }
    EXPECT_EQ(given_up_in, c.given_up_in);
    EXPECT_EQ(stored_count(dir), static_cast<size_t>(c.others));
  }
}

// Runs `meanwhile` while a call of _entry_vectors over `es` holds its first batch (which it
// embeds once `meanwhile` is done); the texts that call embedded.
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
  std::thread first([&] { engine._entry_vectors(held, es); });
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

// A call that finds vectors missing while another is still embedding them takes the batches that
// call has not claimed, rather than leaving every one of them to it.
TEST_F(RetrievalTest, CallsAtOnceShareTheMissingVectors) {
  const EntryList es = entries_in(project_dir(), 40);
  engine_->_embed_seconds_per_text = 0.125;  // a first batch of 8
  WordEmbedder second({"alpha"});
  size_t second_got = 0;
  const size_t first_sent = while_a_call_holds_a_batch(*engine_, es, [&] {
    second_got = engine_->_entry_vectors(second.callable(), es).size();
  });
  EXPECT_EQ(second.texts(), 32u) << "the second call embeds what the first has not claimed";
  EXPECT_EQ(second_got, 32u);
  EXPECT_EQ(first_sent, 8u) << "the first call finds the rest stored once it goes on";
  const std::map<std::string, int> lines = id_lines(project_dir());
  EXPECT_EQ(lines.size(), 40u);
  for (const auto& [id, n] : lines) EXPECT_EQ(n, 1) << id;
}

// A request whose list is through while another call still holds a batch of it waits for that
// batch, within its budget, and ranks with the vectors that call stored rather than without.
TEST_F(RetrievalTest, ARequestTakesTheVectorsAnotherCallHeldOnceThatCallStoresThem) {
  const EntryList es = entries_in(project_dir(), 40);
  engine_->_embed_seconds_per_text = 0.125;  // a first batch of 8
  WordEmbedder inner({"alpha"});
  const Embedder inner_call = inner.callable();
  std::atomic<size_t> second_sent{0};
  const Embedder second = [&](const std::vector<std::string>& texts) {
    second_sent += texts.size();
    return inner_call(texts);
  };
  size_t second_got = 0;
  std::thread second_call;
  const size_t first_sent = while_a_call_holds_a_batch(*engine_, es, [&] {
    second_call = std::thread([&] { second_got = engine_->_entry_vectors(second, es).size(); });
    // The first call lets its batch go once the second has embedded the rest.
    while (second_sent.load() < 32) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  second_call.join();
  EXPECT_EQ(first_sent, 8u);
  EXPECT_EQ(second_sent.load(), 32u) << "each text embedded once";
  EXPECT_EQ(second_got, 40u);
}

// The server takes one batch at a time: a request beyond those whose share of the budget fits a
// text at the measured speed leaves the vectors to them (and to the background) rather than
// queue at the server; so does any request but one while the speed is not known.
TEST_F(RetrievalTest, ARequestBeyondThoseAllowedLeavesTheVectorsToThem) {
  EXPECT_EQ(engine_->_embedding_requests_allowed(), 1);
  engine_->_embed_seconds_per_text = 0.3;
  EXPECT_EQ(engine_->_embedding_requests_allowed(), 3);
  engine_->_embed_seconds_per_text = 0.0;
  EXPECT_GT(engine_->_embedding_requests_allowed(), 1000);
  engine_->_embed_seconds_per_text = 0.5;  // two at once
  const EntryList es = entries_in(project_dir(), 40);
  WordEmbedder third({"alpha"});
  size_t third_got = 1;
  while_a_call_holds_a_batch(*engine_, es, [&] {
    while_a_call_holds_a_batch(*engine_, es, [&] { third_got = engine_->_entry_vectors(third.callable(), es).size(); });
  });
  EXPECT_EQ(third.calls(), 0u);
  EXPECT_EQ(third_got, 0u);
  EXPECT_EQ(stored_count(project_dir()), 40u) << "the two calls embedded all";
}

// Calls at once take turns at the server, so each batch is sized to its call's share of the time
// left; the speed measured beside another call's batch does not replace the server's own.
TEST_F(RetrievalTest, ABatchBesideAnotherCallsIsSizedToItsShare) {
  constexpr double per_text = 0.125;
  const EntryList es = entries_in(project_dir(), 40);
  engine_->_embed_seconds_per_text = per_text;
  WordEmbedder inner({"alpha"});
  const Embedder inner_call = inner.callable();
  std::vector<size_t> sizes;
  Embedder slow = [&](const std::vector<std::string>& texts) {
    sizes.push_back(texts.size());
    machine_->advance(3 * per_text * static_cast<double>(texts.size()));  // taking turns
    return inner_call(texts);
  };
  while_a_call_holds_a_batch(*engine_, es, [&] { engine_->_entry_vectors(slow, es); });
  const size_t alone = static_cast<size_t>(MemoryEngine::_EMBED_MISSING_SECONDS / per_text);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.front(), alone / 2);
  EXPECT_EQ(engine_->_embed_seconds_per_text.load(), per_text);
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
      for (int round = 0; round < 3; ++round) engine_->_entry_vectors(embed, es);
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
  bool stored_meanwhile = false;
  Embedder embed = [&](const std::vector<std::string>& texts) {
    if (!stored_meanwhile) {
      // Another writer (another daemon's request) stores the same vectors while this one works.
      stored_meanwhile = true;
      MemoryEngine other(std::nullopt, test_support::seams_for(machine_));
      other._entry_vectors(inner_call, es);
    }
    return inner_call(texts);
  };
  engine_->_entry_vectors(embed, es);
  for (const auto& [id, n] : id_lines(project_dir())) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(id_lines(project_dir()).size(), 3u);
}

// ---- in the background ----

// The background's rounds take the missing vectors of the seen project and of the user memory, in
// batches of about _BACKLOG_BATCH_SECONDS at the measured speed, each sent only once `go_on`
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
// why and counts none as done, so the background waits for a wake instead of embedding the same
// texts round after round.
TEST_F(RetrievalTest, TheBackgroundTakesNoUnwrittenVectorForProgress) {
  for (int i = 0; i < 3; ++i) add(project_dir(), "alpha " + std::to_string(i));
  const std::string outside = tmp_.path("outside");
  talvoreen::testing::write_file(outside, "");
  std::filesystem::create_symlink(outside, embedding_shelf::_embed_ids_path(project_dir()));
  WordEmbedder inner({"alpha"});
  const Embedder inner_call = inner.callable();
  size_t texts_sent = 0;
  use_embedder([&](const std::vector<std::string>& texts) {
    texts_sent += texts.size();
    machine_->advance(0.01 * static_cast<double>(texts.size()));
    return inner_call(texts);
  });
  engine_->_seen_roots.add(root_);
  StderrCapture err;
  EXPECT_EQ(engine_->_embed_backlog([] { return true; }), MemoryEngine::Backlog::idle);
  const std::string log = err.take();
  EXPECT_EQ(texts_sent, 3u);
  EXPECT_NE(log.find("vectors not stored in " + project_dir()), std::string::npos) << log;
  EXPECT_EQ(talvoreen::testing::read_file(outside), "");
}

// The background keeps off the embedder for a moment after a retrieval or a search asked for it,
// and while a request embeds missing vectors.
TEST_F(RetrievalTest, TheEmbedderIsBusyWhileRequestsUseIt) {
  EXPECT_EQ(engine_->_embedder_busy_for(), 0.0);
  engine_->has_embedder(true);  // only looking is no use
  EXPECT_EQ(engine_->_embedder_busy_for(), 0.0);
  engine_->has_embedder();
  EXPECT_EQ(engine_->_embedder_busy_for(), MemoryEngine::_EMBEDDER_QUIET_SECONDS);
  machine_->advance(MemoryEngine::_EMBEDDER_QUIET_SECONDS);
  EXPECT_EQ(engine_->_embedder_busy_for(), 0.0);

  const EntryList es = entries_in(project_dir(), 3);
  WordEmbedder inner({"alpha"});
  const Embedder inner_call = inner.callable();
  std::vector<double> busy;
  Embedder looking = [&](const std::vector<std::string>& texts) {
    busy.push_back(engine_->_embedder_busy_for());
    return inner_call(texts);
  };
  engine_->_entry_vectors(looking, es);
  ASSERT_FALSE(busy.empty());
  for (const double b : busy) EXPECT_GT(b, 0.0);
  EXPECT_EQ(engine_->_embedder_busy_for(), 0.0);
}

}  // namespace
}  // namespace talvoreen::daemon
