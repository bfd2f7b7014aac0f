#pragma once
// Journals for the digest tests: a fresh memory directory per journal, events written as the
// journal's own lines, removed when the test ends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "journal/event_journal.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::event_journal::testing {

// An event of kind `ev` at `step` with the given fields, which may replace any default (a tid
// is made from the step).
inline Json ev(int64_t step, const std::string& kind, Json fields = Json::object()) {
  Json e{{"ev", kind}, {"at", ""}, {"tool", "Bash"}, {"ok", nullptr},
         {"tid", "t" + std::to_string(step)}, {"step", step}};
  for (auto it = fields.begin(); it != fields.end(); ++it) e[it.key()] = it.value();
  return e;
}

// The events as the reader hands them out.
inline EventList as_events(const std::vector<Json>& events) {
  EventList list;
  for (const Json& e : events) list.push_back(std::make_shared<const Json>(e));
  return list;
}

class DigestTest : public ::testing::Test {
 protected:
  // A memory directory of its own holding `lines` as its journal, one JSON line each.
  std::string journal(const std::vector<Json>& lines) {
    const std::string dir = empty_dir();
    std::string text;
    for (const Json& line : lines) text += json::render_line(line);
    talvoreen::testing::write_file(ledger_path(dir), text);
    return dir;
  }

  // A memory directory without a journal.
  std::string empty_dir() { return dirs_.emplace_back("digests").path(); }

 private:
  std::vector<talvoreen::testing::ScopedTempDir> dirs_;
};

}  // namespace talvoreen::event_journal::testing
