// Locks that only this user can take: private lock files in a folder of their own beside the files
// they guard, taken in turn by the threads of this process and waited for within the limit of the
// thread's request, and the words for a wait that ran out.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "common/files.hpp"
#include "common/files_detail.hpp"

namespace talvoreen::files {

// ---- The wait ---------------------------------------------------------------------------------

namespace {

thread_local const LockWaitBound* t_bound = nullptr;
thread_local int t_no_wait_for_others = 0;

// What the last wait on this thread that ran out of time met.
struct LastWait {
  std::string path;
  double held_for = 0.0;          // seconds the holder is known to have held it
  bool at_least = false;          // held_for is a lower bound (another process's hold)
  std::optional<int64_t> holder;  // the process, where the system tells
  bool ours = false;              // another thread of this process holds it
  bool stopped = false;
  bool earlier = false;           // the lock file or file an earlier version of this daemon locks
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

NoWaitForOthers::NoWaitForOthers() { ++t_no_wait_for_others; }
NoWaitForOthers::~NoWaitForOthers() { --t_no_wait_for_others; }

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

// A wait for a lock file (dev, ino) held by another process, which this process has known to
// hold it for `held_for` seconds at least.
LastWait other_process(const std::string& path, dev_t dev, ino_t ino, double held_for, bool earlier) {
  LastWait w{path, held_for, true, flock_holder(dev, ino), false, false, earlier};
  if (w.holder && *w.holder == ::getpid()) {
    // The system names this process: a descriptor of ours that no thread waits behind.
    w.holder.reset();
  }
  if (w.holder) w.stopped = is_stopped(*w.holder);
  return w;
}

void note_other_process(const std::string& path, dev_t dev, ino_t ino, double held_for, bool earlier) {
  t_last_wait = other_process(path, dev, ino, held_for, earlier);
}

// The user a process runs as, as /proc tells; none when it cannot be told.
std::optional<uid_t> user_of(int64_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

}  // namespace

namespace {

// A wait for a lock in words for a user: who held it, how long, and what to do.
std::string wait_text(const LastWait& w) {
  if (w.path.empty()) return "";
  const std::string seconds = std::to_string(std::lround(w.held_for)) + " s";
  if (w.ours) {
    return "another write of this daemon has held " + w.path + " for " + seconds +
           ": try again once it is done";
  }
  const std::string what = w.earlier ? w.path + ", which an earlier version of this daemon locks," : w.path;
  const std::string held = " has held " + what + " for " + (w.at_least ? "at least " : "") + seconds;
  if (!w.holder) return "another process" + held + ": wait for it to finish or end it, then try again";
  const std::string pid = std::to_string(*w.holder);
  if (w.stopped) {
    return "process " + pid + held + " and is stopped: continue it (kill -CONT " + pid +
           ") or end it, then try again";
  }
  return "process " + pid + held + ": wait for it to finish or end it, then try again";
}

}  // namespace

std::string lock_wait_text() { return wait_text(t_last_wait); }

// ---- Turns within this process ------------------------------------------------------------------

// One lock file's turns among the threads of this process: a thread takes the gate before it
// opens and locks the file, and gives it back after its lock is released, so that the threads
// waiting here are served in the order they came, each waiting on a condition rather than on the
// file, and only the one whose turn it is waits for another process.
struct PrivateLock::Gate {
  // A thread waiting its turn: woken alone when the turn is its own.
  struct Waiter {
    std::condition_variable turn;
  };

  std::mutex mu;
  // Guarded by mu:
  bool held = false;
  std::deque<Waiter*> queue;   // the waiting threads, first come first
  double held_since = 0.0;     // wait_clock() when the holder took the gate
  double other_since = 0.0;    // when the holder began to wait for another process; 0: not
  bool file_known = false;     // the holder has a lock file open: its identity below
  dev_t dev = 0;
  ino_t ino = 0;
  std::string file_path;       // that file, for messages
  bool file_earlier = false;   // it is a lock of an earlier version's
  // The lock file a holder last waited for another process on, and since when: kept after that
  // holder gives up, so a waiter whose time ends in the same instant still learns who held it.
  bool other_known = false;
  dev_t other_dev = 0;
  ino_t other_ino = 0;
  std::string other_path;
  bool other_earlier = false;
  double other_first = 0.0;

