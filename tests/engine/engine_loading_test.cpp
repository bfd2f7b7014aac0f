// The engine's memory loading: the per-directory entries cache, the sources a reader sees with
// their core texts, and an embedding vector for every entry, computed in batches when missing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "common/errors.hpp"
#include "engine/entry_origin.hpp"
#include "engine/retrieval_fixture.hpp"
#include "store/embedding_shelf.hpp"

namespace talvoreen::daemon {
namespace {

using fact_vault::EntryList;
using test_support::ids_of;
using test_support::RetrievalTest;
using test_support::StderrCapture;
using test_support::TestEngine;
using test_support::WordEmbedder;

TEST_F(RetrievalTest, UnchangedLogGivesTheSameTaggedListAndAnAppendANewOne) {
  const std::string a = add(project_dir(), "alpha");
  const auto first = engine_->_current_cached("self", project_dir());
  EXPECT_EQ(engine_->_current_cached("self", project_dir()), first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(entry_scope(first->front()), "self");
  EXPECT_EQ(entry_dir(first->front()), project_dir());
  // The list hands out the store's own entry, which stays untagged: no copy is made.
  const auto stored = fact_vault::load_entries(fact_vault::jsonl_path(project_dir()));
  EXPECT_EQ(first->front().get(), stored->front().get());
  EXPECT_FALSE(stored->front()->contains("_dir"));

  const std::string b = add(project_dir(), "beta");
  const auto second = engine_->_current_cached("self", project_dir());
  EXPECT_NE(second, first);
  EXPECT_EQ(ids_of(*second), (std::vector<std::string>{a, b}));
  // The unchanged entry is taken over, not copied.
  EXPECT_EQ(second->front(), first->front());
}

TEST_F(RetrievalTest, OnlyCurrentEntriesAreLoaded) {
  const std::string old = add(project_dir(), "old");
  const std::string cur = add(project_dir(), "new");
  ASSERT_TRUE(fact_vault::append_invalidation(fact_vault::jsonl_path(project_dir()), old, cur));
  EXPECT_EQ(ids_of(*engine_->_current_cached("self", project_dir())), std::vector<std::string>{cur});
}

TEST_F(RetrievalTest, MissingLogGivesNoEntriesUntilItExists) {
  EXPECT_TRUE(engine_->_current_cached("self", project_dir())->empty());
  const std::string a = add(project_dir(), "alpha");
  EXPECT_EQ(ids_of(*engine_->_current_cached("self", project_dir())), std::vector<std::string>{a});
}

TEST_F(RetrievalTest, LoadsProjectThenUserEntriesWithTheirCoreTexts) {
  const std::string p = add(project_dir(), "project fact");
  const std::string u = add(user_dir(), "user fact");
  struct Case {
    const char* project_core;
    const char* user_core;
    const char* want;
  };
  for (const Case& c : {Case{"", "", ""}, Case{"P core", "", "P core"}, Case{"", "U core", "U core"},
                        Case{"P core", "U core", "P core\n\nU core"}}) {
    write_core(project_dir(), c.project_core);
    write_core(user_dir(), c.user_core);
    const LoadedMemory m = engine_->_load_all(root_, "project");
    EXPECT_EQ(m.core, c.want);
    ASSERT_EQ(ids_of(*m.entries), (std::vector<std::string>{p, u}));
    EXPECT_EQ(entry_scope((*m.entries)[0]), "self");
    EXPECT_EQ(entry_scope((*m.entries)[1]), "user");
    EXPECT_EQ(entry_dir((*m.entries)[1]), user_dir());
  }
  // A warm load hands out the same joined list.
  EXPECT_EQ(engine_->_load_all(root_, "project").entries, engine_->_load_all(root_, "project").entries);
}

TEST_F(RetrievalTest, ProjectAndUserDirectoryBeingOneIsListedOnce) {
  env_.set("TALVOREEN_DATA_DIR", root_ + "/.talvoreen");
  ASSERT_EQ(user_dir(), project_dir());
  const std::string a = add(project_dir(), "alpha");
  write_core(project_dir(), "core");
  const LoadedMemory m = engine_->_load_all(root_, "project");
  EXPECT_EQ(ids_of(*m.entries), std::vector<std::string>{a});
  EXPECT_EQ(m.core, "core");
}

TEST_F(RetrievalTest, FreshLoadReadsPastTheCacheWithoutFillingIt) {
  const std::string a = add(project_dir(), "alpha");
  const LoadedMemory m = engine_->_load_all(root_, "project", true);
  EXPECT_EQ(ids_of(*m.entries), std::vector<std::string>{a});
  EXPECT_EQ(entry_scope(m.entries->front()), "self");
  EXPECT_EQ(engine_->_entries_cache.size(), 0u);
}

TEST_F(RetrievalTest, CoreTextThatIsNotUtf8ContributesNothing) {
  std::filesystem::create_directories(project_dir());
  std::ofstream(fact_vault::core_path(project_dir())) << "bad \xff byte";
  write_core(user_dir(), "user core");
  StderrCapture err;
  EXPECT_EQ(engine_->_load_all(root_, "project").core, "user core");
  EXPECT_NE(err.take().find("core text of"), std::string::npos);
}

TEST_F(RetrievalTest, ReaderReferenceIsAlwaysTheProject) {
  EXPECT_EQ(MemoryEngine::_reader_ref("/r", "ws", std::nullopt), "project");
  EXPECT_EQ(MemoryEngine::_reader_ref("", "codex", "agent-7"), "project");
}

TEST_F(RetrievalTest, ObservingProbesStartNothing) {
  use_embed_files();
  EXPECT_FALSE(engine_->has_embedder(true));
  EXPECT_FALSE(engine_->has_reranker(true));
  EXPECT_EQ(machine_->spawns.load(), 0);
  EXPECT_FALSE(engine_->has_embedder());  // starts the load in the background
  EXPECT_TRUE(settled("embed"));
  EXPECT_EQ(machine_->spawns.load(), 1);
  EXPECT_TRUE(engine_->has_embedder(true));
}

// ---- entry vectors ------------------------------------------------------------------------------

// The first batch is one text while the server's speed is unknown; then, for a server that
// answers at once, batches of 128.
TEST_F(RetrievalTest, MissingVectorsAreEmbeddedInBatchesOfAtMost128AndStored) {
  WordEmbedder we({"alpha", "beta"});
  const EntryList es = entries_in(project_dir(), 300);
  const auto vecs = engine_->_entry_vectors(we.callable(), es, 0, kRoomToFinish);
  EXPECT_EQ(vecs.size(), 300u);
  std::vector<size_t> sizes;
  for (const auto& b : we.batches()) sizes.push_back(b.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 128, 128, 43}));
  EXPECT_EQ(we.batches()[0][0], "alpha 0");  // the passage text itself

