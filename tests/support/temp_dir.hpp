#pragma once
// Test support: a unique temporary folder removed with all it holds at scope exit, and plain file
// helpers that do not go through the code under test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace talvoreen::testing {

// A fresh folder below the test temporary folder, unique to this object, so tests can run in
// parallel. Movable, so fixtures can keep several.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(std::string_view tag = "talvoreen") {
    std::string pattern = ::testing::TempDir() + std::string(tag) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a temporary folder from " + pattern);
    }
    path_ = std::move(pattern);
  }
  ScopedTempDir(ScopedTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(ScopedTempDir&&) = delete;
  ~ScopedTempDir() {
    if (path_.empty()) return;
    give_back_permissions(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }
  // `rel` below the folder.
  std::string path(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  // Tests take permissions away to provoke errors; owner rights come back on every folder so the
  // removal can go in everywhere. Links are not followed.
  static void give_back_permissions(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kind_ec;
      if (it->symlink_status(kind_ec).type() == fs::file_type::directory) {
        give_back_permissions(it->path());
      }
    }
  }

  std::string path_;
};

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file with `bytes`, making its parent folders first.
inline void write_file(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// Adds `bytes` at the end of the file, making it when missing.
inline void append_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot append to " << path;
}

// Puts `bytes` in place of the file through two renames, as two rewrites of another process do
// between two reads of a cache: the first frees the number of the file read, and the file of the
// second may take it (a cache that trusts the number takes it for the file read, grown).
inline void replace_twice(const std::string& path, std::string_view bytes) {
  for (const char* tag : {".first", ".second"}) {
    write_file(path + tag, bytes);
    std::error_code ec;
    std::filesystem::rename(path + tag, path, ec);
    if (ec) ADD_FAILURE() << "cannot rename over " << path << ": " << ec.message();
  }
}

}  // namespace talvoreen::testing
