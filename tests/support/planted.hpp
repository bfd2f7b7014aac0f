#pragma once
// Test support: what may stand where a program writes one of its own files: a link to another
// file, a dangling link, a FIFO. A test plants one, runs the program, and checks that the thing is
// still as planted: nothing written through the link, nothing made at the dangling link's target,
// and the FIFO still there (a program that waited on it would not have come back).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "support/temp_dir.hpp"

namespace talvoreen::testing {

enum class Planted { link, dangling_link, fifo };
inline constexpr Planted kPlantedKinds[] = {Planted::link, Planted::dangling_link, Planted::fifo};

inline const char* planted_name(Planted kind) {
  switch (kind) {
    case Planted::link:
      return "a link to another file";
    case Planted::dangling_link:
      return "a dangling link";
    case Planted::fifo:
      return "a FIFO";
  }
  return "";
}

// The file a link planted at `path` leads to, and where a dangling one points.
inline std::string planted_target(const std::string& path) { return path + ".target"; }
inline std::string planted_nowhere(const std::string& path) { return path + ".nowhere"; }
inline constexpr std::string_view kPlantedContent = "someone else's file\n";

// Puts `kind` at `path`, in place of whatever stood there.
inline void plant(Planted kind, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove(path, ec);
  fs::create_directories(fs::path(path).parent_path(), ec);
  switch (kind) {
    case Planted::link:
      write_file(planted_target(path), kPlantedContent);
      fs::create_symlink(planted_target(path), path);
      break;
    case Planted::dangling_link:
      fs::remove(planted_nowhere(path), ec);
      fs::create_symlink(planted_nowhere(path), path);
      break;
    case Planted::fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "cannot make the FIFO " << path;
      break;
  }
}

// Expects `path` still to hold what plant() put there, with nothing written through it.
inline void expect_planted_intact(Planted kind, const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  switch (kind) {
    case Planted::link:
      EXPECT_TRUE(fs::is_symlink(st)) << path;
      EXPECT_EQ(read_file(planted_target(path)), kPlantedContent) << "written through " << path;
      break;
    case Planted::dangling_link:
      EXPECT_TRUE(fs::is_symlink(st)) << path;
      EXPECT_FALSE(fs::exists(fs::symlink_status(planted_nowhere(path), ec)))
          << "a file was made at the target of " << path;
      break;
    case Planted::fifo:
      EXPECT_TRUE(fs::is_fifo(st)) << path;
      break;
  }
}

}  // namespace talvoreen::testing
