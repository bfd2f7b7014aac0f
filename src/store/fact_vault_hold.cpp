// A memory directory held for writing: one thread of this process through a lock per directory,
// one process through the directory's private lock file.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "common/errors.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::fact_vault {

namespace {

std::atomic<HoldWaitHook> g_wait_hook{nullptr};

}  // namespace

// Whether a thread of this process holds a directory: taken and given back under its mutex, and
// waited for on its condition, so that a wait can end at the caller's limit.
struct WriteHold::Gate {
  std::mutex mu;
  std::condition_variable freed;
  bool held = false;  // guarded by mu

  // Takes the gate within the thread's wait; false when the time ran out first.
  bool take_within(const std::string& dir) {
    std::unique_lock lock(mu);
    if (!held) return held = true;
    if (HoldWaitHook hook = g_wait_hook.load()) {
      lock.unlock();
      hook(dir);
      lock.lock();
    }
    const double started = files::wait_clock();
    while (held) {
      const double left = files::lock_wait_left(started);
      if (!(left > 0.0)) return false;
      // A short slice at a time: the thread's limit may be on a clock of its caller's.
      freed.wait_for(lock, std::chrono::duration<double>(std::min(left, 0.05)));
    }
    return held = true;
  }
  void give_back() {
    {
      const std::lock_guard lock(mu);
      held = false;
    }
    freed.notify_one();
  }
};

namespace {

// The gate of each directory ever held; few, kept for the life of the process.
std::shared_ptr<WriteHold::Gate> gate_of(const std::string& dir) {
  static std::mutex registry_mu;
  static std::map<std::string, std::shared_ptr<WriteHold::Gate>> registry;
  const std::lock_guard lock(registry_mu);
  auto& gate = registry[dir];
  if (!gate) gate = std::make_shared<WriteHold::Gate>();
  return gate;
}

// The directories this thread holds: a second hold of one would wait for itself.
thread_local std::set<std::string> t_held;

[[noreturn]] void cannot_hold(const std::string& dir, int err, const std::string& why) {
  throw WriteError(err, "cannot write to " + dir + ": " + why);
}

}  // namespace

void _set_hold_wait_hook(HoldWaitHook hook) { g_wait_hook = hook; }

WriteHold WriteHold::take(const std::string& mem_dir, bool create) {
  if (t_held.contains(mem_dir)) throw std::logic_error("memory directory held twice by one thread: " + mem_dir);
  std::shared_ptr<Gate> gate = gate_of(mem_dir);
  const double started = files::wait_clock();
  if (!gate->take_within(mem_dir)) {
    const long waited = std::lround(files::wait_clock() - started);
    cannot_hold(mem_dir, ETIMEDOUT,
                "another write of this daemon has held it for " + std::to_string(waited) +
                    " s: try again once it is done");
  }
  std::optional<files::PrivateLock> lock;
  const std::optional<files::Folder> folder = files::Folder::open(mem_dir, create);
  if (folder) lock = files::PrivateLock::take(folder->fd(), folder->path(), kWriteHoldName);
  if (!lock) {
    const int err = errno;
    gate->give_back();
    cannot_hold(mem_dir, err, files::failure_text(err));
  }
  return WriteHold(mem_dir, std::move(gate), std::move(*lock));
}

WriteHold::WriteHold(std::string dir, std::shared_ptr<Gate> gate, files::PrivateLock lock)
    : dir_(std::move(dir)), gate_(std::move(gate)), lock_(std::move(lock)) {
  t_held.insert(dir_);
}

WriteHold::WriteHold(WriteHold&& other) noexcept
    : dir_(std::move(other.dir_)), gate_(std::move(other.gate_)), lock_(std::move(other.lock_)) {
  other.lock_.reset();
}

WriteHold::~WriteHold() {
  if (!gate_) return;
  lock_.reset();  // the other processes' turn first, then this process's
  t_held.erase(dir_);
  gate_->give_back();
}

bool WriteHold::covers(const std::string& path) const {
  return gate_ != nullptr && files::dirname(path) == files::dirname(files::join(dir_, "x"));
}

}  // namespace talvoreen::fact_vault