  // Stored: the next call makes no model call and finds the same vectors.
  const auto again = engine_->_entry_vectors(we.callable(), es, 0, kRoomToFinish);
  EXPECT_EQ(we.calls(), 4u);
  EXPECT_EQ(again.size(), 300u);
  EXPECT_EQ(*again.find(json::get(*es[5], "id").get<std::string>()), (embedding_shelf::Vector{1, 0}));
  EXPECT_EQ(embedding_shelf::_load_embed_cache(project_dir())->size(), 300u);
}

TEST_F(RetrievalTest, EntriesWithoutDirectoryOrTextAreEmbeddedButNeverStored) {
  WordEmbedder we({"alpha"});
  // Only entries their directory's log holds get a vector stored (the log keeps no line without
  // a text, so the stored line has one; the copy handed over here lost it).
  ASSERT_TRUE(fact_vault::append_entry(fact_vault::jsonl_path(project_dir()),
                                       {{"id", "notext"}, {"text", "stored text"}}));
  const EntryList es = {std::make_shared<const Json>(Json{{"id", "nodir"}, {"text", "alpha"}}),
                        std::make_shared<const Json>(Json{{"id", "notext"}, {"_dir", project_dir()}})};
  for (int round = 0; round < 2; ++round) {
    const auto vecs = engine_->_entry_vectors(we.callable(), es, 0, kRoomToFinish);
    EXPECT_EQ(vecs.size(), 2u);
  }
  // The entry without a directory is embedded each time; the one without text once, as "".
  std::vector<std::string> sent;
  for (const auto& b : we.batches()) sent.insert(sent.end(), b.begin(), b.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"alpha", "", "alpha"}));
}

TEST_F(RetrievalTest, AnEntryWithoutAnIdReachesTheCallerAsAnError) {
  WordEmbedder we({"alpha"});
  for (const Json& odd : {Json{{"text", "alpha"}, {"_dir", project_dir()}},
                          Json{{"id", nullptr}, {"text", "alpha"}}}) {
    const EntryList es = {std::make_shared<const Json>(Json{{"id", "fine"}, {"text", "alpha"}}),
                          std::make_shared<const Json>(odd)};
    EXPECT_THROW(engine_->_entry_vectors(we.callable(), es), ValueError) << odd.dump();
  }
  EXPECT_EQ(we.calls(), 0u);
}

