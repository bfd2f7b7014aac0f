#pragma once
// Test support for the shared-path module: a fixture whose data root, home and data folders are
// a fresh temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "platform/session_dirs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::session_dirs::testing {

using talvoreen::testing::read_file;
using talvoreen::testing::ScopedEnv;
using talvoreen::testing::write_file;

// A temporary home and data root for each test; the module's load-time values are recomputed
// from it (the next test's SetUp recomputes them again).
class SessionDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ + "/root";
    env_.set("HOME", tmp_ + "/home")
        .set("TALVOREEN_DATA_DIR", root_)
        .set("XDG_DATA_HOME", tmp_ + "/xdg")
        .unset("APPDATA")
        .unset("CLAUDE_PROJECT_DIR")
        .unset("TERM_PROGRAM")
        .unset_prefixed("VSCODE_")
        .unset("TALVOREEN_WORKSPACE_ID")
        .unset("TALVOREEN_AGENT_ID")
        .unset("TALVOREEN_SUBPROCESS")
        .unset("TALVOREEN_ADVISORY_BOARD_ADVISOR")
        .unset("TALVOREEN_SESSION_DIRS")
        .unset("TALVOREEN_EXT_SID")
        .unset("TALVOREEN_MEMORY_SOCK")
        .unset("TALVOREEN_DEBUG_LOGS");
    reload_load_time_values();
  }

  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  // The entries of a folder, sorted.
  static std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  const talvoreen::testing::ScopedTempDir tmp_dir_{"session_dirs"};
  const std::string tmp_ = tmp_dir_.path();
  std::string root_;
  ScopedEnv env_;
};

}  // namespace talvoreen::session_dirs::testing
