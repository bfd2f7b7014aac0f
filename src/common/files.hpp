#pragma once
// Files: identities, whole and partial reads, appends of whole lines, atomic replacement,
// advisory locks, and the path joining rules the stores are specified with.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvoreen::files {

// A descriptor of our own, closed on scope exit (a moved-from one holds none).
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// What the OS reports for a path (symbolic links followed).
// A file's number can go to another file once it is gone: two identities of one path taken at
// different times name the same file only while one of them is held open (PinnedFile).
struct FileIdent {
  int64_t mtime_ns = 0;
  int64_t size = 0;
  uint64_t inode = 0;
  uint64_t dev = 0;
  bool operator==(const FileIdent&) const = default;
};
std::optional<FileIdent> ident(const std::string& path);
// The same for an open file (nullopt on an fstat error).
std::optional<FileIdent> fd_ident(int fd);

bool exists(const std::string& path);
bool is_dir(const std::string& path);   // follows symbolic links; an error counts as false
bool is_file(const std::string& path);  // regular file, following symbolic links

// A read either succeeds with the bytes or fails with an errno; missing() tells ENOENT/ENOTDIR
// apart from every other failure (no permission, a directory, an I/O error).
// A file that a memory folder refuses for where it leads (a link, a folder of another user; see
// Folder) also reads as missing: its readers see it as absent, and the refusal itself is logged.
// A file there of another kind (a folder, a FIFO) is an error, as reading it always was.
struct ReadResult {
  bool ok = false;
  int err = 0;
  bool refused = false;
  std::string data;
  bool missing() const;
};
ReadResult read_all(const std::string& path);
// Bytes from `offset` to the end (or at most `max_bytes` of them).
ReadResult read_from(const std::string& path, uint64_t offset,
                     std::optional<uint64_t> max_bytes = std::nullopt);
// The bytes of an open file from `offset` to its end as fstat sees it now (fewer when it was cut
// meanwhile), read with pread, so the descriptor's position is not used; the descriptor stays
// open. False (errno kept) on an error.
bool read_open(int fd, uint64_t offset, std::string& out);
// The first `max_bytes` bytes of a regular file (symbolic links followed). For paths that come
// from outside input: the file is opened non-blocking and checked with fstat before any read, so
// a FIFO, device or socket never blocks the caller nor is read (err EINVAL; EISDIR for a folder).
ReadResult read_regular(const std::string& path, uint64_t max_bytes);
// What readers of the small files of settings and state take of one (a flag word, a cursor map,
// the namespace index): far beyond what any of them holds, and no more of a file grown wild.
inline constexpr uint64_t kSmallFileMax = 1 << 20;

// A regular file of outside input (a transcript, say) opened for bounded reads: opened
// non-blocking and checked with fstat before any read, so a FIFO, device or socket never blocks
// the caller nor is read (EINVAL; EISDIR for a folder). Each read is bounded by the bytes asked
// for, however much the file grows meanwhile.
class RegularFile {
 public:
  // nullopt (errno kept) when the path cannot be opened or names no regular file.
  static std::optional<RegularFile> open(const std::string& path);
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  // The file's length now, by seeking to its end; nullopt (errno kept) on an error.
  std::optional<uint64_t> size() const;
  // Up to `count` bytes from `offset` (fewer at the end of the file).
  ReadResult read(uint64_t offset, uint64_t count) const;