TEST_F(RetrievalTest, ShortBatchReplyIsLoggedOnceAndItsHalvesEmbedded) {
  const EntryList es = entries_in(project_dir(), 130);
  WordEmbedder inner({"alpha"});
  const Embedder inner_call = inner.callable();
  std::vector<size_t> sizes;
  Embedder short_batches = [&](const std::vector<std::string>& texts) {
    sizes.push_back(texts.size());
    auto reply = inner_call(texts);
    if (texts.size() > 100) reply->pop_back();  // one vector short
    return reply;
  };
  StderrCapture err;
  const auto vecs = engine_->_entry_vectors(short_batches, es, 0, kRoomToFinish);
  const std::string log = err.take();
  EXPECT_EQ(test_support::count_of(log, "embed batch failed (128 texts) \u2014 trying its halves"), 1u);
  EXPECT_EQ(test_support::count_of(log, "embed batch failed"), 1u);
  EXPECT_EQ(vecs.size(), 130u);
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 128, 64, 64, 1}));
  EXPECT_EQ(embedding_shelf::_load_embed_cache(project_dir())->size(), 130u);
}

TEST_F(RetrievalTest, OneRefusedTextLeavesOnlyItselfWithoutAVector) {
  add(project_dir(), "alpha one");
  const std::string bad = add(project_dir(), "poison");
  add(project_dir(), "alpha two");
  const EntryList es = *engine_->_current_cached("self", project_dir());
  WordEmbedder we({"alpha"});
  const auto refuse_poison = [](const std::vector<std::string>& texts) {
    return std::find(texts.begin(), texts.end(), "poison") != texts.end();
  };
  StderrCapture err;
  const auto vecs = engine_->_entry_vectors(we.callable(refuse_poison), es, 0, kRoomToFinish);
  EXPECT_NE(err.take().find("embedding of " + bad + " given up: the embedding server refuses it"),
            std::string::npos);
  EXPECT_EQ(vecs.size(), 2u);
  EXPECT_FALSE(vecs.contains(bad));
  EXPECT_EQ(embedding_shelf::_load_embed_cache(project_dir())->size(), 2u);
  // Refused alone while the others were embedded: it is not sent again.
  const size_t calls = we.calls();
  EXPECT_FALSE(engine_->_entry_vectors(we.callable(), es, 0, kRoomToFinish).contains(bad));
  EXPECT_EQ(we.calls(), calls);
}

// A batch that runs out of time without an answer: the call ends (its time is up) and its texts
// wait for later, and the next call's batches are at most half as long, so they finish.
TEST_F(RetrievalTest, ATimedOutBatchIsHalvedForTheNextAttempt) {
  const EntryList es = entries_in(project_dir(), 129);
  WordEmbedder inner({"alpha"});
  const Embedder inner_call = inner.callable();
  std::vector<size_t> sizes;
  const Embedder hangs_on_big = Embedder::telling([&](const std::vector<std::string>& texts) {
    sizes.push_back(texts.size());
    if (texts.size() <= 100) return model_runtime::EmbedOutcome{inner_call(texts), std::nullopt};
    machine_->advance(15.0);
    return model_runtime::EmbedOutcome{std::nullopt, model_runtime::CallFailure{0, "Timeout was reached", "", true}};
  });
  StderrCapture err;
  const auto vecs = engine_->_entry_vectors(hangs_on_big, es);
  // The call may have left before the server's 15 s were over: its batch is done once the lane
  // settles, and what it tells the same.
  engine_->_embed_lane->settle();
  EXPECT_EQ(test_support::count_of(err.take(), "embed batch got no answer (128 texts)"), 1u);
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 128}));
  EXPECT_EQ(vecs.size(), 1u);

  sizes.clear();
  EXPECT_EQ(engine_->_entry_vectors(hangs_on_big, es, 0, kRoomToFinish).size(), 129u);
  ASSERT_FALSE(sizes.empty());
  for (const size_t n : sizes) EXPECT_LE(n, 128u / 2) << "a batch as long as the one that timed out";
  EXPECT_EQ(embedding_shelf::_load_embed_cache(project_dir())->size(), 129u);
}

