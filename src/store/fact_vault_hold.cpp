// A memory directory held for writing: one thread of one process at a time, through the
// directory's private lock file, which the threads of this process take in turn.
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "common/errors.hpp"
#include "store/fact_vault.hpp"
#include "store/fact_vault_detail.hpp"

namespace talvoreen::fact_vault {

namespace {

std::atomic<HoldWaitHook> g_wait_hook{nullptr};

// The directories this thread holds: a second hold of one would wait for itself.
thread_local std::set<std::string> t_held;

// The form of a directory's path that the paths of its files give back.
std::string key_of(const std::string& dir) { return files::dirname(files::join(dir, "x")); }

[[noreturn]] void cannot_hold(const std::string& dir, int err, const std::string& why) {
  throw WriteError(err, "cannot write to " + dir + ": " + why);
}

// What daemons of earlier versions took to hold a memory, or to append to its log: the hold's lock
// file, then the log's, beside the files; before those, the folder itself, then the log itself.
const files::EarlierLocks& earlier_holds() {
  static const files::EarlierLocks earlier = [] {
    files::EarlierLocks e;
    e.lock_files = {".write.lock", "." + std::string(detail::kLogName) + ".lock"};
    e.folder = true;
    e.shared_files = {std::string(detail::kLogName)};
    return e;
  }();
  return earlier;
}

// The count of writes waiting for each directory ever waited for; few, kept for the life of the
// process.
std::shared_ptr<std::atomic<size_t>> waiting_count(const std::string& dir) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::atomic<size_t>>> counts;
  const std::lock_guard lock(mu);
  auto& count = counts[key_of(dir)];
  if (!count) count = std::make_shared<std::atomic<size_t>>(0);
  return count;
}

}  // namespace

void _set_hold_wait_hook(HoldWaitHook hook) { g_wait_hook = hook; }

WaitingWrite::WaitingWrite(const std::string& mem_dir) : count_(waiting_count(mem_dir)) {
  const size_t before = count_->fetch_add(1);
  if (before >= kWaitingWritesMost) {
    count_->fetch_sub(1);
    throw WriteError(EAGAIN, "cannot write to " + mem_dir + ": " + std::to_string(before) +
                                 " writes of this daemon wait for it already; try again once they are done");
  }
}

WaitingWrite::~WaitingWrite() { count_->fetch_sub(1); }

size_t WaitingWrite::count(const std::string& mem_dir) { return waiting_count(mem_dir)->load(); }

WriteHold WriteHold::take(const std::string& mem_dir, bool create, bool counted) {
  if (t_held.contains(key_of(mem_dir))) throw std::logic_error("memory directory held twice by one thread: " + mem_dir);
  std::optional<WaitingWrite> waiting;
  if (!counted) waiting.emplace(mem_dir);
  const std::optional<files::Folder> folder = files::Folder::open(mem_dir, create);
  std::optional<files::PrivateLock> lock =
      folder ? files::PrivateLock::take(folder->fd(), folder->path(), kWriteHoldName,
                                        [&] {
                                          if (HoldWaitHook hook = g_wait_hook.load()) hook(mem_dir);
                                        },
                                        earlier_holds())
             : std::optional<files::PrivateLock>();
  if (!lock) {
    const int err = errno;
    cannot_hold(mem_dir, err, files::failure_text(err));
  }
  return WriteHold(mem_dir, std::move(*lock));
}

WriteHold::WriteHold(std::string dir, files::PrivateLock lock) : dir_(std::move(dir)) {
  lock_.emplace(std::move(lock));
  t_held.insert(key_of(dir_));
}

WriteHold::WriteHold(WriteHold&& other) noexcept : dir_(std::move(other.dir_)) {
  if (other.lock_) lock_.emplace(std::move(*other.lock_));
  other.lock_.reset();
}

WriteHold::~WriteHold() {
  if (!lock_) return;
  t_held.erase(key_of(dir_));
  lock_.reset();
}

bool WriteHold::covers(const std::string& path) const {
  return lock_.has_value() && files::dirname(path) == key_of(dir_);
}

bool WriteHold::still_held() const { return lock_ && lock_->holds(); }

bool replace_held(const std::string& path, std::string_view bytes, const WriteHold& hold, mode_t mode) {
  if (!hold.covers(path)) throw std::logic_error("replace_held: " + path + " is not held");
  std::optional<files::LockedFile> file = files::LockedFile::open_guarded(path, true, hold.lock(), mode);
  if (!file) return false;
  const std::optional<files::FileIdent> now = file->ident();
  return now && file->replace(bytes, static_cast<uint64_t>(now->size), "tmp", mode);
}

bool WriteHold::held_here(const std::string& path) {
  return t_held.contains(files::dirname(path));
}

}  // namespace talvoreen::fact_vault