  // Takes the gate within the thread's wait; false when the time ran out first. `on_queue` is
  // called, without the gate's mutex, when the thread has to wait behind another. Without
  // `patient` it gives up at once when the holder waits for another process.
  bool take_within(const OnQueue& on_queue, double started, bool patient) {
    std::unique_lock lock(mu);
    if (!held && queue.empty()) return enter();
    Waiter me;
    queue.push_back(&me);
    if (on_queue) {
      lock.unlock();
      on_queue();
      lock.lock();
    }
    while (held || queue.front() != &me) {
      const double left = lock_wait_left(started);
      if (!(left > 0.0) || (!patient && held && other_since > 0.0)) {
        queue.erase(std::find(queue.begin(), queue.end(), &me));
        wake_next();  // the turn may have been this thread's
        return false;
      }
      // Asleep until the turn is this thread's (or, for one that waits for no other process, the
      // holder begins to), looking at the clock at least once a second: the thread's limit may be
      // on a clock of its caller's.
      me.turn.wait_for(lock, std::chrono::duration<double>(std::min(left, 1.0)));
    }
    queue.pop_front();
    return enter();
  }

  // With mu held: wakes the first waiter when the gate is free.
  void wake_next() {
    if (!held && !queue.empty()) queue.front()->turn.notify_one();
  }

  // Takes the gate only when it is free and nobody waits for it.
  bool try_take() {
    const std::lock_guard lock(mu);
    return !held && queue.empty() && enter();
  }

  bool enter() {
    held = true;
    held_since = wait_clock();
    other_since = 0.0;
    file_known = false;
    return true;
  }

  void opened(const struct stat& st, const std::string& path, bool earlier) {
    const std::lock_guard lock(mu);
    file_known = true;
    dev = st.st_dev;
    ino = st.st_ino;
    file_path = path;
    file_earlier = earlier;
  }

  void waits_for_another() {
    const std::lock_guard lock(mu);
    if (other_since == 0.0) {
      other_since = wait_clock();
      // Those that wait for no other process give up now rather than at their next look.
      for (Waiter* w : queue) w->turn.notify_one();
    }
    if (file_known && !(other_known && other_dev == dev && other_ino == ino)) {
      other_known = true;
      other_dev = dev;
      other_ino = ino;
      other_path = file_path;
      other_earlier = file_earlier;
      other_first = other_since;
    }
  }

  // The holder has the file locked: no other process holds it now, and the holder waits for none.
  void file_taken() {
    const std::lock_guard lock(mu);
    other_known = false;
    other_since = 0.0;
  }

  void give_back() {
    const std::lock_guard lock(mu);
    held = false;
    file_known = false;
    wake_next();
  }

  // Notes, for a thread whose wait behind the holder ran out, who keeps it waiting: another
  // process the holder waits for, else the holder itself.
  void note_timeout(const std::string& path) { t_last_wait = who_holds(path); }

