// Memory folders: a folder of the daemon's own files reached without following a link, and its
// files opened only from the folder's descriptor, as regular files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "common/crash_points.hpp"
#include "common/files.hpp"
#include "common/files_detail.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace talvoreen::files {

// ---- Memory folders -------------------------------------------------------------------------

namespace {

int openat_retrying(int dirfd, const char* name, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::openat(dirfd, name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

std::atomic<int64_t> g_folder_owner{-1};

uid_t folder_owner() {
  const int64_t owner = g_folder_owner.load(std::memory_order_relaxed);
  return owner < 0 ? ::geteuid() : static_cast<uid_t>(owner);
}

enum class Refusal { link, not_regular, not_owned, file_not_owned };

std::string_view refusal_text(Refusal kind) {
  switch (kind) {
    case Refusal::link:
      return "a symbolic link, and memory files are never reached through one";
    case Refusal::not_regular:
      return "not a regular file";
    case Refusal::not_owned:
      return "the folder belongs to another user";
    case Refusal::file_not_owned:
      return "the file belongs to another user";
  }
  return "";
}

// The last refusal on this thread, for the error text of the failure it caused.
struct LastRefusal {
  std::string path;
  Refusal kind = Refusal::link;
  int err = 0;
};
thread_local LastRefusal t_last_refusal;

// Logs a refusal the first time this path is refused for this reason, then sets errno to `err`.
void refuse(const std::string& path, Refusal kind, int err) {
  t_last_refusal = LastRefusal{path, kind, err};
  static std::mutex logged_mutex;
  static std::set<std::pair<std::string, Refusal>> logged;
  bool first = false;
  {
    const std::lock_guard lock(logged_mutex);
    first = logged.emplace(path, kind).second;
  }
  if (first) log_line("refusing " + path + ": " + std::string(refusal_text(kind)));
  errno = err;
}

// Root owns what it made for the user (and could change any file anyway).
bool owned(const struct stat& st) { return st.st_uid == folder_owner() || st.st_uid == 0; }

// Whether the folder open at `fd` is the user's own; refused (EPERM, logged) when it is not.
bool own_folder(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (owned(st)) return true;
  refuse(path, Refusal::not_owned, EPERM);
  return false;
}

// One component that names an entry of a folder: no separator, not "." nor "..".
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out = text::split(path, "/");
  std::erase_if(out, [](const std::string& part) { return part.empty() || part == "."; });
  return out;
}

int open_dir_at(int dirfd, std::string_view name) {
  return openat_retrying(dirfd, std::string(name).c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the component `name` below `dirfd` as a folder, making it when asked; -1 (errno kept,
// a link refused) when it cannot be.
int step_into(int dirfd, std::string_view name, const std::string& path, bool create) {
  int fd = open_dir_at(dirfd, name);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(dirfd, std::string(name).c_str(), 0777) != 0 && errno != EEXIST) return -1;
    fd = open_dir_at(dirfd, name);
  }
  if (fd >= 0) return fd;
  const int err = errno;
  struct stat st {};
  if (::fstatat(dirfd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    refuse(path, Refusal::link, ELOOP);
  } else {
    errno = err;
  }
  return -1;
}

}  // namespace

namespace detail {

void explain_open_failure(int dirfd, const std::string& name, const std::string& path, int err) {
  struct stat st {};
  if (err == ENOENT || ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    errno = err;
  } else if (S_ISLNK(st.st_mode)) {
    refuse(path, Refusal::link, ELOOP);
  } else if (!S_ISREG(st.st_mode)) {
    refuse(path, Refusal::not_regular, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  } else {
    errno = err;
  }
}

bool is_own_folder(int fd, const std::string& path) { return own_folder(fd, path); }

bool acceptable_file(const struct stat& st, const std::string& path) {
  if (!S_ISREG(st.st_mode)) {
    refuse(path, Refusal::not_regular, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return false;
  }
  if (!owned(st)) {
    refuse(path, Refusal::file_not_owned, EPERM);
    return false;
  }
  return true;
}

}  // namespace detail

void _set_folder_owner(std::optional<uid_t> uid) {
  g_folder_owner.store(uid ? static_cast<int64_t>(*uid) : -1, std::memory_order_relaxed);
}

bool refused(int err) { return refused_place(err) || err == EISDIR || err == EINVAL; }

std::string failure_text(int err) {
  if (err == ETIMEDOUT) {
    if (std::string waited = lock_wait_text(); !waited.empty()) return waited;
  }
  if (std::string lock = detail::lock_failure_text(err); !lock.empty()) return lock;
  const LastRefusal& last = t_last_refusal;
  if (last.err != err || !refused(err) || last.path.empty()) return write_error_text(err);
  switch (last.kind) {
    case Refusal::link:
      return last.path + " is a symbolic link, and memory files are never reached through one: put a "
             "real file or folder there";
    case Refusal::not_regular:
      return last.path + " is not a regular file";
    case Refusal::not_owned:
    case Refusal::file_not_owned:
      return last.path + " belongs to another user: give it to this user (chown) or move it away";
  }
  return write_error_text(err);
}

bool refused_place(int err) { return err == ELOOP || err == EPERM; }

std::optional<Folder> Folder::open(const std::string& dir, bool create) {
  const std::vector<std::string> parts = components(dir);
  // The path is the user's own down to the project's folder (or down to the folder's parent);
  // from there on every component is ours and none may lead elsewhere.
  size_t guarded = parts.empty() ? 0 : parts.size() - 1;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == kProjectFolder) {
      guarded = i;
      break;
    }
  }
  std::string walked = dir.starts_with('/') ? "/" : "";
  for (size_t i = 0; i < guarded; ++i) walked = join(walked, parts[i]);
  if (walked.empty()) walked = ".";
  if (create && !make_dirs(walked)) return std::nullopt;
  int fd = open_retrying(walked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  for (size_t i = guarded; i < parts.size(); ++i) {
    walked = join(walked, parts[i]);
    if (parts[i] == "..") {
      ::close(fd);
      errno = EINVAL;
      return std::nullopt;
    }
    const int next = step_into(fd, parts[i], walked, create);
    close_keeping_errno(fd);
    if (next < 0) return std::nullopt;
    fd = next;
    // Every folder from the project's own on is ours: one of another user's could be swapped.
    if (!own_folder(fd, walked)) {
      close_keeping_errno(fd);
      return std::nullopt;
    }
  }
  if (guarded == parts.size() && !own_folder(fd, dir)) {
    close_keeping_errno(fd);
    return std::nullopt;
  }
  return Folder(dir, fd);
}

Folder::Folder(Folder&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

int Folder::open_file(std::string_view name, int flags, mode_t mode) const {
  if (!plain_name(name)) {
    errno = EINVAL;
    return -1;
  }
  const std::string n(name);
  // O_NONBLOCK keeps a FIFO from blocking the open; on a regular file it changes nothing.
  const int fd = openat_retrying(fd_, n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    detail::explain_open_failure(fd_, n, path_of(name), errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !detail::acceptable_file(st, path_of(name))) {
    close_keeping_errno(fd);
    return -1;
  }
  return fd;
}

std::optional<FileIdent> Folder::ident(std::string_view name) const {
  if (!plain_name(name)) {
    errno = EINVAL;
    return std::nullopt;
  }
  struct stat st {};
  if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    refuse(path_of(name), Refusal::link, ELOOP);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    refuse(path_of(name), Refusal::not_regular, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return std::nullopt;
  }
  if (!owned(st)) {
    refuse(path_of(name), Refusal::file_not_owned, EPERM);
    return std::nullopt;
  }
  return ident_of(st);
}

bool Folder::write_new(std::string_view name, std::string_view bytes, mode_t mode,
                       bool sync) const {
  if (!remove(name)) return false;
  const int fd = open_file(name, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) return false;
  if (!write_all(fd, bytes) || (sync && ::fsync(fd) != 0)) {
    close_keeping_errno(fd);
    const KeepErrno keep;
    ::unlinkat(fd_, std::string(name).c_str(), 0);
    return false;
  }
  if (close_ok(fd)) return true;
  const KeepErrno keep;
  ::unlinkat(fd_, std::string(name).c_str(), 0);
  return false;
}

bool Folder::rename(std::string_view from, std::string_view to) const {
  if (!plain_name(from) || !plain_name(to)) {
    errno = EINVAL;
    return false;
  }
  // Renaming over a link would replace it, never write through it; it is refused all the same,
  // so that the planted file is reported rather than quietly swept away.
  if (!ident(to) && errno != ENOENT) return false;
  return ::renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) == 0;
}

bool Folder::remove(std::string_view name) const {
  // Only a regular file is removed: a planted link or folder is refused and stays, reported.
  if (!ident(name)) return errno == ENOENT;
  return ::unlinkat(fd_, std::string(name).c_str(), 0) == 0 || errno == ENOENT;
}

std::optional<std::vector<std::string>> Folder::names() const {
  const int dup_fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(dup_fd);
  if (d == nullptr) {
    close_keeping_errno(dup_fd);
    return std::nullopt;
  }
  ::rewinddir(d);
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) break;
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) {
    errno = err;
    return std::nullopt;
  }
  return out;
}

std::optional<LockedFile> LockedFile::open_confined_as(const std::string& path, bool create,
                                                       mode_t mode, bool make_parents, bool wait) {
  const std::string dir = dirname(path);
  const std::optional<Folder> folder = Folder::open(dir.empty() ? "." : dir, create && make_parents);
  if (!folder) return std::nullopt;
  const std::string name = basename(path);
  return lock_and_open(folder->fd(), folder->path(), name, path, create, wait,
                       [&](int flags) { return folder->open_file(name, flags, mode); });
}

std::optional<LockedFile> LockedFile::open_confined(const std::string& path, bool create,
                                                    mode_t mode, bool make_parents) {
  return open_confined_as(path, create, mode, make_parents, true);
}

std::optional<LockedFile> LockedFile::try_open_confined(const std::string& path, bool create,
                                                        mode_t mode, bool make_parents) {
  return open_confined_as(path, create, mode, make_parents, false);
}

std::optional<LockedFile> LockedFile::lock_confined(const std::string& path, mode_t mode) {
  const std::string dir = dirname(path);
  const std::optional<Folder> folder = Folder::open(dir.empty() ? "." : dir, false);
  if (!folder) return std::nullopt;
  const std::string name = basename(path);
  std::optional<PrivateLock> lock = PrivateLock::take(folder->fd(), folder->path(), lock_file_name(name));
  if (!lock) return std::nullopt;
  Fd dup(::fcntl(folder->fd(), F_DUPFD_CLOEXEC, 0));
  if (dup.get() < 0) return std::nullopt;
  const int fd = folder->open_file(name, kLockedFlags);
  if (fd < 0 && errno != ENOENT) return std::nullopt;
  return LockedFile(path, std::move(dup), fd, std::move(lock), nullptr, mode);
}

bool LockedFile::create() {
  if (fd_ >= 0) return true;
  const std::string name = basename(path_);
  const int fd = openat_retrying(folder_.get(), name.c_str(),
                                 kLockedFlags | O_CREAT | O_NOFOLLOW | O_NONBLOCK, mode_);
  if (fd < 0) {
    detail::explain_open_failure(folder_.get(), name, path_, errno);
    return false;
  }
  struct stat made {};
  if (::fstat(fd, &made) != 0 || !detail::acceptable_file(made, path_)) {
    close_keeping_errno(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

std::optional<LockedFile> LockedFile::open_guarded(const std::string& path, bool create,
                                                   const PrivateLock& guard, mode_t mode) {
  const std::string dir = dirname(path);
  const std::optional<Folder> folder = Folder::open(dir.empty() ? "." : dir, false);
  if (!folder) return std::nullopt;
  const int fd = folder->open_file(basename(path), kLockedFlags | (create ? O_CREAT : 0), mode);
  if (fd < 0) return std::nullopt;
  Fd dup(::fcntl(folder->fd(), F_DUPFD_CLOEXEC, 0));
  if (dup.get() < 0) {
    close_keeping_errno(fd);
    return std::nullopt;
  }
  return LockedFile(path, std::move(dup), fd, std::nullopt, &guard);
}

// ---- Files of memory folders ----------------------------------------------------------------

namespace confined {

namespace {

std::optional<Folder> folder_of(const std::string& path, bool create) {
  const std::string dir = dirname(path);
  return Folder::open(dir.empty() ? "." : dir, create);
}

ReadResult failed_read() {
  ReadResult r;
  r.err = errno;
  r.refused = refused_place(r.err);
  return r;
}

}  // namespace

int open_read(const std::string& path) {
  const std::optional<Folder> folder = folder_of(path, false);
  return folder ? folder->open_file(basename(path), O_RDONLY) : -1;
}

ReadResult read_all(const std::string& path) { return read_from(path, 0); }

ReadResult read_from(const std::string& path, uint64_t offset, std::optional<uint64_t> max_bytes) {
  const int fd = open_read(path);
  if (fd < 0) return failed_read();
  return read_opened(fd, offset, max_bytes);
}

std::optional<LineStream> lines(const std::string& path, uint64_t offset) {
  const int fd = open_read(path);
  if (fd < 0) return std::nullopt;
  if (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    close_keeping_errno(fd);
    return std::nullopt;
  }
  return LineStream::adopt(fd);
}

std::optional<FileIdent> ident(const std::string& path) {
  const std::optional<Folder> folder = folder_of(path, false);
  return folder ? folder->ident(basename(path)) : std::nullopt;
}

bool exists(const std::string& path) { return ident(path).has_value(); }

}  // namespace confined

std::optional<PinnedFile> PinnedFile::open_confined(const std::string& path) {
  Fd fd(confined::open_read(path));
  if (fd.get() < 0) return std::nullopt;
  const std::optional<FileIdent> id = fd_ident(fd.get());
  if (!id) return std::nullopt;
  return PinnedFile(std::move(fd), *id);
}

namespace confined {

bool append_whole(const std::string& path, std::string_view bytes, mode_t mode,
                  bool make_parents) {
  const std::optional<Folder> folder = folder_of(path, make_parents);
  if (!folder) return false;
  return append_and_close(folder->open_file(basename(path), O_WRONLY | O_APPEND | O_CREAT, mode),
                          bytes);
}

bool append_locked(const std::string& path, std::string_view bytes, mode_t mode,
                   bool make_parents) {
  auto file = LockedFile::open_confined(path, true, mode, make_parents);
  return file && file->append(bytes);
}

bool append_fresh(const std::string& path, std::string_view bytes, mode_t mode) {
  const std::optional<Folder> folder = folder_of(path, false);
  if (!folder) return false;
  const Fd fd(folder->open_file(basename(path), kLockedFlags | O_CREAT, mode));
  return fd.get() >= 0 && detail::append_fresh(fd.get(), bytes);
}

bool write_new(const std::string& path, std::string_view bytes, mode_t mode, bool sync) {
  const std::optional<Folder> folder = folder_of(path, false);
  return folder && folder->write_new(basename(path), bytes, mode, sync);
}

bool replace_atomically(const std::string& path, std::string_view bytes,
                        const std::string& tmp_path, mode_t mode, bool sync) {
  const std::string tmp = tmp_path.empty() ? unique_tmp_path(path) : tmp_path;
  if (dirname(tmp) != dirname(path)) {
    errno = EINVAL;
    return false;
  }
  const std::optional<Folder> folder = folder_of(path, false);
  if (!folder) return false;
  const std::string name = basename(path);
  const std::string tmp_name = basename(tmp);
  // The target is checked first, so a refused one costs no temporary file.
  if (!folder->ident(name) && errno != ENOENT) return false;
  {
    const KeepErrno keep;
    for (const std::string& stale : stale_tmp_names(path)) folder->remove(stale);
  }
  if (!folder->write_new(tmp_name, bytes, mode, sync)) return false;
  if (crash_points::armed()) crash_points::reached("replace " + name);
  if (folder->rename(tmp_name, name)) return true;
  const KeepErrno keep;
  folder->remove(tmp_name);
  return false;
}

bool rename(const std::string& from, const std::string& to) {
  if (dirname(from) != dirname(to)) {
    errno = EXDEV;
    return false;
  }
  const std::optional<Folder> folder = folder_of(to, false);
  return folder && folder->rename(basename(from), basename(to));
}

bool remove_file(const std::string& path) {
  const std::optional<Folder> folder = folder_of(path, false);
  if (!folder) return errno == ENOENT || errno == ENOTDIR;
  return folder->remove(basename(path));
}

bool truncate_to(const std::string& path, uint64_t size) {
  const std::optional<Folder> folder = folder_of(path, false);
  if (!folder) return false;
  return truncate_and_close(folder->open_file(basename(path), O_WRONLY), size);
}

bool make_dirs(const std::string& dir) { return Folder::open(dir, true).has_value(); }

}  // namespace confined

}  // namespace talvoreen::files
