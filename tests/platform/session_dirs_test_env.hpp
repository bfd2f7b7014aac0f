#pragma once
// Test support for the shared-path module: environment changes undone at scope exit, and a
// fixture whose data root, home and data folders are a fresh temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "platform/session_dirs.hpp"

extern char** environ;

namespace talvoreen::session_dirs::testing {

// Sets and unsets environment variables, restoring every one as it was when the scope ends.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv& set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
    return *this;
  }
  ScopedEnv& unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
    return *this;
  }
  // Unsets every variable whose name begins with `prefix`.
  ScopedEnv& unset_prefixed(const std::string& prefix) {
    std::vector<std::string> names;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string kv(*e);
      const std::string name = kv.substr(0, kv.find('='));
      if (name.starts_with(prefix)) names.push_back(name);
    }
    for (const auto& name : names) unset(name);
    return *this;
  }

 private:
  void save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary home and data root for each test; the module's load-time values are recomputed
// from it (the next test's SetUp recomputes them again).
class SessionDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "session_dirs.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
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

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(tmp_, ec);
  }

  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  static std::string read(const std::string& path) { return files::read_all(path).data; }
  static void write(const std::string& path, const std::string& bytes) {
    files::make_dirs(files::dirname(path));
    ASSERT_TRUE(files::write_whole(path, bytes)) << path;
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

  std::string tmp_;
  std::string root_;
  ScopedEnv env_;
};

}  // namespace talvoreen::session_dirs::testing
