#pragma once
// Shared set-up of the journal tests: a project below a unique temporary folder, a home of its
// own, fixture loading with placeholders, and small file helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "journal/event_journal.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::event_journal::testing {

using talvoreen::testing::append_file;
using talvoreen::testing::read_file;
using talvoreen::testing::write_file;
using talvoreen::testing::replace_twice;

inline std::vector<std::string> file_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// A fixture file of tests/fixtures/journal with @ROOT@ and @HOME@ filled in.
inline std::string fixture(const std::string& name, const std::string& root = "",
                           const std::string& home = "") {
  std::string text = read_file(std::string(TALVOREEN_FIXTURES) + "/journal/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return replace_all(replace_all(text, "@ROOT@", root), "@HOME@", home);
}

// One JSON transcript line.
inline std::string tline(const Json& obj) { return json::render(obj) + "\n"; }

inline Json tool_use(const std::string& id, const std::string& name, const Json& input) {
  return Json{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}

inline std::string assistant(const Json& blocks, const std::string& ts = "2025-03-01T12:00:00Z") {
  return tline(Json{{"type", "assistant"}, {"timestamp", ts}, {"message", {{"content", blocks}}}});
}

inline std::string result(const std::string& id, const Json& is_error = nullptr) {
  Json block{{"type", "tool_result"}, {"tool_use_id", id}};
  if (!is_error.is_null()) block["is_error"] = is_error;
  return tline(Json{{"type", "user"}, {"message", {{"content", Json::array({block})}}}});
}

// A unique folder holding a project (with its memory directory) and a home; HOME points there
// for the test's life.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = std::filesystem::canonical(tmp_.path()).string();
    home = base + "/home";
    root = base + "/proj";
    mem_dir = root + "/.talvoreen/memory";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(root);
    env_.set("HOME", home);
    _clear_ledger_memo();
  }

  std::string lpath() const { return ledger_path(mem_dir); }

  const talvoreen::testing::ScopedTempDir tmp_{"journal"};
  talvoreen::testing::ScopedEnv env_;
  std::string base, home, root, mem_dir;
};

}  // namespace talvoreen::event_journal::testing
