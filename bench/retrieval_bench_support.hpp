#pragma once
// Helpers of the retrieval benchmarks: a project of many entries written straight to its log,
// with or without stored vectors, in a temporary folder removed at exit.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "store/embedding_shelf.hpp"
#include "store/fact_vault.hpp"

namespace retrieval_bench {

using talvoreen::Json;
namespace fs = std::filesystem;
namespace fv = talvoreen::fact_vault;

inline const char* const kWords[] = {"build",   "cache",  "daemon",  "socket", "retry", "migration",
                                     "schema",  "pytest", "cargo",   "flaky",  "timeout", "config",
                                     "path",    "deploy", "staging", "parser", "widget", "token"};

inline std::string stamp(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2025-%02d-%02dT%02d:%02d:%02d+00:00", 1 + i % 12, 1 + i % 28,
                i / 3600 % 24, i / 60 % 60, i % 60);
  return buf;
}

// A project root whose memory holds `n` entries (and, with `dim`, a stored vector for each).
class Project {
 public:
  Project(int n, size_t dim, unsigned seed = 7) {
    root_ = (fs::temp_directory_path() / "retrieval-bench-XXXXXX").string();
    if (::mkdtemp(root_.data()) == nullptr) std::abort();
    ::setenv("TALVOREEN_DATA_DIR", (root_ + "/data").c_str(), 1);
    dir_ = fv::project_memory_dir(root_);
    fs::create_directories(dir_);
    std::mt19937 rng(seed);
    const char* kTypes[] = {"semantic", "procedural", "episodic", "entity"};
    std::string log;
    for (int i = 0; i < n; ++i) {
      std::string text = "Remember";
      for (int w = 0; w < 10 + static_cast<int>(rng() % 15); ++w) text += std::string(" ") + kWords[rng() % std::size(kWords)];
      Json e = fv::new_entry(text, kTypes[i % 4], Json::array(), 0.3 + (i % 7) / 10.0, i % 97 == 0);
      e["created_at"] = e["valid_from"] = stamp(i);
      ids_.push_back(e["id"].get<std::string>());
      log += talvoreen::json::render_line(e);
    }
    std::ofstream(fv::jsonl_path(dir_), std::ios::binary) << log;
    if (dim == 0) return;
    std::normal_distribution<double> g;
    constexpr int kChunk = 5000;
    for (int start = 0; start < n; start += kChunk) {
      talvoreen::embedding_shelf::IdVectors batch;
      for (int i = start; i < std::min(n, start + kChunk); ++i) {
        std::vector<double> v(dim);
        for (double& x : v) x = g(rng);
        batch.emplace_back(ids_[static_cast<size_t>(i)], std::move(v));
      }
      talvoreen::embedding_shelf::_append_embed_vectors(dir_, batch);
    }
  }
  ~Project() { fs::remove_all(root_); }
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  const std::string& root() const { return root_; }
  const std::string& dir() const { return dir_; }
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  std::string root_, dir_;
  std::vector<std::string> ids_;
};

// A new modification time for a file, so every cache keyed by it reads it again.
inline void touch(const std::string& path) {
  const auto t = fs::last_write_time(path);
  fs::last_write_time(path, t + std::chrono::seconds(1));
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace retrieval_bench
