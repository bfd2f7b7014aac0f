// A memory directory held for writing: one thread of this process through a lock per directory,
// one process through the directory's private lock file.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include "common/errors.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::fact_vault {

namespace {

// The in-process lock of each directory ever held; few, kept for the life of the process.
std::shared_ptr<std::timed_mutex> dir_mutex(const std::string& dir) {
  static std::mutex registry_mu;
  static std::map<std::string, std::shared_ptr<std::timed_mutex>> registry;
  const std::lock_guard lock(registry_mu);
  auto& mu = registry[dir];
  if (!mu) mu = std::make_shared<std::timed_mutex>();
  return mu;
}

// The directories this thread holds: a second hold of one would wait for itself.
thread_local std::set<std::string> t_held;

[[noreturn]] void cannot_hold(const std::string& dir, int err, const std::string& why) {
  throw WriteError(err, "cannot write to " + dir + ": " + why);
}

std::atomic<HoldWaitHook> g_wait_hook{nullptr};

// Locks `mu` within the thread's wait; false when the time ran out first.
bool lock_within(std::timed_mutex& mu, const std::string& dir) {
  if (mu.try_lock()) return true;
  if (HoldWaitHook hook = g_wait_hook.load()) hook(dir);
  const double started = files::wait_clock();
  for (;;) {
    const double left = files::lock_wait_left(started);
    if (!(left > 0.0)) return mu.try_lock();
    // A short slice at a time: the thread's limit may be on a clock of its caller's.
    const auto slice = std::chrono::duration<double>(std::min(left, 0.05));
    if (mu.try_lock_for(slice)) return true;
  }
}

}  // namespace

void _set_hold_wait_hook(HoldWaitHook hook) { g_wait_hook = hook; }

WriteHold WriteHold::take(const std::string& mem_dir, bool create) {
  if (t_held.contains(mem_dir)) throw std::logic_error("memory directory held twice by one thread: " + mem_dir);
  std::shared_ptr<std::timed_mutex> mu = dir_mutex(mem_dir);
  const double started = files::wait_clock();
  if (!lock_within(*mu, mem_dir)) {
    const long waited = std::lround(files::wait_clock() - started);
    cannot_hold(mem_dir, ETIMEDOUT,
                "another write of this daemon has held it for " + std::to_string(waited) +
                    " s: try again once it is done");
  }
  std::unique_lock held(*mu, std::adopt_lock);
  const std::optional<files::Folder> folder = files::Folder::open(mem_dir, create);
  if (!folder) {
    const int err = errno;
    cannot_hold(mem_dir, err, files::failure_text(err));
  }
  std::optional<files::PrivateLock> lock = files::PrivateLock::take(folder->fd(), folder->path(), kWriteHoldName);
  if (!lock) {
    const int err = errno;
    cannot_hold(mem_dir, err, files::failure_text(err));
  }
  held.release();
  return WriteHold(mem_dir, std::move(mu), std::move(*lock));
}

WriteHold::WriteHold(std::string dir, std::shared_ptr<std::timed_mutex> mu, files::PrivateLock lock)
    : dir_(std::move(dir)), mu_(std::move(mu)), lock_(std::move(lock)) {
  t_held.insert(dir_);
}

WriteHold::WriteHold(WriteHold&& other) noexcept
    : dir_(std::move(other.dir_)), mu_(std::move(other.mu_)), lock_(std::move(other.lock_)) {
  other.lock_.reset();
}

WriteHold::~WriteHold() {
  if (!mu_) return;
  lock_.reset();  // the other processes' turn first, then this process's
  t_held.erase(dir_);
  mu_->unlock();
}

bool WriteHold::covers(const std::string& path) const {
  return mu_ != nullptr && files::dirname(path) == files::dirname(files::join(dir_, "x"));
}

}  // namespace talvoreen::fact_vault