  // Who holds the lock now: another process the holder waits for, else the holder itself; none
  // (an empty path) when nobody does.
  LastWait who_holds(const std::string& path) {
    std::unique_lock lock(mu);
    const double now = wait_clock();
    const bool waiting_now = held && other_since > 0.0 && file_known;
    if (waiting_now || other_known) {
      // The process the holder waits for; or, between two holders (the one before gave up on
      // it), the process the last of them waited for, if it still holds the file.
      const dev_t d = waiting_now ? dev : other_dev;
      const ino_t i = waiting_now ? ino : other_ino;
      const double since = waiting_now ? other_since : other_first;
      const std::string file = waiting_now ? file_path : other_path;
      const bool earlier = waiting_now ? file_earlier : other_earlier;
      lock.unlock();
      LastWait other = other_process(file.empty() ? path : file, d, i, now - since, earlier);
      if (other.holder) return other;
      lock.lock();
    }
    if (!held) return {};
    return LastWait{path, now - held_since, false, std::nullopt, true, false, false};
  }
};

// ---- Private lock files ----------------------------------------------------------------------

std::string lock_file_name(std::string_view name) { return std::string(name) + ".lock"; }

bool is_lock_folder(std::string_view name) { return name == kLockFolder; }

namespace {

// The gate of each lock file ever taken, by its path; few, kept for the life of the process. A
// child forked from this process starts with none: the threads that held or waited for them are
// not in it.
// The lock files this thread holds: a second take of one would wait for itself.
thread_local std::set<std::string> t_held;

std::mutex g_registry_mu;
std::map<std::string, std::shared_ptr<PrivateLock::Gate>>* g_registry = nullptr;

void registry_before_fork() { g_registry_mu.lock(); }
void registry_after_fork_parent() { g_registry_mu.unlock(); }
void registry_after_fork_child() {
  // The old map is left as it is: its gates may be held by threads that do not exist here.
  g_registry = new std::map<std::string, std::shared_ptr<PrivateLock::Gate>>();
  g_registry_mu.unlock();
  t_held.clear();  // a lock of the parent's is the parent's
}

std::shared_ptr<PrivateLock::Gate> gate_of(const std::string& key) {
  static std::once_flag once;
  std::call_once(once, [] {
    g_registry = new std::map<std::string, std::shared_ptr<PrivateLock::Gate>>();
    ::pthread_atfork(registry_before_fork, registry_after_fork_parent, registry_after_fork_child);
  });
  const std::lock_guard lock(g_registry_mu);
  auto& gate = (*g_registry)[key];
  if (!gate) gate = std::make_shared<PrivateLock::Gate>();
  return gate;
}


// Whether others than this user may reach the file or folder.
bool open_to_others(const struct stat& st) { return (st.st_mode & 077) != 0; }

// Takes away what others may do with a lock file or its folder, in place: never by replacing a
// file that someone may hold. A file system that keeps no modes (a Windows drive under WSL, a
// CIFS share) refuses or ignores the change, and the file is used as it is: there every file of
// the folder is as open as this one.
void mend_mode(int fd, const struct stat& st, mode_t mode) {
  if (open_to_others(st)) (void)::fchmod(fd, mode);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

constexpr const char* kKeepOut = "# lock files of this machine's processes; never part of a commit\n*\n";

// Puts the ".gitignore" that keeps the lock folder out of commits in it when it is missing (it was
// never made, or was removed by hand or by a git clean). Something else of that name is left be.
void keep_out_of_commits(int locks) {
  struct stat st {};
  if (::fstatat(locks, ".gitignore", &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return;
  const int keep_out = ::openat(locks, ".gitignore", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (keep_out < 0) return;
  (void)detail::write_all(keep_out, kKeepOut);
  ::close(keep_out);
}

// Opens the folder of lock files in `dirfd`, making it (0700) when it is missing, with the
// .gitignore that keeps it out of commits; -1, errno kept and the failure noted in words, when it
// cannot be had or is refused.
int open_lock_folder(int dirfd, const std::string& dir, struct stat& st) {
  const std::string name(kLockFolder);
  const std::string path = join(dir, kLockFolder);
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(dirfd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      detail::note_lock_failure(errno, "cannot make " + path + ", the folder of its lock files: " +
                                           write_error_text(errno));
      return -1;
    }
    fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    const int err = errno;
    struct stat there {};
    if (err == ENOTDIR && ::fstatat(dirfd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISLNK(there.st_mode)) {
      detail::note_lock_failure(err, path + ", where the lock files of " + dir +
                                         " are kept, is not a folder: move it away, and it is made again");
      errno = err;
      return -1;
    }
    // A link where the folder belongs is refused as every link in a memory folder is.
    if (err == ELOOP || err == ENOTDIR) {
      detail::explain_open_failure(dirfd, name, path, err);
    } else {
      detail::note_lock_failure(err, "cannot open " + path + ", the folder of its lock files: " + write_error_text(err));
      errno = err;
    }
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !detail::is_own_folder(fd, path)) {
    close_keeping_errno(fd);
    return -1;
  }
  mend_mode(fd, st, 0700);
  keep_out_of_commits(fd);
  return fd;
}

// ---- Waiting for another process, asleep -----------------------------------------------------

// The signal that ends a slice of a thread's wait for a flock another process holds: a timer of
// the thread's sends it, and its handler does nothing, so the blocked flock returns (EINTR).
int slice_signal() {
  static const int sig = [] {
    const int s = SIGRTMIN + 6;
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait is interrupted, not resumed
    ::sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

// A timer that interrupts this thread's blocked call once a slice is over.
class SliceTimer {
 public:
  SliceTimer() {
    struct sigevent ev {};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = slice_signal();
    ev._sigev_un._tid = static_cast<pid_t>(::gettid());
    ok_ = ::timer_create(CLOCK_MONOTONIC, &ev, &timer_) == 0;
    if (!ok_) return;
    // The signal reaches the thread while it waits, whatever the thread's mask was.
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, ev.sigev_signo);
    restore_mask_ = ::pthread_sigmask(SIG_UNBLOCK, &one, &old_mask_) == 0;
  }
  ~SliceTimer() {
    if (!ok_) return;
    ::timer_delete(timer_);
    // A signal still pending was taken on the way back from timer_delete, while unblocked.
    if (restore_mask_) ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  SliceTimer(const SliceTimer&) = delete;
  SliceTimer& operator=(const SliceTimer&) = delete;
  bool ok() const { return ok_; }
  // Interrupts the thread after `seconds`, then every 20 ms until disarmed: a signal that came
  // just before the call it was to interrupt began is followed by another.
  void arm(double seconds) { set(std::max(seconds, 1e-6), 0.02); }
  void disarm() { set(0.0, 0.0); }

 private:
  void set(double first, double every) {
    const auto spec = [](double s) {
      struct timespec t {};
      t.tv_sec = static_cast<time_t>(s);
      t.tv_nsec = static_cast<long>((s - static_cast<double>(t.tv_sec)) * 1e9);
      return t;
    };
    struct itimerspec its {};
    its.it_value = spec(first);
    its.it_interval = spec(every);
    ::timer_settime(timer_, 0, &its, nullptr);
  }
  timer_t timer_{};
  bool ok_ = false;
  bool restore_mask_ = false;
  sigset_t old_mask_{};
};

// Waits for the flock on `fd` that another process holds, asleep in the kernel until it is free
// or the thread's time is over (false, ETIMEDOUT); false with errno on any other failure. The
// thread looks at its time at least once a second (its limit may be on a clock of its caller's).
bool sleep_for_flock(int fd, double started) {
  SliceTimer timer;
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    const double left = lock_wait_left(started);
    if (!(left > 0.0)) {
      errno = ETIMEDOUT;
      return false;
    }
    if (!timer.ok()) {
      // No timer to be had (a limit on them): look again and again instead.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
      if (errno != EWOULDBLOCK && errno != EINTR) return false;
      std::this_thread::sleep_for(std::min<std::chrono::duration<double>>(pause, std::chrono::duration<double>(left)));
      pause = std::min(pause * 2, std::chrono::microseconds(2000));
      continue;
    }
    timer.arm(std::min(left, 1.0));
    const int got = ::flock(fd, LOCK_EX);
    const int err = errno;
    timer.disarm();
    if (got == 0) return true;
    if (err != EINTR) {
      errno = err;
      return false;
    }
  }
}

// Takes the flock on `fd`: at once with `wait` false, else asleep until it is had or the thread's
// wait is over (ETIMEDOUT). `gate` learns when the wait is for another process.
bool wait_for_flock(int fd, bool wait, double started, PrivateLock::Gate& gate) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;  // ENOLCK and the like: the lock cannot be taken at all
    if (!wait) return false;
    gate.waits_for_another();
    return sleep_for_flock(fd, started);
  }
}

// Whether `name` in the lock folder of `folder` leads to the open lock file `fd`, and ".locks" in
// `folder` to the open folder `locks`. Open descriptors keep both files, so no other file can
// take their numbers meanwhile: the same numbers are the same files.
bool named_still(int folder, int locks, int fd, const std::string& name) {
  struct stat held {}, named {}, locks_held {}, locks_named {};
  if (folder < 0 || locks < 0 || fd < 0) return false;
  if (::fstat(fd, &held) != 0 || ::fstatat(locks, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  if (::fstat(locks, &locks_held) != 0 ||
      ::fstatat(folder, std::string(kLockFolder).c_str(), &locks_named, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return same_file(held, named) && same_file(locks_held, locks_named);
}

// How often a lock file that was replaced or removed while it was being taken is looked up again
// before the take gives up.
constexpr int kRetakes = 16;

// Whether `name` in the open folder `folder` leads to the open file `fd` ("" for the folder
// itself, which always does).
bool named_to(int folder, const std::string& name, int fd) {
  if (name.empty()) return true;
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(held, named);
}

// ---- Locks of earlier versions ---------------------------------------------------------------

// What became of one lock of an earlier version's.
enum class Earlier { had, passed, failed };

// Errors of an open that leave this process unable to take any lock: the take fails. Any other
// (a link, another user's file, a read-only folder, a full disk) keeps an earlier version's
// daemon from that lock as much as it keeps us: it is passed over.
bool out_of_means(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// Takes the flock on the open `fd` (its status `st`, at `path`) for an earlier version's lock. One
// held by another user's process or by this one is passed over: no other user holds a write off,
// and this process's threads take their turns on its own lock files.
Earlier lock_earlier(int fd, const struct stat& st, const std::string& path, bool wait, double started,
                     PrivateLock::Gate& gate) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Earlier::had;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Earlier::passed;  // no flocks here: nobody holds one
    break;
  }
  const std::optional<int64_t> holder = flock_holder(st.st_dev, st.st_ino);
  if (holder && (*holder == ::getpid() || user_of(*holder).value_or(::geteuid()) != ::geteuid())) {
    return Earlier::passed;
  }
  if (!wait) {
    errno = EWOULDBLOCK;
    return Earlier::failed;
  }
  gate.opened(st, path, true);
  gate.waits_for_another();
  if (sleep_for_flock(fd, started)) return Earlier::had;
  if (errno == ETIMEDOUT) {
    note_other_process(path, st.st_dev, st.st_ino, wait_clock() - started, true);
    errno = ETIMEDOUT;
  }
  return Earlier::failed;
}

// Opens, checks and locks one lock of an earlier version's in the open folder `folder` (at `dir`):
// the lock file or shared file `name`, or the folder itself for "". A lock file that is missing is
// made for the hold (`made`); a shared file that is missing has no lock to take.
Earlier take_one_earlier(int folder, const std::string& dir, const std::string& name, bool lock_file, bool wait,
                         double started, PrivateLock::Gate& gate, std::vector<PrivateLock::Earlier>& held) {
  const std::string path = name.empty() ? dir : join(dir, name);
  for (int attempt = 0; attempt < kRetakes; ++attempt) {
    bool made = false;
    int fd = -1;
    if (name.empty()) {
      fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      const int flags = (lock_file ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
      fd = ::openat(folder, name.c_str(), flags);
      if (fd < 0 && errno == ENOENT && lock_file) {
        fd = ::openat(folder, name.c_str(), flags | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno == EEXIST) continue;  // made meanwhile: take that one
        made = fd >= 0;
      }
    }
    if (fd < 0) {
      if (!out_of_means(errno)) return Earlier::passed;
      detail::note_lock_failure(errno, "cannot open " + path + ": " + write_error_text(errno));
      return Earlier::failed;
    }
    Fd open(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Earlier::failed;
    // What a daemon of ours would refuse (another kind of file, another user's) no daemon takes.
    const bool right_kind = name.empty() ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!right_kind || (st.st_uid != ::geteuid() && st.st_uid != 0)) return Earlier::passed;
    const Earlier got = lock_earlier(fd, st, path, wait, started, gate);
    if (got == Earlier::had && !named_to(folder, name, fd)) continue;  // removed or replaced while we waited
    if (got == Earlier::had) held.push_back(PrivateLock::Earlier{std::move(open), name, made, !lock_file});
    return got;
  }
  errno = ESTALE;
  detail::note_lock_failure(ESTALE, path + " kept being replaced while it was being locked: try again");
  return Earlier::failed;
}

// Takes what `earlier` names in the open folder `folder` (at `dir`), in order. False, errno kept,
// when one of them cannot be had.
bool take_earlier(int folder, const std::string& dir, const EarlierLocks& earlier, bool wait, double started,
                  PrivateLock::Gate& gate, std::vector<PrivateLock::Earlier>& held) {
  const auto take = [&](const std::string& name, bool lock_file) {
    return take_one_earlier(folder, dir, name, lock_file, wait, started, gate, held) != Earlier::failed;
  };
  for (const std::string& name : earlier.lock_files) {
    if (!take(name, true)) return false;
  }
  if (earlier.folder && !take("", false)) return false;
  for (const std::string& name : earlier.shared_files) {
    if (!take(name, false)) return false;
  }
  return true;
}

// Lets go of the locks of earlier versions, the last first: a lock file made for the hold is
// removed while it is still held, so that nobody holds it then.
void release_earlier(int folder, std::vector<PrivateLock::Earlier>& held) {
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->made && folder >= 0 && named_to(folder, it->name, it->fd.get())) {
      ::unlinkat(folder, it->name.c_str(), 0);
    }
    it->fd = Fd(-1);
  }
  held.clear();
}

}  // namespace

EarlierLocks EarlierLocks::of_file(std::string_view name) {
  EarlierLocks out;
  out.lock_files.push_back("." + std::string(name) + ".lock");
  out.shared_files.emplace_back(name);
  return out;
}

std::optional<PrivateLock> PrivateLock::take(int dirfd, const std::string& dir, std::string_view name,
                                             const OnQueue& on_queue, const std::optional<EarlierLocks>& earlier) {
  return take_as(dirfd, dir, name, true, on_queue, earlier);
}

std::optional<PrivateLock> PrivateLock::try_take(int dirfd, const std::string& dir, std::string_view name,
                                                 const std::optional<EarlierLocks>& earlier) {
  return take_as(dirfd, dir, name, false, {}, earlier);
}

namespace {

// What earlier versions took for the lock file `name` of this layout: what they took for the file
// it guards.
EarlierLocks earlier_of(std::string_view name) {
  constexpr std::string_view kSuffix = ".lock";
  if (!name.ends_with(kSuffix)) return {};
  return EarlierLocks::of_file(name.substr(0, name.size() - kSuffix.size()));
}

}  // namespace

std::optional<PrivateLock> PrivateLock::take_as(int dirfd, const std::string& dir, std::string_view name,
                                                bool wait, const OnQueue& on_queue,
                                                const std::optional<EarlierLocks>& earlier) {
  const std::string n(name);
  const std::string path = join(dir, kLockFolder, name);
  t_last_wait = LastWait{};  // what a wait before this one met says nothing of this one
  detail::note_lock_failure(0, {});
  if (t_held.contains(path)) {
    errno = EDEADLK;  // this thread holds it already
    return std::nullopt;
  }
  const double started = wait_clock();
  // A thread that may wait for no other process still waits its turn among this process's
  // threads, unless the thread whose turn it is waits for another process.
  const bool patient = wait && t_no_wait_for_others == 0;
  std::shared_ptr<Gate> gate = gate_of(path);
  if (!(wait ? gate->take_within(on_queue, started, patient) : gate->try_take())) {
    if (wait) gate->note_timeout(path);
    errno = patient ? ETIMEDOUT : EWOULDBLOCK;
    return std::nullopt;
  }
  const auto fail = [&](int fd) {
    if (fd >= 0) close_keeping_errno(fd);
    const KeepErrno keep;
    gate->give_back();
    return std::nullopt;
  };
  const Fd folder(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (folder.get() < 0) return fail(-1);
  for (int attempt = 0; attempt < kRetakes; ++attempt) {
    struct stat folder_st {};
    const int locks = open_lock_folder(folder.get(), dir, folder_st);
    if (locks < 0) return fail(-1);
    Fd locks_fd(locks);
    const int fd = ::openat(locks, n.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
      const int err = errno;
      detail::explain_open_failure(locks, n, path, err);
      if (!refused(errno)) {
        detail::note_lock_failure(errno, "cannot make or open the lock file " + path + ": " + write_error_text(errno));
      }
      return fail(-1);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !detail::acceptable_file(st, path)) return fail(fd);
    mend_mode(fd, st, 0600);
    gate->opened(st, path, false);
    if (!wait_for_flock(fd, patient, started, *gate)) {
      if (errno == ETIMEDOUT) {
        note_other_process(path, st.st_dev, st.st_ino, wait_clock() - started, false);
        errno = ETIMEDOUT;
      }
      return fail(fd);
    }
    gate->file_taken();
    // Removed or replaced (by hand, say) while we waited: the file we hold guards nothing.
    if (!named_still(folder.get(), locks, fd, n)) {
      ::close(fd);
      continue;
    }
    std::vector<Earlier> earlier_held;
    if (!take_earlier(folder.get(), dir, earlier.value_or(earlier_of(n)), patient, started, *gate, earlier_held)) {
      const KeepErrno keep;
      release_earlier(folder.get(), earlier_held);
      return fail(fd);
    }
    gate->file_taken();
    t_held.insert(path);
    return PrivateLock(gate, path, n, Fd(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0)), std::move(locks_fd), Fd(fd),
                       std::move(earlier_held));
  }
  errno = ESTALE;
  detail::note_lock_failure(ESTALE, "the lock file " + path + " kept being removed or replaced while it was taken: try again");
  return fail(-1);
}

PrivateLock::PrivateLock(std::shared_ptr<Gate> gate, std::string path, std::string name, Fd folder, Fd locks, Fd fd,
                         std::vector<Earlier> earlier)
    : gate_(std::move(gate)),
      path_(std::move(path)),
      name_(std::move(name)),
      folder_(std::move(folder)),
      locks_(std::move(locks)),
      fd_(std::move(fd)),
      earlier_(std::move(earlier)) {}

PrivateLock::PrivateLock(PrivateLock&& other) noexcept
    : gate_(std::move(other.gate_)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      folder_(std::move(other.folder_)),
      locks_(std::move(other.locks_)),
      fd_(std::move(other.fd_)),
      earlier_(std::move(other.earlier_)) {
  other.earlier_.clear();
}

PrivateLock::~PrivateLock() {
  if (!gate_) return;
  const KeepErrno keep;  // a failure the holder reports is not hidden by letting go
  // The other processes' turn first, then this process's.
  release_earlier(folder_.get(), earlier_);
  fd_ = Fd(-1);
  t_held.erase(path_);
  gate_->give_back();
}

std::string PrivateLock::holder_text(const std::string& dir, std::string_view name) {
  const std::string path = join(dir, kLockFolder, name);
  return wait_text(gate_of(path)->who_holds(path));
}

bool PrivateLock::holds() const {
  return fd_.get() >= 0 && named_still(folder_.get(), locks_.get(), fd_.get(), name_);
}

bool PrivateLock::holds_earlier_file(std::string_view name) const {
  return std::any_of(earlier_.begin(), earlier_.end(), [&](const Earlier& e) { return e.shared && e.name == name; });
}

void PrivateLock::earlier_file_replaced(std::string_view name, Fd fd) const {
  for (Earlier& e : earlier_) {
    if (e.shared && e.name == name) {
      e.fd = std::move(fd);
      return;
    }
  }
}

// ---- Failures in words ------------------------------------------------------------------------

namespace {
thread_local int t_failure_err = 0;
thread_local std::string t_failure_text;
}  // namespace

void detail::note_lock_failure(int err, std::string text) {
  t_failure_err = err;
  t_failure_text = std::move(text);
}

std::string detail::lock_failure_text(int err) { return err != 0 && err == t_failure_err ? t_failure_text : ""; }

void note_failure(int err, std::string text) { detail::note_lock_failure(err, std::move(text)); }

}  // namespace talvoreen::files
