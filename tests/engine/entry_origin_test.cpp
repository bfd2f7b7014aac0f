// Where an entry of the engine's lists was loaded from: told beside the store's own entries, for
// lists filtered, joined or held while newer snapshots replace the cache, and for entries that
// callers build with their own `_dir`.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/entry_origin.hpp"
#include "engine/retrieval_fixture.hpp"

namespace talvoreen::daemon {
namespace {

using fact_vault::EntryList;
using fact_vault::EntryListPtr;
using fact_vault::EntryPtr;
using test_support::ids_of;
using test_support::RetrievalTest;

EntryPtr built(const Json& fields) { return std::make_shared<const Json>(fields); }

TEST_F(RetrievalTest, OriginOfLoadedAndBuiltEntries) {
  add(project_dir(), "plain");
  add(project_dir(), "stray", {{"_dir", "/elsewhere"}, {"_scope", "other"}});
  const EntryList loaded = *engine_->_current_cached("self", project_dir());
  ASSERT_EQ(loaded.size(), 2u);
  struct Case {
    const char* name;
    EntryPtr entry;
    Json dir;
    Json scope;
  };
  const Case cases[] = {
      {"loaded", loaded[0], project_dir(), "self"},
      // The loader's directory wins over a stored field, as its tagged copies overwrote it.
      {"loaded with stored fields", loaded[1], project_dir(), "self"},
      {"built with fields", built({{"id", "b"}, {"_dir", "/d"}, {"_scope", "user"}}), "/d", "user"},
      {"built with a non-text _dir", built({{"id", "b"}, {"_dir", 7}}), 7, nullptr},
      {"built without", built({{"id", "b"}}), nullptr, nullptr},
      {"not a map", built(Json::array({1})), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entry_dir(c.entry), c.dir) << c.name;
    EXPECT_EQ(entry_scope(c.entry), c.scope) << c.name;
    EXPECT_EQ(entry_dir_text(c.entry), c.dir.is_string() ? c.dir.get<std::string>() : "") << c.name;
  }
  // Only loaded entries are shown with the fields set; a built one stays as it is.
  Json shown = *loaded[1];
  shown["_scope"] = "self";
  shown["_dir"] = project_dir();
  EXPECT_EQ(json::render(entry_with_origin(loaded[1])), json::render(shown));
  EXPECT_EQ(entry_with_origin(cases[2].entry), *cases[2].entry);
}

// A list held by a request in flight, and one filtered from it, keep their entries and where
// they came from after newer snapshots replaced the cache and the store forgot the old one
// (under the address sanitizer, a freed entry read here is reported).
TEST_F(RetrievalTest, HeldAndFilteredListsOutliveTheirSnapshot) {
  for (int i = 0; i < 4; ++i) add(project_dir(), "old " + std::to_string(i));
  EntryList filtered;
  std::vector<std::string> want;
  {
    const auto held = engine_->_current_cached("self", project_dir());
    for (size_t i = 0; i < held->size(); i += 2) {
      filtered.push_back((*held)[i]);
      want.push_back(json::get(*(*held)[i], "text").get<std::string>());
    }
  }
  for (int round = 0; round < 3; ++round) {
    add(project_dir(), "newer " + std::to_string(round));
    engine_->_current_cached("self", project_dir());
  }
  engine_->_entries_cache.clear();
  // More logs than the store remembers push the project's snapshots out of its memo.
  for (int k = 0; k < 12; ++k) {
    const std::string dir = tmp_.path("other" + std::to_string(k));
    add(dir, "filler");
    fact_vault::load_entries(fact_vault::jsonl_path(dir));
  }
  fact_vault::load_entries(fact_vault::jsonl_path(project_dir()));
  ASSERT_EQ(filtered.size(), want.size());
  for (size_t i = 0; i < filtered.size(); ++i) {
    EXPECT_EQ(json::get(*filtered[i], "text"), want[i]);
    EXPECT_EQ(entry_dir(filtered[i]), project_dir());
    EXPECT_EQ(entry_scope(filtered[i]), "self");
  }
}

// One directory under two labels: each reader gets its own list of the same entries, kept.
TEST_F(RetrievalTest, OneDirectoryUnderTwoLabelsGivesEachItsOwnList) {
  add(user_dir(), "alpha");
  add(user_dir(), "beta");
  const auto as_self = engine_->_current_cached("self", user_dir());
  const auto as_user = engine_->_current_cached("user", user_dir());
  ASSERT_NE(as_self, as_user);
  ASSERT_EQ(ids_of(*as_self), ids_of(*as_user));
  for (size_t i = 0; i < as_self->size(); ++i) {
    EXPECT_EQ((*as_self)[i].get(), (*as_user)[i].get());  // the same store entry, not a copy
    EXPECT_EQ(entry_scope((*as_self)[i]), "self");
    EXPECT_EQ(entry_scope((*as_user)[i]), "user");
    EXPECT_EQ(entry_dir((*as_user)[i]), user_dir());
  }
  EXPECT_EQ(engine_->_current_cached("self", user_dir()), as_self);
  EXPECT_EQ(engine_->_current_cached("user", user_dir()), as_user);
}

// A joined list, cut and reordered as filters and rankings do, tells each entry's directory.
TEST_F(RetrievalTest, JoinedListsTellEachEntrysDirectory) {
  const std::string p = add(project_dir(), "project fact");
  const std::string u = add(user_dir(), "user fact");
  const std::string p2 = add(project_dir(), "second project fact");
  const EntryListPtr joined = engine_->_load_all(root_, "project").entries;
  ASSERT_EQ(ids_of(*joined), (std::vector<std::string>{p, p2, u}));
  const EntryList mixed = {(*joined)[2], (*joined)[0], (*joined)[2], (*joined)[1]};
  const std::vector<std::string> dirs = {user_dir(), project_dir(), user_dir(), project_dir()};
  for (size_t i = 0; i < mixed.size(); ++i) EXPECT_EQ(entry_dir_text(mixed[i]), dirs[i]) << i;
}

// Readers asking while writers append and the cache is replaced: every entry of every list read
// tells its directory (run under the thread sanitizer too).
TEST_F(RetrievalTest, ConcurrentReadersAndLabelsSeeTheirOwnOrigin) {
  for (int i = 0; i < 20; ++i) add(project_dir(), "seed " + std::to_string(i));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (const char* label : {"self", "project", "self"}) {
    readers.emplace_back([&, label] {
      while (!stop) {
        const auto list = engine_->_current_cached(label, project_dir());
        for (const auto& e : *list) {
          if (entry_dir(e) != project_dir() || entry_scope(e) != label) ++bad;
        }
      }
    });
  }
  for (int i = 0; i < 60; ++i) add(project_dir(), "more " + std::to_string(i));
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace talvoreen::daemon