 private:
  explicit RegularFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The writers below (appends, whole writes, truncation, LockedFile and FileLock) never write
// through a symbolic link at the file itself: a link there, dangling or not, fails with ELOOP and
// nothing is made at its target. Nor do they block or write into anything but a regular file: a
// FIFO, a device or a socket fails with EINVAL, a folder with EISDIR. The folders above the file
// are taken as given. (replace_atomically renames over the path, so it replaces a link there
// rather than writing through it.)

// A writer's failure in words for a user: the refusals above said plainly, else strerror's text.
std::string write_error_text(int err);

// Appends `bytes` at the end of the file with one write, creating the file with `mode` less the
// process umask. A short write is continued; when the rest cannot be written the file is cut back
// to its length before the append, so no torn line is left for the next append to continue (the
// cut is skipped when another process has appended behind the partial line meanwhile).
// Returns false (errno kept) when any step fails. Creates missing parent folders when asked.
// Callers hold their store's lock around it; this function takes none.
bool append_whole(const std::string& path, std::string_view bytes, mode_t mode = 0644,
                  bool make_parents = true);

// Creates or truncates `path` and writes all of `bytes` (mode 0666 less umask for new files). It is
// truncated only once it is known to be a regular file.
bool write_whole(const std::string& path, std::string_view bytes, mode_t mode = 0666);

// Writes `bytes` to a temporary file beside `path` (the given name, or a unique one), then
// renames it over `path`. On failure the temporary file is removed and `path` is untouched.
// Temporary files of `path` that killed processes left are removed first (remove_stale_tmps).
bool replace_atomically(const std::string& path, std::string_view bytes,
                        const std::string& tmp_path = {}, mode_t mode = 0666);

// A unique temporary name beside `path`: path + "." + tag + "." + pid + "." + counter + ".tmp".
std::string unique_tmp_path(const std::string& path, std::string_view tag = "tmp");
// Removes the temporary files that unique_tmp_path named for `path` and whose process is gone:
// what a process killed between writing one and its rename left. Those of live processes, this
// one's included, stay.
void remove_stale_tmps(const std::string& path);

// Whether the process `pid` that named a temporary file, which last changed at `mtime_ns`
// (nanoseconds since the epoch), is gone: no process has that id now, or the one that has it
// started after the file last changed (the system gave the id to another program since).
bool writer_gone(int64_t pid, int64_t mtime_ns);

// The same for every file of the memory folder `dir` named in `bases`: what killed processes left
// of their rewrites, at a start. Returns how many were removed.
size_t remove_stale_tmps_in(const std::string& dir, const std::vector<std::string>& bases);

// Creates a folder and its missing parents; true when it exists afterwards.
bool make_dirs(const std::string& dir, mode_t mode = 0777);
bool remove_file(const std::string& path);  // true when removed or already missing
bool truncate_to(const std::string& path, uint64_t size);

// Path joining: a separator goes between two parts unless the left one is empty or already ends
// with "/"; an absolute part discards everything before it; an empty part adds nothing (except a
// trailing separator when it comes last after a non-empty part).
std::string join(std::string_view a, std::string_view b);
template <typename... Rest>
std::string join(std::string_view a, std::string_view b, Rest&&... rest) {
  return join(join(a, b), std::forward<Rest>(rest)...);
}
// Text before the last "/", trailing separators removed unless only separators remain; "" when
// there is no separator.
std::string dirname(std::string_view path);
std::string basename(std::string_view path);
std::string home_dir();  // $HOME, else the password database, else "~"

// Lines split at "\n" only, a trailing "\r" removed from each; a final line without "\n" is
// returned too. The views point into `s`.
std::vector<std::string_view> split_lines_lf(std::string_view s);
// Lines as text-mode reading sees them: split at LF, CR LF or a lone CR, ends removed.
std::vector<std::string_view> split_lines_universal(std::string_view s);

// Lines of a file read front to back in chunks and split at "\n" only, so a walk over a file of
// any size holds at most its longest line and one chunk.
class LineStream {
 public:
  struct Line {
    std::string_view bytes;  // without its "\n"; valid until the next call
    bool ended = false;      // a "\n" closed it (false only for a last line)
  };

  // Opens `path` for reading from byte `offset` (an offset past the end gives no line). nullopt
  // (errno kept) when the file cannot be opened or positioned, or is no regular file (EINVAL;
  // EISDIR for a folder): a FIFO is never waited on.
  static std::optional<LineStream> open(const std::string& path, uint64_t offset = 0);
  // Takes over an open descriptor, positioned where the first line starts.
  static LineStream adopt(int fd) { return LineStream(fd); }
  LineStream(LineStream&& other) noexcept;
  LineStream& operator=(LineStream&& other) noexcept;
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;
  ~LineStream();

  // The next line, or nullopt at the end of the file or after a read error; error() is 0 at the
  // end and the errno of the failed read otherwise.
  std::optional<Line> next();
  int error() const { return err_; }

 private:
  explicit LineStream(int fd) : fd_(fd) {}
  bool fill();

