#pragma once
// Loading a project's retrieval data on a thread of its own while the embedding server starts, so
// that the first retrieval after it comes up does not load them.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "engine/memory_engine.hpp"

namespace talvoreen::daemon {

struct WarmRequest {
  std::string ws;
  std::string root;
  std::optional<std::string> agent;
};

// One worker that runs `warm` for the requests it is given, one at a time. A request made while
// another waits takes its place: only the latest project asked for is worth loading.
class CacheWarmer {
 public:
  using Warm = std::function<void(const WarmRequest&)>;
  explicit CacheWarmer(Warm warm);
  // Waits for a warm that runs; one that waits is dropped.
  ~CacheWarmer();
  CacheWarmer(const CacheWarmer&) = delete;
  CacheWarmer& operator=(const CacheWarmer&) = delete;

  void request(WarmRequest req);

 private:
  void run();

  Warm warm_;
  std::mutex mu_;  // guards pending_ and stop_
  std::condition_variable wake_;
  std::optional<WarmRequest> pending_;
  bool stop_ = false;
  std::thread worker_;
};

// Gives the daemon's engine a warmer for the life of the process; until then requests go nowhere.
void install_cache_warmer(MemoryEngine& engine);
// Hands the request to the daemon's warmer, if one is installed.
void request_cache_warm(WarmRequest req);

}  // namespace talvoreen::daemon