TEST_F(RetrievalTest, StoredVectorsOfAnotherLengthAreEmbeddedAgain) {
  const EntryList es = entries_in(project_dir(), 3);
  std::vector<std::pair<std::string, std::vector<double>>> old;
  for (const auto& id : ids_of(es)) old.emplace_back(id, std::vector<double>{1, 2, 3, 4});
  embedding_shelf::_append_embed_vectors(project_dir(), old);
  WordEmbedder we({"alpha", "beta"});
  // Without a length to hold them to, the stored vectors are taken as they are.
  EXPECT_EQ(engine_->_entry_vectors(we.callable(), es, 0, kRoomToFinish).find(ids_of(es)[0])->size(), 4u);
  EXPECT_EQ(we.calls(), 0u);
  const auto vecs = engine_->_entry_vectors(we.callable(), es, 2, kRoomToFinish);
  EXPECT_EQ(we.texts(), 3u);
  for (const auto& id : ids_of(es)) EXPECT_EQ(vecs.find(id)->size(), 2u);
  EXPECT_EQ(embedding_shelf::_embed_dim(project_dir()), 2);
}

// A list whose vectors are all of one store, in the store's order, is served the store's own map;
// any other list gets a map of just its vectors.
TEST_F(RetrievalTest, AListOfAWholeStoreSharesTheStoresMap) {
  WordEmbedder we({"alpha", "beta"});
  const EntryList es = entries_in(project_dir(), 4);
  engine_->_entry_vectors_shared(we.callable(), es, 2);  // embedded and stored, in list order
  const embedding_shelf::SharedMap store = embedding_shelf::_load_embed_cache(project_dir());
  EXPECT_EQ(engine_->_entry_vectors_shared(we.callable(), es, 2), store);

  const EntryList part(es.begin(), es.begin() + 3);
  const EntryList reversed(es.rbegin(), es.rend());
  for (const EntryList* list : {&part, &reversed}) {
    const auto vecs = engine_->_entry_vectors_shared(we.callable(), *list, 2);
    EXPECT_NE(vecs, store);
    ASSERT_EQ(vecs->size(), list->size());
    size_t i = 0;
    for (const auto& [id, vec] : *vecs) {
      EXPECT_EQ(id, json::get(*(*list)[i++], "id").get<std::string>());
      EXPECT_EQ(vec, *store->ref(id));
    }
  }
  EXPECT_EQ(we.texts(), 4u);
}

TEST_F(RetrievalTest, SharedVectorsStayTheSameMapUntilTheEntriesOrTheirStoreChange) {
  WordEmbedder we({"alpha", "beta"});
  const EntryList es = entries_in(project_dir(), 3);
  const auto first = engine_->_entry_vectors_shared(we.callable(), es, 2);  // embedded and stored
  const auto second = engine_->_entry_vectors_shared(we.callable(), es, 2);
  EXPECT_NE(second, first);  // the store changed when the vectors were appended
  EXPECT_EQ(engine_->_entry_vectors_shared(we.callable(), es, 2), second);
  EXPECT_EQ(we.texts(), 3u);
  // A new entry's vector stored by another list changes the store under the first list too.
  add(project_dir(), "beta 9");
  const EntryList more = *engine_->_current_cached("self", project_dir());
  engine_->_entry_vectors_shared(we.callable(), more, 2);
  const auto after = engine_->_entry_vectors_shared(we.callable(), es, 2);
  EXPECT_NE(after, second);
  EXPECT_EQ(after->size(), 3u);
  EXPECT_EQ(*after->find(ids_of(es)[0]), (embedding_shelf::Vector{1, 0}));
  // Another length asked for: embedded again.
  EXPECT_NE(engine_->_entry_vectors_shared(we.callable(), es, 4), after);
  EXPECT_EQ(we.texts(), 7u);
}

TEST_F(RetrievalTest, UnreadableEmbeddingStoreCountsAsEmpty) {
  const EntryList es = entries_in(project_dir(), 2);
  std::filesystem::create_directories(project_dir());
  std::ofstream(embedding_shelf::_embed_meta_path(project_dir())) << "[1, 2]";  // not a map
  std::ofstream(embedding_shelf::_embed_cache_path(project_dir())) << "xxxxxxxx";
  std::ofstream(embedding_shelf::_embed_ids_path(project_dir())) << "a\n";
  WordEmbedder we({"alpha"});
  StderrCapture err;
  // Read as empty, so the first is embedded; the store then refuses its vector, and the rest is
  // not embedded only to be lost too.
  EXPECT_EQ(engine_->_entry_vectors(we.callable(), es, 0, kRoomToFinish).size(), 1u);
  EXPECT_NE(err.take().find("unreadable"), std::string::npos);
  EXPECT_EQ(we.texts(), 1u);
}

// Every file below `dir` with its size and modification time.
std::map<std::string, std::pair<uintmax_t, std::filesystem::file_time_type>> files_below(const std::string& dir) {
  std::map<std::string, std::pair<uintmax_t, std::filesystem::file_time_type>> out;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir))
    if (f.is_regular_file()) out[f.path().string()] = {f.file_size(), f.last_write_time()};
  return out;
}