  int fd_ = -1;
  int err_ = 0;
  bool eof_ = false;
  std::string buf_;  // bytes read and not yet handed out, from pos_ on
  size_t pos_ = 0;
};

// ---- Memory folders -------------------------------------------------------------------------

// The folder a project keeps its memory in; it lies inside the project, so it may have come
// with anyone's repository.
inline constexpr std::string_view kProjectFolder = ".talvoreen";

// A folder of the daemon's own files (a memory folder, which also holds the journal). Its path
// is reached as given down to the first ".talvoreen" component (the project's own folder), or
// down to its parent when it has none; from there on no component may be a symbolic link, and
// the folder itself must be a folder owned by this user (or by root). Files in it are reached only from the
// folder's descriptor, never through a symbolic link, and must be regular files. A refusal fails
// with ELOOP (a link), EPERM (another owner), EISDIR or EINVAL (not a regular file; `refused()`
// tells these apart) and is logged once per path and kind; a file or folder that does not exist
// fails with ENOENT as usual.
class Folder {
 public:
  // Opens the folder `dir`; with `create` its missing components are made (mode 0777 less the
  // umask). nullopt, errno kept, when it cannot be opened or is refused.
  static std::optional<Folder> open(const std::string& dir, bool create = false);
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::string path_of(std::string_view name) const { return join(path_, name); }

  // Opens the file `name` (one component) with `flags`, adding O_NOFOLLOW, O_CLOEXEC and
  // O_NONBLOCK (so that a FIFO never blocks); -1, errno kept, on a failure or a refusal.
  int open_file(std::string_view name, int flags, mode_t mode = 0) const;
  // What the file `name` is, without following a link: nullopt with ENOENT when it is missing,
  // or refused as above.
  std::optional<FileIdent> ident(std::string_view name) const;
  // Creates `name` afresh (a leftover of that name is removed first, so the new file is ours
  // and never a planted link) and writes `bytes`; with `sync` flushed to stable storage.
  bool write_new(std::string_view name, std::string_view bytes, mode_t mode, bool sync) const;
  bool rename(std::string_view from, std::string_view to) const;
  bool remove(std::string_view name) const;  // true when removed or already missing
  // The names in the folder ("." and ".." left out); nullopt on a read error.
  std::optional<std::vector<std::string>> names() const;

