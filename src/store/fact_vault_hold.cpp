// A memory directory held for writing: one thread of one process at a time, through the
// directory's private lock file, which the threads of this process take in turn.
#include <atomic>
#include <cerrno>
#include <set>

#include "common/errors.hpp"
#include "store/fact_vault.hpp"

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

}  // namespace

void _set_hold_wait_hook(HoldWaitHook hook) { g_wait_hook = hook; }

WriteHold WriteHold::take(const std::string& mem_dir, bool create) {
  if (t_held.contains(key_of(mem_dir))) throw std::logic_error("memory directory held twice by one thread: " + mem_dir);
  const std::optional<files::Folder> folder = files::Folder::open(mem_dir, create);
  std::optional<files::PrivateLock> lock =
      folder ? files::PrivateLock::take(folder->fd(), folder->path(), kWriteHoldName,
                                        [&] {
                                          if (HoldWaitHook hook = g_wait_hook.load()) hook(mem_dir);
                                        })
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
