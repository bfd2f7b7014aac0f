/*
 * Callers park a request in a one-place slot and return at once; a background thread takes it out
 * under the mutex and loads with the mutex released. An atomic pointer publishes the process-wide
 * instance.
 */
#include "server/cache_warm.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include "common/log.hpp"

namespace talvoreen::daemon {

// The thread starts last because worker_ is the last member declared, so run() finds the mutex,
// slot and stop flag already built.
CacheWarmer::CacheWarmer(Warm warm) : warm_(std::move(warm)), worker_([this] { run(); }) {}

CacheWarmer::~CacheWarmer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    pending_.reset();
  }
  wake_.notify_all();
  worker_.join();
}

void CacheWarmer::request(WarmRequest req) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    pending_ = std::move(req);
  }
  wake_.notify_all();
}

void CacheWarmer::run() {
  for (;;) {
    WarmRequest req;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stop_ || pending_.has_value(); });
      if (stop_) return;
      req = std::move(*pending_);
      // A moved-from optional still holds a value; without this reset the wait would pass again at
      // once.
      pending_.reset();
    }
    try {
      warm_(req);
    } catch (const std::exception& e) {
      // Nothing is lost: the retrieval loads what the warm could not.
      log_line(std::string("loading ahead of retrieval failed: ") + e.what());
    } catch (...) {
      log_line("loading ahead of retrieval failed");
    }
  }
}

namespace {

// Set once by the daemon's start and never freed: the engine it warms lives as long.
std::atomic<CacheWarmer*> g_warmer{nullptr};

}  // namespace

void install_cache_warmer(MemoryEngine& engine) {
  auto* warmer = new CacheWarmer([&engine](const WarmRequest& req) {
    engine.warm_retrieval(req.ws, req.root, req.agent);
  });
  CacheWarmer* none = nullptr;
  // A second install loses the exchange, and deleting its idle warmer joins that thread.
  if (!g_warmer.compare_exchange_strong(none, warmer)) delete warmer;
}

void request_cache_warm(WarmRequest req) {
  if (CacheWarmer* warmer = g_warmer.load()) warmer->request(std::move(req));
}

}  // namespace talvoreen::daemon
