#pragma once
// Shared set-up of the memory store tests: a private temporary folder, a fixed clock, and plain
// file helpers that do not go through the code under test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"

namespace talvoreen::fact_vault::testing {

// 2025-03-07T12:00:00.999 UTC: the fraction must be cut, not rounded.
inline timeutil::Micros fixed_instant() {
  using namespace std::chrono;
  return timeutil::Micros{sys_days{year{2025} / March / 7}.time_since_epoch() + hours{12} +
                          milliseconds{999}};
}
inline constexpr const char* kNow = "2025-03-07T12:00:00+00:00";

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline void append_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << bytes;
}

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
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "fact_vault_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    timeutil::set_clock(fixed_instant);
  }
  void TearDown() override {
    timeutil::reset_clock();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  std::string log() const { return path("mem/memory.jsonl"); }

  std::string dir_;
};

}  // namespace talvoreen::fact_vault::testing
