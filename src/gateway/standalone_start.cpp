#include "gateway/standalone_start.hpp"

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "common/files.hpp"
#include "common/log.hpp"
#include "gateway/daemon_client.hpp"
#include "platform/ipc.hpp"
#include "platform/session_dirs.hpp"

namespace talvoreen::gateway {
namespace {

std::optional<std::string> program_folder() {
  const auto exe = process::executable_path();
  if (!exe) return std::nullopt;
  std::string dir = files::dirname(*exe);
  if (dir.empty()) return std::nullopt;
  return dir;
}

// The endpoint, or the fallback stored in this process's environment for every later lookup.
std::string endpoint_path(const StandaloneSeams& seams) {
  const auto path = seams.sock_path ? seams.sock_path() : _sock_path();
  if (path && !path->empty()) return *path;
  std::string fallback = fallback_endpoint();
  ::setenv("TALVOREEN_MEMORY_SOCK", fallback.c_str(), 1);
  return fallback;
}

// Creates the endpoint's folder; true when there is none to make or it exists afterwards.
bool make_endpoint_folder(const std::string& endpoint) {
  const std::string dir = files::dirname(endpoint);
  return dir.empty() || files::make_dirs(dir);
}

// The spawn lock, held until the object goes. A lock that cannot be taken is gone without: the
// start then goes on unlocked.
std::unique_ptr<files::FileLock> take_spawn_lock(const std::string& endpoint) {
  if (!make_endpoint_folder(endpoint)) return nullptr;
  auto lock = std::make_unique<files::FileLock>(endpoint + std::string(SPAWN_LOCK_SUFFIX));
  if (!lock->lock()) return nullptr;
  return lock;
}

weights_download::Installed prepare_models(const StandaloneSeams& seams) {
  try {
    return seams.prepare_models ? seams.prepare_models() : weights_download::ensure_all();
  } catch (const std::exception& e) {
    logf("model setup failed: {}", e.what());
  } catch (...) {
    log_line("model setup failed: unknown error");
  }
  return {};
}

// Waits for the started daemon: the endpoint appears as a file other than the one that was there
// before the start (a stale endpoint of a daemon that died, which the new daemon replaces), or
// the endpoint answers a ping (a daemon that was alive but too slow for the first probes; the
// new one leaves it be). Probes of a stalled daemon take their time-out, so the wait also ends
// once the time of all the polls has passed.
bool wait_for_daemon(const std::string& endpoint, const std::optional<files::FileIdent>& stale) {
  using Clock = std::chrono::steady_clock;
  const auto pause = std::chrono::duration<double>(START_POLL_PAUSE);
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(pause * START_POLLS);
  for (int i = 0; i < START_POLLS && Clock::now() < deadline; ++i) {
    std::this_thread::sleep_for(pause);
    const auto now = files::ident(endpoint);
    if (now && (now != stale || _answers(endpoint))) return true;
  }
  return false;
}

bool start_daemon(const std::string& endpoint, const StandaloneSeams& seams) {
  const auto home = seams.home ? seams.home() : program_folder();
  if (!home) {
    log_line("standalone start: cannot tell the folder of this program; serving without a daemon");
    return false;
  }
  const weights_download::Installed models = prepare_models(seams);
  const process::EnvOverrides env = daemon_environment(endpoint, models);
  const std::vector<std::string> argv = daemon_command(*home, endpoint);
  if (!make_endpoint_folder(endpoint)) {
    logf("standalone start: cannot create the folder of {}: {}; serving without a daemon", endpoint,
         std::strerror(errno));
    return false;
  }
  const auto stale = files::ident(endpoint);
  if (const int err = process::spawn_detached(argv, env); err != 0) {
    logf("standalone start: cannot start {}: {}; serving without a daemon", argv.front(),
         std::strerror(err));
    return false;
  }
  return wait_for_daemon(endpoint, stale);
}

}  // namespace

bool _answers(const std::string& path) {
  try {
    ipc::Socket conn = ipc::connect(path, PROBE_TIMEOUT);
    conn.send_all(PROBE_BYTES);
    return !conn.recv(1).empty();
  } catch (const std::exception&) {
    return false;
  }
}

std::string fallback_endpoint() {
  return files::join(files::home_dir(), ".talvoreen-memory", "memory.sock");
}

process::EnvOverrides daemon_environment(const std::string& endpoint,
                                         const weights_download::Installed& models) {
  process::EnvOverrides env{{"TALVOREEN_MEMORY_SOCK", endpoint},
                            {"TALVOREEN_NO_PARENT_WATCH", "1"}};
  const std::pair<const char*, const char*> vars[] = {{"embed", "TALVOREEN_EMBED_GGUF"},
                                                      {"reranker", "TALVOREEN_RERANK_GGUF"},
                                                      {"extractor", "TALVOREEN_EXTRACTOR_GGUF"}};
  for (const auto& [key, var] : vars) {
    for (const auto& [model, path] : models) {
      if (model == key && path && !path->empty()) env.emplace_back(var, *path);
    }
  }
  return env;
}

std::vector<std::string> daemon_command(const std::string& home, const std::string& endpoint) {
  if (session_dirs::kThisBuild == session_dirs::BuildKind::single_executable) {
    return {process::executable_path().value_or(files::join(home, "talvoreen-memory")),
            "__recall-daemon", endpoint};
  }
  const std::string hooks = files::join(home, "hooks");
  for (const char* name : {"daemon_launcher", "recall_daemon"}) {
    const std::string program = files::join(hooks, name);
    if (files::is_file(program)) return {program, endpoint};
  }
  return {files::join(home, "recall_daemon"), endpoint};
}

bool _ensure_standalone_server(const StandaloneSeams& seams) {
  const std::string endpoint = endpoint_path(seams);
  if (_answers(endpoint)) return true;
  const auto lock = take_spawn_lock(endpoint);
  // Another gateway may have started the daemon while this one waited for the lock.
  if (_answers(endpoint)) return true;
  try {
    return start_daemon(endpoint, seams);
  } catch (const std::exception& e) {
    logf("standalone start failed: {}; serving without a daemon", e.what());
    return false;
  }
}

}  // namespace talvoreen::gateway
