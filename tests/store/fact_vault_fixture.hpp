#pragma once
// Shared set-up of the memory store tests: a private temporary folder, a fixed clock, and file
// checks that do not go through the code under test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "store/fact_vault.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::fact_vault::testing {

using talvoreen::testing::append_file;
using talvoreen::testing::read_file;
using talvoreen::testing::replace_twice;
using talvoreen::testing::ScopedEnv;
using talvoreen::testing::write_file;

// 2025-03-07T12:00:00.999 UTC: the fraction must be cut, not rounded.
inline timeutil::Micros fixed_instant() {
  using namespace std::chrono;
  return timeutil::Micros{sys_days{year{2025} / March / 7}.time_since_epoch() + hours{12} +
                          milliseconds{999}};
}
inline constexpr const char* kNow = "2025-03-07T12:00:00+00:00";

// An instant from the tests' own ISO 8601 text.
inline timeutil::DateTime at(std::string_view iso) { return timeutil::parse_iso(iso).value(); }

// "Now" for the scoring tests.
inline const timeutil::DateTime kScoringNow = at("2025-03-10T12:00:00+00:00");

// A list of shared entries made from plain maps, and the maps of a list.
inline EntryList share(std::vector<Json> entries) {
  EntryList out;
  for (Json& e : entries) out.push_back(std::make_shared<const Json>(std::move(e)));
  return out;
}
inline std::vector<Json> values(const EntryList& entries) {
  std::vector<Json> out;
  for (const EntryPtr& e : entries) out.push_back(*e);
  return out;
}

// The loaded entries of a log as plain maps.
inline std::vector<Json> loaded(const std::string& log) { return values(*load_entries(log)); }

inline std::vector<std::string> lines_of(const std::string& bytes) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : bytes) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Gives a file a modification time long past, as a file not written for a while has: only then
// does its identity alone tell that it did not change.
inline void make_old(const std::string& path) {
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Rewrites a file in place with content of the same length and puts its modification time back,
// so that its identity (mtime, size, inode) does not change: only a memo can then tell.
inline void rewrite_same_identity(const std::string& path, const std::string& bytes) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  ASSERT_EQ(static_cast<size_t>(st.st_size), bytes.size());
  {
    std::fstream io(path, std::ios::binary | std::ios::in | std::ios::out);
    io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { timeutil::set_clock(fixed_instant); }
  void TearDown() override { timeutil::reset_clock(); }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string log() const { return path("mem/memory.jsonl"); }

  const talvoreen::testing::ScopedTempDir tmp_{"fact_vault"};
  const std::string dir_ = tmp_.path();
};

}  // namespace talvoreen::fact_vault::testing
