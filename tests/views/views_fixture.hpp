#pragma once
// Helpers of the view tests: hand-made memory directories and journals under a project root and
// the user memory, and a fixed clock (2026-03-15 12:00:00.5 UTC) so dates and windows are stable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "engine/retrieval_fixture.hpp"
#include "journal/event_journal.hpp"
#include "store/fact_vault.hpp"
#include "support/temp_dir.hpp"
#include "views/fact_views.hpp"

namespace talvoreen::fact_views::test_support {

using daemon::test_support::RetrievalTest;

// The fixed now of every view test, and timestamps relative to it.
inline timeutil::Micros fixed_now() {
  return timeutil::make_date_time(2026, 3, 15, 12, 0, 0)->utc() + std::chrono::microseconds(500000);
}
// "2026-03-DDTHH:MM:SS+00:00".
inline std::string march(int day, int hour = 9, int minute = 0, int second = 0) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-03-%02dT%02d:%02d:%02d+00:00", day, hour, minute, second);
  return buf;
}

// A field value that `put` leaves out of the entry.
inline const Json kAbsent = "<absent>";

class ViewsTest : public RetrievalTest {
 protected:
  void SetUp() override {
    RetrievalTest::SetUp();
    timeutil::set_clock(fixed_now);
  }
  void TearDown() override {
    timeutil::reset_clock();
    RetrievalTest::TearDown();
  }

  std::string proj() const { return project_dir(); }
  std::string user() const { return user_dir(); }

  // An entry line with a given id, created on `created`, with extra or replaced fields.
  Json put(const std::string& dir, const std::string& id, const std::string& text,
           const std::string& created, const Json& fields = Json::object()) {
    Json e = {{"id", id},           {"type", "semantic"}, {"text", text},
              {"tags", Json::array()}, {"created_at", created}, {"valid_from", created},
              {"valid_to", nullptr}, {"supersedes", nullptr}, {"salience", 0.5},
              {"pinned", false},     {"provenance", {{"source", "user"}}}};
    for (const auto& [k, v] : fields.items()) {
      if (v == kAbsent) {
        e.erase(k);
      } else {
        e[k] = v;
      }
    }
    EXPECT_TRUE(fact_vault::append_entry(fact_vault::jsonl_path(dir), e));
    return e;
  }
  void raw_line(const std::string& dir, const Json& line) {
    EXPECT_TRUE(fact_vault::_append_raw(fact_vault::jsonl_path(dir), line));
  }
  // Journal events in the directory's ledger, each given a fresh tid.
  void events(const std::string& dir, const std::vector<Json>& evs) {
    std::string out;
    for (const Json& ev : evs) {
      Json rec = ev;
      rec["tid"] = "t" + std::to_string(++tid_);
      out += json::render_line(rec);
    }
    const std::string lp = event_journal::ledger_path(dir);
    talvoreen::testing::write_file(lp, talvoreen::testing::read_file(lp) + out);
  }
  std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::string data = talvoreen::testing::read_file(path);
    size_t pos = 0;
    while (pos < data.size()) {
      const size_t nl = data.find('\n', pos);
      out.push_back(data.substr(pos, nl - pos));
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return out;
  }

  daemon::MemoryEngine& engine() { return *engine_; }

 private:
  int tid_ = 0;
};

}  // namespace talvoreen::fact_views::test_support
