// Locks that only this user can take: private lock files beside the files they guard, waited for
// within the limit of the thread's request, and the words for a wait that ran out.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "common/files.hpp"
#include "common/files_detail.hpp"

namespace talvoreen::files {

// ---- The wait ---------------------------------------------------------------------------------

namespace {

thread_local const LockWaitBound* t_bound = nullptr;

// What the last wait on this thread that ran out of time met.
struct LastWait {
  std::string path;
  double waited = 0.0;
  std::optional<int64_t> holder;
  bool stopped = false;
};
thread_local LastWait t_last_wait;

}  // namespace

double wait_clock() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

LockWaitBound::LockWaitBound(WaitLeft left) : left_(std::move(left)), outer_(t_bound) { t_bound = this; }

LockWaitBound::~LockWaitBound() { t_bound = outer_; }

double LockWaitBound::left() const {
  const double mine = left_ ? left_() : INFINITY;
  // A left that is no number leaves no time.
  const double own = std::isnan(mine) ? -1.0 : mine;
  return outer_ ? std::min(own, outer_->left()) : own;
}

double lock_wait_left(double started) {
  if (t_bound) return t_bound->left();
  return kLockWaitSeconds - (wait_clock() - started);
}

// ---- Who holds a lock -------------------------------------------------------------------------

namespace {

// The process that holds a flock on the file (dev, ino), as /proc/locks lists it; none where the
// system does not say.
std::optional<int64_t> flock_holder(dev_t dev, ino_t ino) {
  std::ifstream in("/proc/locks");
  if (!in) return std::nullopt;
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%llu", major(dev), minor(dev),
                static_cast<unsigned long long>(ino));
  std::string line;
  while (std::getline(in, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a waiter's line has "->" after the number.
    std::istringstream words(line);
    std::string number, kind, advisory, mode, pid, file;
    if (!(words >> number >> kind) || kind != "FLOCK") continue;
    if (!(words >> advisory >> mode >> pid >> file) || file != want) continue;
    try {
      return std::stoll(pid);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Whether the process is stopped (by a signal, or a debugger), as /proc tells.
bool is_stopped(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return false;
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'T' || state == 't';
}

void note_wait(int fd, const std::string& path, double waited) {
  t_last_wait = LastWait{path, waited, std::nullopt, false};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  t_last_wait.holder = flock_holder(st.st_dev, st.st_ino);
  if (t_last_wait.holder) t_last_wait.stopped = is_stopped(*t_last_wait.holder);
}

}  // namespace

std::string lock_wait_text() {
  const LastWait& w = t_last_wait;
  if (w.path.empty()) return "";
  const std::string held = " has held " + w.path + " for " + std::to_string(std::lround(w.waited)) + " s";
  if (!w.holder) return "another process" + held + ": wait for it to finish or end it, then try again";
  const std::string pid = std::to_string(*w.holder);
  if (w.stopped) {
    return "process " + pid + held + " and is stopped: continue it (kill -CONT " + pid +
           ") or end it, then try again";
  }
  return "process " + pid + held + ": wait for it to finish or end it, then try again";
}

// ---- Private lock files ----------------------------------------------------------------------

std::string lock_file_name(std::string_view name) { return "." + std::string(name) + ".lock"; }

bool is_lock_file_name(std::string_view name) {
  return name.size() > 6 && name.starts_with('.') && name.ends_with(".lock");
}

namespace {

std::atomic<uint64_t> g_fresh_counter{0};

// Whether the open file may be opened by other users (a group or other permission bit).
bool open_to_others(const struct stat& st) { return (st.st_mode & 077) != 0; }

// Puts a new empty lock file, 0600, in place of `name`: made under a name of its own and renamed
// over, so that a taker never finds no file there.
bool make_anew(int dirfd, const std::string& name) {
  const std::string tmp = name + "." + std::to_string(::getpid()) + "." +
                          std::to_string(g_fresh_counter.fetch_add(1)) + ".tmp";
  const int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The umask may take bits away, never add them; fchmod makes sure of 0600 all the same.
  if (::fchmod(fd, 0600) != 0 || !close_ok(fd) || ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    const KeepErrno keep;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return false;
  }
  return true;
}

// Takes the flock on `fd`, trying again until it is had or the thread's wait is over.
bool wait_for_flock(int fd, const std::string& path) {
  const double started = wait_clock();
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;  // ENOLCK and the like: the lock cannot be taken at all
    const double left = lock_wait_left(started);
    if (!(left > 0.0)) {
      note_wait(fd, path, wait_clock() - started);
      errno = ETIMEDOUT;
      return false;
    }
    std::this_thread::sleep_for(std::min<std::chrono::duration<double>>(pause, std::chrono::duration<double>(left)));
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

}  // namespace

std::optional<PrivateLock> PrivateLock::take(int dirfd, const std::string& dir, std::string_view name) {
  const std::string n(name);
  const std::string path = join(dir, name);
  t_last_wait = LastWait{};  // what a wait before this one met says nothing of this one
  for (;;) {
    const int fd = ::openat(dirfd, n.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
      detail::explain_open_failure(dirfd, n, path, errno);
      return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !detail::acceptable_file(st, path)) {
      close_keeping_errno(fd);
      return std::nullopt;
    }
    if (open_to_others(st)) {
      ::close(fd);
      if (!make_anew(dirfd, n)) return std::nullopt;
      continue;
    }
    if (!wait_for_flock(fd, path)) {
      close_keeping_errno(fd);
      return std::nullopt;
    }
    // Made anew by another taker while we waited: the lock we hold guards nothing.
    struct stat named {};
    if (::fstatat(dirfd, n.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_ino == st.st_ino &&
        named.st_dev == st.st_dev) {
      return PrivateLock(fd);
    }
    ::close(fd);
  }
}

}  // namespace talvoreen::files
