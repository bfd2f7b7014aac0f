#pragma once
// Helpers of the engine tests that read and write memory: a project with its memory directory, a
// user memory directory, a settable wall clock, entries as the engine's loader hands them out, and
// plain readers of the files written.
#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "engine/engine_fixture.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon::test_support {

using talvoreen::testing::append_file;
using talvoreen::testing::read_file;
using talvoreen::testing::write_file;

// A UTC instant from its fields.
inline timeutil::Micros utc(int y, unsigned mo, unsigned d, int h = 12, int mi = 0, int s = 0) {
  using namespace std::chrono;
  return timeutil::Micros{sys_days{year{y} / month{mo} / day{d}}.time_since_epoch() + hours{h} +
                          minutes{mi} + seconds{s}};
}

// The non-empty lines of a file, as written.
inline std::vector<std::string> file_lines(const std::string& path) {
  const std::string bytes = read_file(path);
  std::vector<std::string> out;
  for (const std::string_view l : files::split_lines_lf(bytes)) {
    if (!l.empty()) out.emplace_back(l);
  }
  return out;
}

// The lines of a file that decode, as maps.
// The `i`-th id an ingestion added; "" and a failed test when it added fewer (rather than an
// assertion of the JSON library that ends every test of the binary).
inline std::string new_id(const Json& stats, size_t i = 0) {
  const Json& ids = json::get(stats, "_new_ids");
  if (!ids.is_array() || ids.size() <= i || !ids[i].is_string()) {
    ADD_FAILURE() << "no entry " << i << " added: " << stats;
    return "";
  }
  return ids[i].get<std::string>();
}

inline std::vector<Json> json_lines(const std::string& path) {
  std::vector<Json> out;
  for (const std::string& l : file_lines(path)) {
    if (auto j = json::parse(l)) out.push_back(*j);
  }
  return out;
}

// An entry as the engine's loader hands it out: tagged with the directory it was read from.
inline fact_vault::EntryPtr loaded_entry(const std::string& id, const std::string& dir,
                                         const std::string& text = "a fact") {
  Json e = fact_vault::new_entry(text);
  e["id"] = id;
  if (!dir.empty()) e["_dir"] = dir;
  return std::make_shared<const Json>(std::move(e));
}

// An engine test with a project root whose memory directory exists, and a fixed wall clock.
class MemoryEngineTest : public EngineTest {
 protected:
  MemoryEngineTest() {
    std::filesystem::create_directories(proj_dir_);
    set_now(utc(2025, 6, 1));
  }
  ~MemoryEngineTest() override { timeutil::reset_clock(); }

  void set_now(timeutil::Micros t) {
    now_ = t;
    timeutil::set_clock([this] { return now_.load(); });
  }
  void advance_minutes(int m) { set_now(now_.load() + std::chrono::minutes(m)); }

  const std::string root_ = tmp_.path("proj");
  const std::string proj_dir_ = fact_vault::project_memory_dir(root_);
  const std::string user_dir_ = fact_vault::user_memory_dir();
  std::atomic<timeutil::Micros> now_{};
};

}  // namespace talvoreen::daemon::test_support
