#pragma once
// Helpers of the entry operation tests: entries stored with chosen ids and fields in the project
// or user memory directory, the lines of a directory's files, and (FileSizeCap) a write limit that
// makes every further append of this process fail while reads still work.
#include <string>
#include <vector>

#include "engine/engine_memory_fixture.hpp"
#include "support/file_size_cap.hpp"

namespace talvoreen::daemon::test_support {

using talvoreen::testing::FileSizeCap;

class EntryOpsTest : public MemoryEngineTest {
 protected:
  // Appends an entry with this id, text and extra fields (a field set to null is removed) to the
  // directory's log; returns it as written.
  Json store(const std::string& dir, const std::string& id, const Json& fields = Json::object(),
             const std::string& text = "") {
    Json e = fact_vault::new_entry(text.empty() ? "fact " + id : text);
    e["id"] = id;
    for (const auto& [k, v] : fields.items()) {
      if (v.is_null()) {
        e.erase(k);
      } else {
        e[k] = v;
      }
    }
    EXPECT_TRUE(fact_vault::append_entry(fact_vault::jsonl_path(dir), e));
    return e;
  }
  // The entry with this id as the store folds it, or null when the log holds none.
  Json read_back(const std::string& dir, const std::string& id) const {
    const fact_vault::EntryListPtr entries = fact_vault::load_entries(fact_vault::jsonl_path(dir));
    for (const auto& e : *entries) {
      if ((*e)["id"] == id) return *e;
    }
    return nullptr;
  }
  std::vector<Json> log_lines(const std::string& dir) const {
    return json_lines(fact_vault::jsonl_path(dir));
  }
  // The lines of the log that carry `key`.
  std::vector<Json> ops(const std::string& dir, const std::string& key) const {
    std::vector<Json> out;
    for (const Json& l : log_lines(dir)) {
      if (l.contains(key)) out.push_back(l);
    }
    return out;
  }
  static int64_t size_of(const std::string& path) {
    const auto id = files::ident(path);
    return id ? id->size : 0;
  }
};

}  // namespace talvoreen::daemon::test_support
