#pragma once
// Helpers of the wiring tests: a temporary home folder, data root and project, the product command
// run as a real child process, a stand-in daemon endpoint that records the request lines it gets,
// Codex rollout files, and a real TOML parser for every configuration written.
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "platform/ipc.hpp"
#include "platform/session_dirs.hpp"
#include "server/daemon_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::wiring::test_support {

using talvoreen::testing::append_file;
using talvoreen::testing::read_file;
using talvoreen::testing::ScopedEnv;
using talvoreen::testing::ScopedTempDir;
using talvoreen::testing::write_file;

using daemon::test_support::binary_dir;
using daemon::test_support::eventually;

inline std::string product_program() { return binary_dir() + "/talvoreen-memory"; }

// Parses a TOML text with toml++; a failure is a test failure that shows the text.
inline toml::table parse_toml(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << "not valid TOML: " << e.description() << "\n" << text;
    return {};
  }
}

template <typename View>
std::vector<std::string> toml_strings(const View& node) {
  std::vector<std::string> out;
  if (const toml::array* arr = node.as_array()) {
    for (const toml::node& item : *arr) out.push_back(item.value_or(std::string("<not text>")));
  }
  return out;
}

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

inline bool is_link(const std::string& path) {
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path));
}

// The names in a folder, to see that no temporary file was left behind (the private lock files
// of the files locked there stay, and are left out).
inline std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!files::is_lock_folder(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A daemon endpoint that takes connections and keeps every request line it reads (up to and with
// its "\n", or everything until the client closes). It then answers with `reply` when one is set,
// or, when `silent`, holds the connection open without answering until it stops.
class FakeDaemon {
 public:
  explicit FakeDaemon(std::string path, std::optional<std::string> reply = std::nullopt,
                      bool silent = false)
      : path_(std::move(path)),
        reply_(std::move(reply)),
        silent_(silent),
        listener_(ipc::listen(path_)),
        thread_([this] { loop(); }) {}
  ~FakeDaemon() {
    stop_ = true;
    thread_.join();
    ipc::cleanup(path_);
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  std::vector<std::string> lines() const {
    const std::lock_guard lock(mu_);
    return lines_;
  }
  // The request lines parsed (null for a line that does not parse).
  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (const std::string& line : lines()) out.push_back(json::parse(line).value_or(nullptr));
    return out;
  }
  size_t count() const { return lines().size(); }
  // The lines whose "op" is `op`.
  std::vector<std::string> lines_of(const std::string& op) const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      const std::optional<Json> req = json::parse(line);
      if (req && json::get(*req, "op") == op) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> extracts() const { return lines_of("extract"); }
  std::vector<Json> extract_requests() const {
    std::vector<Json> out;
    for (const std::string& line : extracts()) out.push_back(json::parse(line).value_or(nullptr));
    return out;
  }

 private:
  void loop() {
    std::vector<ipc::Socket> held;
    while (!stop_) {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::optional<ipc::Pending> pending = ipc::accept(listener_, path_, 10.0);
      if (!pending) continue;
      std::optional<ipc::Socket> conn = ipc::handshake(std::move(*pending));
      if (!conn) continue;
      serve(*conn);
      if (silent_) held.push_back(std::move(*conn));
    }
  }
  void serve(ipc::Socket& conn) {
    std::string buf;
    try {
      for (std::string chunk = conn.recv(65536); !chunk.empty(); chunk = conn.recv(65536)) {
        buf += chunk;
        if (chunk.find('\n') != std::string::npos) break;
      }
    } catch (const ipc::OsError&) {
    }
    {
      const std::lock_guard lock(mu_);
      lines_.push_back(buf);
    }
    if (reply_ && !silent_) {
      try {
        conn.send_all(*reply_);
      } catch (const ipc::OsError&) {
      }
    }
  }

  std::string path_;
  std::optional<std::string> reply_;
  bool silent_ = false;
  ipc::Listener listener_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One rollout line.
inline std::string rollout_line(const Json& line) { return json::render(line) + "\n"; }
inline std::string session_meta(const std::string& cwd) {
  return rollout_line({{"type", "session_meta"}, {"payload", {{"id", "s1"}, {"cwd", cwd}}}});
}
inline std::string user_says(const std::string& message) {
  return rollout_line(
      {{"type", "event_msg"}, {"payload", {{"type", "user_message"}, {"message", message}}}});
}
inline std::string assistant_says(const std::vector<std::string>& texts) {
  Json content = Json::array();
  for (const std::string& t : texts) content.push_back({{"type", "output_text"}, {"text", t}});
  return rollout_line({{"type", "response_item"},
                       {"payload", {{"type", "message"}, {"role", "assistant"},
                                    {"content", content}}}});
}
inline std::string tool_call(const std::string& name, const std::string& args) {
  return rollout_line({{"type", "response_item"},
                       {"payload", {{"type", "function_call"}, {"name", name},
                                    {"arguments", args}, {"call_id", "c1"}}}});
}

// A clean world for one test: home folder, data root and project folder in a temporary folder,
// no setting of ours in the environment.
class WiringTest : public ::testing::Test {
 protected:
  WiringTest() {
    env_.unset_prefixed("TALVOREEN_");
    env_.set("TALVOREEN_BINARY_DIR", binary_dir());
    env_.set("HOME", home_);
    env_.set("TALVOREEN_DATA_DIR", data_);
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(project_);
    session_dirs::reload_load_time_values();
  }
  ~WiringTest() override { session_dirs::reload_load_time_values(); }

  // Runs the product command in `cwd` (the project by default).
  process::RunResult run(const std::vector<std::string>& args,
                         std::optional<std::string> cwd = std::nullopt,
                         process::EnvOverrides env = {}) const {
    std::vector<std::string> argv{product_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    process::RunOptions opts;
    opts.cwd = cwd.value_or(project_);
    opts.env = std::move(env);
    opts.timeout = 120;
    return process::run(argv, opts);
  }

  std::string config_path() const { return home_ + "/.codex/config.toml"; }
  std::string sessions_dir() const { return home_ + "/.codex/sessions"; }
  std::string cursors_path() const { return data_ + "/codex-capture-cursors.json"; }
  // A rollout file below ~/.codex/sessions/2025/01/02.
  std::string rollout(const std::string& name, const std::string& bytes) const {
    const std::string path = sessions_dir() + "/2025/01/02/" + name;
    write_file(path, bytes);
    return path;
  }

  ScopedTempDir tmp_{"wiring"};
  const std::string home_ = tmp_.path("home");
  const std::string data_ = tmp_.path("data");
  const std::string project_ = tmp_.path("project");
  ScopedEnv env_;
};

}  // namespace talvoreen::wiring::test_support