 private:
  Folder(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// A file of a memory folder held open by a cache of what it read from it, so that its number can
// go to no other file while the cache keeps it: a file met at the path later with the same
// device and number is this very file, grown or not, never one renamed over it.
class PinnedFile {
 public:
  // Opens the file read-only as confined::open_read does; nullopt, errno kept, on a failure.
  static std::optional<PinnedFile> open_confined(const std::string& path);
  int fd() const { return fd_.get(); }
  // The file as fstat saw it when it was opened.
  const FileIdent& ident() const { return ident_; }
  // Whether `now` (a status of the file at the path, taken later) is of this very file.
  bool same_file(const FileIdent& now) const { return now.dev == ident_.dev && now.inode == ident_.inode; }

 private:
  PinnedFile(Fd fd, FileIdent ident) : fd_(std::move(fd)), ident_(ident) {}
  Fd fd_;
  FileIdent ident_;
};

// True for the errors a memory folder refuses a file or itself with (see Folder).
bool refused(int err);
// A failure with `err` in words for a user: when it is the refusal this thread met last, which
// file or folder was refused, why, and what to do; for a wait for a lock that ran out of time
// (ETIMEDOUT), lock_wait_text; else write_error_text's.
std::string failure_text(int err);
// True for the refusals of where a file leads (a link, a folder of another user), which readers
// take as a missing file; not for a file of another kind.
bool refused_place(int err);
// Notes, for failure_text, why this thread's last write failed with `err`, in words for a user (a
// rewrite refused because its file changed meanwhile, say); the next lock taken forgets it.
void note_failure(int err, std::string text);

// The owner memory folders must have; none: this process's effective user. For tests, which
// cannot make a folder of another user's.
void _set_folder_owner(std::optional<uid_t> uid);

// ---- Locks that only this user can take ----------------------------------------------------

// How long a lock is waited for: the seconds left, asked again while waiting (a limit on the
// caller's own clock). Below zero: no time is left.
using WaitLeft = std::function<double()>;

// What every lock taken on this thread waits at most, while the bound lives: a request sets its
// own limit once, so that no lock a write takes keeps it past its time. Bounds nest: the nearer
// limit holds. Without any, a lock is waited for kLockWaitSeconds at most.
inline constexpr double kLockWaitSeconds = 10.0;
class LockWaitBound {
 public:
  explicit LockWaitBound(WaitLeft left);
  ~LockWaitBound();
  LockWaitBound(const LockWaitBound&) = delete;
  LockWaitBound& operator=(const LockWaitBound&) = delete;
  // The seconds left: this bound's, or an outer one's when that ends first.
  double left() const;

 private:
  WaitLeft left_;
  const LockWaitBound* outer_;
};
// While one lives, no lock taken on this thread waits for another process: a lock another
// process holds, or one that the thread whose turn it is in this process waits for another
// process to release, fails at once with EWOULDBLOCK. Turns among this process's threads are
// still waited for, within the thread's bound. For the prompt's path, which never waits for
// another process.
class NoWaitForOthers {
 public:
  NoWaitForOthers();
  ~NoWaitForOthers();
  NoWaitForOthers(const NoWaitForOthers&) = delete;
  NoWaitForOthers& operator=(const NoWaitForOthers&) = delete;
};

// The seconds this thread may still wait for a lock it began waiting for at `started`
// (steady-clock seconds, as wait_clock() reads them).
double lock_wait_left(double started);
double wait_clock();

// Lock files live in a folder of their own inside the folder of the files they guard: ".locks",
// made 0700 for this user with a ".gitignore" of "*" in it, so that neither the folder nor any
// lock file goes into a commit of the folder (a project's .talvoreen, say).
inline constexpr std::string_view kLockFolder = ".locks";

// What daemons of earlier versions locked for the files a lock guards. Those of one layout took
// a lock file "." + <file> + ".lock" beside each shared file (and ".write.lock" for a memory's
// hold); those of the layout before it locked the shared files themselves (and the memory folder
// for its hold). Such a daemon may still run beside this one over the same files (a second data
// root whose install is not upgraded yet), so a lock takes theirs as well (see PrivateLock).
struct EarlierLocks {
  std::vector<std::string> lock_files;    // their lock files in the folder, in their order
  bool folder = false;                    // the folder itself
  std::vector<std::string> shared_files;  // the shared files themselves, in their order
  // What they took for the file `name` of a folder: its lock file and the file itself.
  static EarlierLocks of_file(std::string_view name);
};

// An exclusive advisory lock (flock) on a lock file that no other user can open, so that no other
// user can take it and hold a writer off. The lock file is made 0600 in the lock folder; one that
// is a symbolic link, no regular file or another user's is refused (as Folder refuses a file), as
// is a lock folder that is a link or another user's. Where others may open the folder or a lock
// file (checked out with a repository, say), their mode is mended in place; a file system that
// keeps no modes is taken as it is. A lock file is never replaced nor removed: a taker that finds
// the name leading elsewhere once it holds the file (removed or replaced by hand) takes the file
// the name leads to now, a bounded number of times. A lock folder whose ".gitignore" went missing
// gets it back.
//
// With it, the lock takes what daemons of earlier versions locked for the same files
// (EarlierLocks), in their order, so that the two never write at once: their lock files where they
// are, and where one is missing a file made for the hold and removed before it ends (their takers
// look the name up again once they hold a file, so one that waited on it takes the next); the
// shared files and the folder where they exist. A lock of theirs that another user's process holds,
// or this process, is not waited for: no other user can hold a write off, and this process's
// threads take their turns on its own lock files.
//
// The threads of this process take one lock file in turn, first come first served, each asleep on
// the lock's gate until its turn; only the thread whose turn it is waits for another process,
// asleep in the kernel. Every wait is bounded by the thread's LockWaitBound. Released on
// destruction.
class PrivateLock {
 public:
  using OnQueue = std::function<void()>;
  // Locks the file `name` of the lock folder in the open folder `dirfd` (whose path is `dir`, for
  // messages), with what `earlier` names in that folder (none given: what they took for the file
  // whose lock file `name` is). nullopt, errno kept, when it cannot be had: ETIMEDOUT when another
  // thread or process held it, or an earlier version's lock, for all the time allowed
  // (lock_wait_text then says which and how long), EDEADLK when this thread holds it already,
  // ESTALE when the lock file kept being replaced, ENOLCK, EMFILE or any other error of the open
  // or the lock, or a refusal. `on_queue` is called when the thread has to wait behind another
  // thread of this process.
  static std::optional<PrivateLock> take(int dirfd, const std::string& dir, std::string_view name,
                                         const OnQueue& on_queue = {},
                                         const std::optional<EarlierLocks>& earlier = std::nullopt);
  // The same without any wait: nullopt with EWOULDBLOCK when another thread or process holds it
  // or waits for it.
  static std::optional<PrivateLock> try_take(int dirfd, const std::string& dir, std::string_view name,
                                             const std::optional<EarlierLocks>& earlier = std::nullopt);
  PrivateLock(PrivateLock&& other) noexcept;
  PrivateLock& operator=(PrivateLock&&) = delete;
  PrivateLock(const PrivateLock&) = delete;
  PrivateLock& operator=(const PrivateLock&) = delete;
  ~PrivateLock();

  // Who holds the lock `name` of the folder `dir` now, as a wait for it that ran out would say
  // (lock_wait_text); "" when no thread of this process does.
  static std::string holder_text(const std::string& dir, std::string_view name);
  // Whether the lock file that the lock folder's name leads to is still the one held: false once
  // it (or the lock folder) was removed or replaced, when another taker may hold the file the
  // name now leads to. A rewrite asks just before its rename.
  bool holds() const;
  const std::string& path() const { return path_; }
  // Whether the lock holds the shared file `name` itself for earlier versions (see EarlierLocks).
  bool holds_earlier_file(std::string_view name) const;
  // After a rewrite of that file renamed `fd` over it: the file now named is the one held, through
  // `fd`, whose flock the caller took before the rename (the old file is let go).
  void earlier_file_replaced(std::string_view name, Fd fd) const;

  struct Gate;  // the lock's turns within this process
  // A lock of an earlier version held with this one: its file (or folder, named ""), whether it
  // was made for this hold, to be removed before the hold ends, and whether it is a shared file.
  struct Earlier {
    Fd fd;
    std::string name;
    bool made = false;
    bool shared = false;
  };

 private:
  static std::optional<PrivateLock> take_as(int dirfd, const std::string& dir, std::string_view name,
                                            bool wait, const OnQueue& on_queue,
                                            const std::optional<EarlierLocks>& earlier);
  PrivateLock(std::shared_ptr<Gate> gate, std::string path, std::string name, Fd folder, Fd locks, Fd fd,
              std::vector<Earlier> earlier);
  std::shared_ptr<Gate> gate_;  // null once moved from
  std::string path_;            // of the lock file
  std::string name_;            // of the lock file in the lock folder
  Fd folder_;                   // the folder that holds the lock folder
  Fd locks_;                    // the lock folder
  Fd fd_;                       // closing the only descriptor of the open file releases its flock
  // Held by the holding thread alone; a rewrite swaps a shared file's descriptor.
  mutable std::vector<Earlier> earlier_;
};

// The name of the lock file that guards the file `name` of a folder: name + ".lock", in the
// folder's lock folder; and whether a name in a folder is its lock folder.
std::string lock_file_name(std::string_view name);
bool is_lock_folder(std::string_view name);

// What a wait for a lock that ran out of time on this thread last met, in words for a user: which
// lock file, held by which process (when the system tells), whether that process is stopped, and
// what to do; "" when no wait ran out.
std::string lock_wait_text();

// An exclusive advisory lock for every writer and rewriter of a shared file across processes,
// taken on the file's private lock file beside it (PrivateLock), never on the file itself, which
// other users may open. Callers take their in-process lock first, then this one, and hold both
// until the write or the rename is done; every rewriter renames over the file only while it holds
// it, so the file the path names is the one locked. Readers take no lock: they parse complete
// lines only.
class LockedFile {
 public:
  // Locks the file at `path`. With `create` a missing file (and, with `make_parents`, its
  // folders) is made with `mode` less the umask; without it a missing file fails with ENOENT (and
  // no lock file is made). nullopt (errno kept) when the file cannot be opened or locked within
  // the thread's wait (ETIMEDOUT).
  static std::optional<LockedFile> open(const std::string& path, bool create, mode_t mode = 0644,
                                        bool make_parents = true);
  // The same for a file of a memory folder (see Folder): never through a symbolic link, regular
  // files only.
  static std::optional<LockedFile> open_confined(const std::string& path, bool create,
                                                 mode_t mode = 0644, bool make_parents = true);
  // Locks the file of a memory folder whether it exists or not (its lock file is made either
  // way): a missing file is held by its lock, missing() says so, and create() makes it under it.
  static std::optional<LockedFile> lock_confined(const std::string& path, mode_t mode = 0644);
  // The same without any wait: nullopt with EWOULDBLOCK when another thread or process holds the
  // file's lock or waits for it.
  static std::optional<LockedFile> try_open_confined(const std::string& path, bool create,
                                                     mode_t mode = 0644, bool make_parents = true);
  // A file of a memory folder that a lock the caller holds guards already (the memory's hold,
  // for its log and its view): opened as open_confined opens it, taking no lock of its own.
  // `guard` must outlive the LockedFile.
  static std::optional<LockedFile> open_guarded(const std::string& path, bool create,
                                                const PrivateLock& guard, mode_t mode = 0644);
  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Whether the file locked by lock_confined did not exist (and was not created since).
  bool missing() const { return fd_ < 0; }
  // Makes the missing file under the lock held (with the mode lock_confined was given); false,
  // errno kept, when it cannot be made. Nothing to do when the file is open already.
  bool create();
  // Size and identity of the locked file now (nullopt on an fstat error).
  std::optional<FileIdent> ident() const;
  // Appends `bytes` (whole lines) with one write. When the file does not end in "\n" (a torn
  // line left by a killed writer) a "\n" goes first, so the new line never continues it; the
  // torn line stays behind as one bad line that readers skip. A failed write is cut back to
  // where it began, as append_whole does.
  bool append(std::string_view bytes);
  // Whether the lock is still the one its lock file's name leads to, and the path still names
  // the file opened: what a rewrite makes sure of just before its rename.
  bool still_locked() const;
  // Puts `bytes` in place of the locked file: written in full to a temporary file of its own
  // beside it (tagged `tag`; flushed with `sync`), then renamed over the file only if, just
  // before the rename, the lock still holds (still_locked) and the file is still `expected_size`
  // bytes long, so that nothing appended since it was read is dropped. False, with the file
  // untouched and no temporary file left, when a step fails (errno kept) or a check does
  // (ESTALE). Temporary files of the file that killed processes left are removed first. After
  // it the descriptor is of the replaced file: close it.
  bool replace(std::string_view bytes, uint64_t expected_size, std::string_view tag = "tmp",
               mode_t mode = 0644, bool sync = true);
  // The same for bytes given in pieces, written one after another: a large file is never copied
  // whole to join them.
  bool replace(std::initializer_list<std::string_view> pieces, uint64_t expected_size,
               std::string_view tag = "tmp", mode_t mode = 0644, bool sync = true);
  // Opens the file the path names now in place of the one open, still under the lock: after
  // a replace of our own. False (errno kept, the old descriptor closed) when it cannot be opened.
  bool reopen();
  // Releases the lock and closes the descriptor (also done on destruction).
  void close();

 private:
  LockedFile(std::string path, Fd folder, int fd, std::optional<PrivateLock> lock, const PrivateLock* guard,
             mode_t mode = 0644)
      : path_(std::move(path)), folder_(std::move(folder)), fd_(fd), lock_(std::move(lock)), guard_(guard),
        mode_(mode) {}
  // Takes the lock file of `name` in the open folder `dirfd` (whose path is `dir`), then opens
  // the file with `open_file(flags)`; with `wait` false takes it only when it is free.
  static std::optional<LockedFile> lock_and_open(int dirfd, const std::string& dir,
                                                 const std::string& name, const std::string& path,
                                                 bool create, bool wait,
                                                 const std::function<int(int)>& open_file);
  static std::optional<LockedFile> open_confined_as(const std::string& path, bool create,
                                                    mode_t mode, bool make_parents, bool wait);
  std::string path_;
  Fd folder_{-1};  // the folder that holds the file
  int fd_ = -1;
  std::optional<PrivateLock> lock_;
  const PrivateLock* guard_ = nullptr;  // the caller's lock that guards the file, for open_guarded
  mode_t mode_ = 0644;                   // for create()
};

// One locked append: takes the file's advisory lock, starts on a fresh line, writes `bytes`
// whole, releases the lock. Callers hold their in-process lock around it.
bool append_locked(const std::string& path, std::string_view bytes, mode_t mode = 0644,
                   bool make_parents = true);

// Load, change and save of a small file that several processes rewrite (a cursor map, say): takes
// the file's advisory lock (creating it empty when missing), hands `change` the bytes it holds,
// and when `change` gives new bytes puts them in place through a unique temporary file and a
// rename, still under the lock. So concurrent rewriters each build on the other's result, and
// readers, who take no lock, see the old file or the new one, never a part. False (errno kept)
// when a step fails; the file then stays as it was.
using Rewrite = std::function<std::optional<std::string>(const std::string& current)>;
bool rewrite_locked(const std::string& path, const Rewrite& change, mode_t mode = 0644,
                    bool make_parents = true);

// True when a file ends in "\n" or is empty; reading the last byte of an open descriptor.
bool ends_on_line_break(int fd);

// Advisory lock on an open descriptor of `path` (created 0600 when missing; an existing folder is
// locked as itself, a link to one included), released on scope exit. lock() blocks; try_lock()
// does not. The lock file is opened as the writers above open theirs.
class FileLock {
 public:
  explicit FileLock(std::string path, bool exclusive = true);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool lock();
  bool try_lock();
  void unlock();
  bool held() const { return held_; }

 private:
  std::string path_;
  bool exclusive_;
  int fd_ = -1;
  bool held_ = false;
};

// ---- Files of memory folders ----------------------------------------------------------------

// The file functions above for a file of a memory folder: the folder is opened as Folder says
// and the file reached from it, never through a symbolic link and only as a regular file. Each
// takes the file's path, whose folder is the memory folder. Callers outside memory folders use
// the functions above.
namespace confined {
ReadResult read_all(const std::string& path);
ReadResult read_from(const std::string& path, uint64_t offset,
                     std::optional<uint64_t> max_bytes = std::nullopt);
std::optional<LineStream> lines(const std::string& path, uint64_t offset = 0);
// Opens the file read-only; -1, errno kept, on a failure or a refusal.
int open_read(const std::string& path);
std::optional<FileIdent> ident(const std::string& path);
bool exists(const std::string& path);  // a regular file is there
bool append_whole(const std::string& path, std::string_view bytes, mode_t mode = 0644,
                  bool make_parents = true);
bool append_locked(const std::string& path, std::string_view bytes, mode_t mode = 0644,
                   bool make_parents = true);
// An append as LockedFile::append makes it, to a file that a lock the caller holds guards
// already (the memory's hold, for its log); its folder must exist.
bool append_fresh(const std::string& path, std::string_view bytes, mode_t mode = 0644);
// Creates `path` afresh as Folder::write_new does: for a temporary file or a marker.
bool write_new(const std::string& path, std::string_view bytes, mode_t mode = 0666,
               bool sync = false);
// A temporary file made afresh in the folder, then renamed over `path` within it; without
// `sync` nothing is flushed first. A `path` that is a symbolic link or no regular file is
// refused, not replaced.
bool replace_atomically(const std::string& path, std::string_view bytes,
                        const std::string& tmp_path = {}, mode_t mode = 0666, bool sync = true);
// Renames within one folder; both paths must name files of the same folder.
bool rename(const std::string& from, const std::string& to);
bool remove_file(const std::string& path);  // true when removed or already missing
bool truncate_to(const std::string& path, uint64_t size);
bool make_dirs(const std::string& dir);  // opens (creating) the memory folder `dir`
}  // namespace confined

}  // namespace talvoreen::files