TEST_F(RetrievalTest, WarmingLoadsWhatRetrievalReadsWithoutAModelOrAWrite) {
  WordEmbedder we({"alpha", "beta", "gamma"});
  for (const char* text : {"alpha one", "beta two", "gamma three", "alpha beta"}) add(project_dir(), text);
  // Vectors stored by an earlier run, then a daemon that starts afresh with no model up.
  use_embedder(we.callable());
  engine_->_entry_vectors(we.callable(), *engine_->_load_all(root_, "project").entries, 3, kRoomToFinish);
  engine_ = std::make_unique<TestEngine>(std::nullopt, seams_for(machine_));
  const auto before = files_below(project_dir());

  engine_->warm_retrieval("ws", root_, std::nullopt);
  EXPECT_EQ(files_below(project_dir()), before);
  EXPECT_TRUE(engine_->_entries_cache.get(project_dir()).has_value());
  EXPECT_TRUE(engine_->_matcache.get(project_dir()).has_value());
  const auto entries = engine_->_load_all(root_, "project").entries;
  EXPECT_EQ(engine_->_lexical_index_of(*entries)->entries.first(), entries->front().get());

  // The first retrieval then ranks as on an engine that loaded nothing ahead.
  use_embedder(we.callable());
  const auto now = timeutil::parse_iso("2025-06-15T12:00:00+00:00");
  const Candidates warmed = engine_->_candidates_for_query("ws", root_, "alpha", now);
  engine_ = std::make_unique<TestEngine>(std::nullopt, seams_for(machine_));
  use_embedder(we.callable());
  const Candidates cold = engine_->_candidates_for_query("ws", root_, "alpha", now);
  ASSERT_TRUE(warmed.ranking && cold.ranking);
  ASSERT_EQ(warmed.ranking->size(), cold.ranking->size());
  for (size_t i = 0; i < cold.ranking->size(); ++i) {
    EXPECT_EQ(json::get(*(*warmed.ranking)[i].first, "id"), json::get(*(*cold.ranking)[i].first, "id"));
    EXPECT_EQ((*warmed.ranking)[i].second, (*cold.ranking)[i].second);
  }
}

TEST_F(RetrievalTest, WarmingAProjectWithoutEntriesOrVectorsIsHarmless) {
  engine_->warm_retrieval("ws", root_, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(project_dir()));
  add(project_dir(), "alpha without a stored vector");
  engine_->warm_retrieval("ws", root_, std::nullopt);
  EXPECT_FALSE(engine_->_matcache.get(project_dir()).has_value());
}

TEST_F(RetrievalTest, ARetrievalWaitsForTheWarmOfItsRootInsteadOfLoadingBesideIt) {
  WordEmbedder we({"alpha"});
  add(project_dir(), "alpha one");
  use_embedder(we.callable());
  {
    std::lock_guard lock(engine_->_warm_mu);
    engine_->_warming.insert(root_);  // a warm of the root runs
  }
  std::atomic<bool> warm_over{false}, retrieved{false}, ranked_after_warm{false};
  std::thread retrieval([&] {
    const Candidates c = engine_->_candidates_for_query("ws", root_, "alpha", std::nullopt);
    ranked_after_warm = warm_over.load() && c.ranking.has_value();
    retrieved = true;
  });
  // A retrieval of another root does not wait.
  EXPECT_TRUE(engine_->_candidates_for_query("ws", tmp_.path("other"), "alpha", std::nullopt).entries->empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(retrieved.load());
  {
    std::lock_guard lock(engine_->_warm_mu);
    warm_over = true;
    engine_->_warming.erase(root_);
  }
  engine_->_warm_done.notify_all();
  retrieval.join();
  EXPECT_TRUE(ranked_after_warm.load());
}

TEST_F(RetrievalTest, ConcurrentLoadsWhileTheLogGrowsSeeWholeLists) {
  for (int i = 0; i < 50; ++i) add(project_dir(), "seed " + std::to_string(i));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      size_t last = 0;
      while (!stop) {
        const LoadedMemory m = engine_->_load_all(root_, "project");
        // Lists only grow, and every entry carries its tags.
        if (m.entries->size() < last) ++bad;
        last = m.entries->size();
        for (const auto& e : *m.entries)
          if (entry_dir(e) != project_dir()) ++bad;
      }
    });
  }
  for (int i = 0; i < 100; ++i) add(project_dir(), "more " + std::to_string(i));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(engine_->_load_all(root_, "project").entries->size(), 150u);
}

}  // namespace
}  // namespace talvoreen::daemon
