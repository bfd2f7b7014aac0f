#pragma once
// The standalone start: when no daemon answers at the endpoint, the gateway prepares the model
// files and starts one, detached, under a spawn lock that makes concurrent gateways start one.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "models/weights_download.hpp"

namespace talvoreen::gateway {

inline constexpr double PROBE_TIMEOUT = 0.6;  // seconds, the ping probe's connect and receive
inline constexpr std::string_view PROBE_BYTES = "{\"op\":\"ping\"}\n";
inline constexpr int START_POLLS = 50;           // looks for the endpoint after the start ...
inline constexpr double START_POLL_PAUSE = 0.2;  // ... each after this many seconds
inline constexpr std::string_view SPAWN_LOCK_SUFFIX = ".spawnlock";

// True when a daemon at `path` sends at least one byte back to the 14 probe bytes within the
// probe time-out; every failure counts as false.
bool _answers(const std::string& path);

// ~/.talvoreen-memory/memory.sock, the endpoint when no other can be determined.
std::string fallback_endpoint();

// The daemon's environment over the gateway's: the endpoint, no parent watch, and the model files
// that `models` names ("embed", "reranker", "extractor"; an empty or missing path sets nothing).
process::EnvOverrides daemon_environment(const std::string& endpoint,
                                         const weights_download::Installed& models);

// The daemon's command line for a gateway whose program lies in `home`: the launcher
// hooks/daemon_launcher when it exists, else hooks/recall_daemon when it exists, else
// recall_daemon beside the gateway; the endpoint path is the only argument. A single-executable
// build runs itself with "__recall-daemon" and the endpoint.
std::vector<std::string> daemon_command(const std::string& home, const std::string& endpoint);

// What the start asks of its surroundings; tests replace them.
struct StandaloneSeams {
  std::function<std::optional<std::string>()> sock_path;        // default: _sock_path
  std::function<std::optional<std::string>()> home;             // default: the program's own folder
  std::function<weights_download::Installed()> prepare_models;  // default: ensure_all()
};

// Makes sure a daemon runs at the endpoint: true when one answered the probe, or when, within
// START_POLLS polls, the started one's endpoint appeared or the endpoint answered a probe; false
// otherwise. A start that cannot be made (no program folder, no endpoint folder, a daemon that
// cannot be started) writes one line on standard error and returns false. The spawn lock is
// released on every way out.
bool _ensure_standalone_server(const StandaloneSeams& seams = {});

}  // namespace talvoreen::gateway
