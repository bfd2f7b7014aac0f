#include "common/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <utility>

#include "common/crash_points.hpp"
#include "common/env.hpp"
#include "common/files_detail.hpp"

namespace talvoreen::files {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

namespace {

// Reads from fd until end of file (or `limit` bytes) into out.
bool read_fd(int fd, std::string& out, std::optional<uint64_t> limit) {
  char buf[65536];
  for (;;) {
    size_t want = sizeof buf;
    if (limit) {
      const uint64_t left = *limit - out.size();
      if (left == 0) return true;
      if (left < want) want = static_cast<size_t>(left);
    }
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads an open descriptor to its end (or `limit` bytes) into `r`, then closes it.
ReadResult read_rest(int fd, ReadResult r, std::optional<uint64_t> limit) {
  if (!read_fd(fd, r.data, limit)) {
    r.err = errno;
    r.data.clear();
    ::close(fd);
    return r;
  }
  ::close(fd);
  r.ok = true;
  return r;
}

// After a failed append: removes the part of the line that did get written, which starts at
// `start`, unless something else was appended behind it meanwhile (that is not ours to cut).
void cut_back(int fd, off_t start, size_t written) {
  const KeepErrno keep;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (st.st_size != start + static_cast<off_t>(written)) return;
  while (::ftruncate(fd, start) != 0 && errno == EINTR) {
  }
}

std::string strip_trailing_slashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

std::atomic<uint64_t> g_tmp_counter{0};

}  // namespace

namespace detail {

// On Linux the descriptor is gone even when close reports EINTR; only other errors count.
bool close_ok(int fd) { return ::close(fd) == 0 || errno == EINTR; }

void close_keeping_errno(int fd) {
  const KeepErrno keep;
  ::close(fd);
}

bool write_all(int fd, std::string_view bytes, size_t& written, off_t* start) {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // a regular file that accepts nothing: no progress is possible
      return false;
    }
    if (written == 0 && start) *start = ::lseek(fd, 0, SEEK_CUR) - n;
    written += static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  size_t written = 0;
  return write_all(fd, bytes, written);
}

bool append_fresh(int fd, std::string_view bytes) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  std::string fresh;
  std::string_view out = bytes;
  if (!ends_on_line_break(fd)) {
    fresh.reserve(bytes.size() + 1);
    fresh.push_back('\n');
    fresh.append(bytes);
    out = fresh;
  }
  size_t written = 0;
  off_t start = -1;
  if (!write_all(fd, out, written, &start)) {
    if (written > 0 && start >= 0) cut_back(fd, start, written);
    return false;
  }
  return true;
}

int open_retrying(const char* path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int regular_only(int fd) {
  if (fd < 0) return -1;
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  if (stat_ok && S_ISREG(st.st_mode)) return fd;
  const int err = !stat_ok ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  ::close(fd);
  errno = err;
  return -1;
}

bool truncate_and_close(int fd, uint64_t size) {
  if (fd < 0) return false;
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) {
      close_keeping_errno(fd);
      return false;
    }
  }
  return close_ok(fd);
}

bool append_and_close(int fd, std::string_view bytes) {
  if (fd < 0) return false;
  // Normally this is one write. A short one (a full disk, a file size limit) is continued, and
  // when the rest cannot be written the partial line is cut off: a torn line would be continued
  // by the next append and both lines would be lost to readers.
  size_t written = 0;
  off_t start = -1;
  if (!write_all(fd, bytes, written, &start)) {
    if (written > 0 && start >= 0) cut_back(fd, start, written);
    close_keeping_errno(fd);
    return false;
  }
  return close_ok(fd);
}

FileIdent ident_of(const struct stat& st) {
  FileIdent id;
  id.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.size = static_cast<int64_t>(st.st_size);
  id.inode = static_cast<uint64_t>(st.st_ino);
  id.dev = static_cast<uint64_t>(st.st_dev);
  return id;
}

}  // namespace detail

std::optional<FileIdent> ident(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return ident_of(st);
}

std::optional<FileIdent> fd_ident(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return ident_of(st);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ReadResult::missing() const { return !ok && (refused || err == ENOENT || err == ENOTDIR); }

ReadResult read_all(const std::string& path) { return read_from(path, 0); }

namespace detail {

ReadResult read_opened(int fd, uint64_t offset, std::optional<uint64_t> max_bytes) {
  ReadResult r;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > offset) {
    uint64_t expect = static_cast<uint64_t>(st.st_size) - offset;
    if (max_bytes && *max_bytes < expect) expect = *max_bytes;
    r.data.reserve(static_cast<size_t>(expect));
  }
  if (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    r.err = errno;
    ::close(fd);
    return r;
  }
  return read_rest(fd, std::move(r), max_bytes);
}

}  // namespace detail

bool read_open(int fd, uint64_t offset, std::string& out) {
  out.clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const uint64_t end = static_cast<uint64_t>(st.st_size);
  if (end <= offset) return true;
  out.resize(static_cast<size_t>(end - offset));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // cut meanwhile
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

ReadResult read_from(const std::string& path, uint64_t offset, std::optional<uint64_t> max_bytes) {
  const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ReadResult r;
    r.err = errno;
    return r;
  }
  return read_opened(fd, offset, max_bytes);
}

ReadResult read_regular(const std::string& path, uint64_t max_bytes) {
  const auto file = RegularFile::open(path);
  if (!file) {
    ReadResult r;
    r.err = errno;
    return r;
  }
  return file->read(0, max_bytes);
}

std::optional<RegularFile> RegularFile::open(const std::string& path) {
  const int fd = regular_only(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd < 0) return std::nullopt;
  return RegularFile(fd);
}

RegularFile::RegularFile(RegularFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<uint64_t> RegularFile::size() const {
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return std::nullopt;
  return static_cast<uint64_t>(end);
}

ReadResult RegularFile::read(uint64_t offset, uint64_t count) const {
  ReadResult r;
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    r.err = EINVAL;
    return r;
  }
  char buf[65536];
  while (r.data.size() < count) {
    const uint64_t left = count - r.data.size();
    const size_t want = left < sizeof buf ? static_cast<size_t>(left) : sizeof buf;
    const ssize_t n = ::pread(fd_, buf, want, static_cast<off_t>(offset + r.data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.err = errno;
      r.data.clear();
      return r;
    }
    if (n == 0) break;
    r.data.append(buf, static_cast<size_t>(n));
  }
  r.ok = true;
  return r;
}

namespace {

// Opens the file at `path` for a write as every writer here does: never through a symbolic link
// at the path itself (ELOOP, a dangling one included, so nothing is made at its target), never
// blocking (O_NONBLOCK: a FIFO without a reader fails with ENXIO), and keeping only a regular
// file (EISDIR for a folder, EINVAL for any other kind). The folders above are taken as given.
int open_for_write(const std::string& path, int flags, mode_t mode = 0) {
  const int fd = open_retrying(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  // A FIFO nobody reads (or a socket file) cannot be opened for writing without blocking.
  if (fd < 0 && errno == ENXIO) errno = EINVAL;
  return regular_only(fd);
}

// The same for the file `name` of the open folder `dirfd`.
int open_for_write_at(int dirfd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENXIO) errno = EINVAL;
  return regular_only(fd);
}

}  // namespace

std::string write_error_text(int err) {
  switch (err) {
    case ELOOP:
      return "a symbolic link stands there, and files are never written through one";
    case EINVAL:
      return "not a regular file";
    default:
      return std::strerror(err);
  }
}

bool append_whole(const std::string& path, std::string_view bytes, mode_t mode,
                  bool make_parents) {
  if (make_parents) {
    const std::string dir = dirname(path);
    if (!dir.empty() && !make_dirs(dir)) return false;
  }
  return append_and_close(open_for_write(path, O_WRONLY | O_APPEND | O_CREAT, mode), bytes);
}

bool write_whole(const std::string& path, std::string_view bytes, mode_t mode) {
  // Truncated only once it is known to be a regular file of its own.
  const int fd = open_for_write(path, O_WRONLY | O_CREAT, mode);
  if (fd < 0) return false;
  if (::ftruncate(fd, 0) != 0 || !write_all(fd, bytes)) {
    close_keeping_errno(fd);
    return false;
  }
  return close_ok(fd);
}

bool replace_atomically(const std::string& path, std::string_view bytes,
                        const std::string& tmp_path, mode_t mode) {
  remove_stale_tmps(path);
  const std::string tmp = tmp_path.empty() ? unique_tmp_path(path) : tmp_path;
  // A leftover temporary file is removed first, so the new one is ours, with our mode, and
  // never a link planted to lead the write elsewhere.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
  const int fd =
      open_retrying(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const auto fail = [&] {
    const KeepErrno keep;
    ::unlink(tmp.c_str());
    return false;
  };
  // fsync before the rename: after a crash the target is the whole old or the whole new file.
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    close_keeping_errno(fd);
    return fail();
  }
  if (!close_ok(fd)) return fail();
  if (crash_points::armed()) crash_points::reached("replace " + basename(path));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail();
  return true;
}

std::string unique_tmp_path(const std::string& path, std::string_view tag) {
  std::string out = path;
  out += '.';
  out += tag;
  out += '.';
  out += std::to_string(::getpid());
  out += '.';
  out += std::to_string(g_tmp_counter.fetch_add(1, std::memory_order_relaxed));
  out += ".tmp";
  return out;
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 18 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process id in `name` when unique_tmp_path made it for a file named `base`
// (base.tag.pid.counter.tmp); nullopt for any other name.
std::optional<int64_t> tmp_owner(std::string_view name, std::string_view base) {
  constexpr std::string_view kEnd = ".tmp";
  if (name.size() <= base.size() + 1 + kEnd.size() || !name.starts_with(base) ||
      name[base.size()] != '.' || !name.ends_with(kEnd)) {
    return std::nullopt;
  }
  const std::string_view mid = name.substr(base.size() + 1, name.size() - base.size() - 1 - kEnd.size());
  const size_t last = mid.rfind('.');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  const size_t prev = mid.rfind('.', last - 1);
  if (prev == std::string_view::npos || prev == 0) return std::nullopt;
  const std::string_view pid = mid.substr(prev + 1, last - prev - 1);
  if (!all_digits(pid) || !all_digits(mid.substr(last + 1))) return std::nullopt;
  int64_t value = 0;
  std::from_chars(pid.data(), pid.data() + pid.size(), value);
  return value;
}

bool process_alive(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// When the system started, in seconds since the epoch (to the second), as /proc/stat tells.
std::optional<int64_t> boot_time() {
  static const std::optional<int64_t> boot = []() -> std::optional<int64_t> {
    const ReadResult r = read_regular("/proc/stat", kSmallFileMax);
    const size_t at = r.ok ? r.data.find("\nbtime ") : std::string::npos;
    if (at == std::string::npos) return std::nullopt;
    int64_t value = 0;
    const char* first = r.data.data() + at + 7;
    const auto parsed = std::from_chars(first, r.data.data() + r.data.size(), value);
    if (parsed.ec != std::errc()) return std::nullopt;
    return value;
  }();
  return boot;
}

// When the process `pid` started, in seconds since the epoch; none when the system does not say.
std::optional<double> process_started(int64_t pid) {
  const std::optional<int64_t> boot = boot_time();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks <= 0) return std::nullopt;
  const ReadResult r = read_regular("/proc/" + std::to_string(pid) + "/stat", 4096);
  const size_t close = r.ok ? r.data.rfind(')') : std::string::npos;
  if (close == std::string::npos) return std::nullopt;
  // After the name: state is field 3, the start time (in ticks since boot) field 22.
  std::string_view rest = std::string_view(r.data).substr(close + 1);
  std::string_view start;
  for (int field = 2; field < 22 && !rest.empty(); ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const size_t end = std::min(rest.find(' '), rest.size());
    if (field == 21) start = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  uint64_t since_boot = 0;
  if (start.empty()) return std::nullopt;
  if (std::from_chars(start.data(), start.data() + start.size(), since_boot).ec != std::errc()) return std::nullopt;
  return static_cast<double>(*boot) + static_cast<double>(since_boot) / static_cast<double>(ticks);
}

}  // namespace

bool writer_gone(int64_t pid, int64_t mtime_ns) {
  if (pid <= 0 || pid > INT32_MAX) return true;
  if (!process_alive(pid)) return true;
  // The id may have gone to another program since: one that started after the file last changed
  // never wrote it. (The boot time is known to the second: a margin of two keeps a live writer's.)
  const std::optional<double> started = process_started(pid);
  return started && *started > static_cast<double>(mtime_ns) / 1e9 + 2.0;
}

namespace {

// Whether `name` is a temporary file of `base` that a process no longer running left, the file
// at `path` having last changed at `mtime_ns`.
bool left_by_the_dead(std::string_view name, std::string_view base, const std::function<std::optional<int64_t>()>& mtime_ns) {
  const std::optional<int64_t> owner = tmp_owner(name, base);
  if (!owner || *owner == ::getpid()) return false;
  const std::optional<int64_t> changed = mtime_ns();
  return changed ? writer_gone(*owner, *changed) : !process_alive(*owner);
}

}  // namespace

namespace detail {

std::vector<std::string> stale_tmp_names(const std::string& path) {
  const std::string dir = dirname(path);
  const std::string base = basename(path);
  std::vector<std::string> stale;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return stale;
  while (const dirent* ent = ::readdir(d)) {
    const auto changed = [&]() -> std::optional<int64_t> {
      struct stat st {};
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
      return ident_of(st).mtime_ns;
    };
    if (left_by_the_dead(ent->d_name, base, changed)) stale.emplace_back(ent->d_name);
  }
  ::closedir(d);
  return stale;
}

}  // namespace detail

size_t remove_stale_tmps_in(const std::string& dir, const std::vector<std::string>& bases) {
  const KeepErrno keep;
  const std::optional<Folder> folder = Folder::open(dir);
  if (!folder) return 0;
  const std::optional<std::vector<std::string>> names = folder->names();
  if (!names) return 0;
  size_t removed = 0;
  for (const std::string& name : *names) {
    const auto changed = [&]() -> std::optional<int64_t> {
      const std::optional<FileIdent> id = folder->ident(name);
      return id ? std::optional<int64_t>(id->mtime_ns) : std::nullopt;
    };
    const bool stale = std::any_of(bases.begin(), bases.end(),
                                   [&](const std::string& base) { return left_by_the_dead(name, base, changed); });
    if (stale && folder->remove(name)) ++removed;
  }
  return removed;
}

void remove_stale_tmps(const std::string& path) {
  const KeepErrno keep;
  const std::string dir = dirname(path);
  for (const std::string& name : stale_tmp_names(path)) ::unlink(join(dir, name).c_str());
}

bool make_dirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) {
    errno = ENOENT;
    return false;
  }
  const std::string d = strip_trailing_slashes(dir);
  if (is_dir(d)) return true;
  const std::string parent = dirname(d);
  if (!parent.empty() && parent != d && !make_dirs(parent, mode)) return false;
  if (::mkdir(d.c_str(), mode) == 0) return true;
  if (errno != EEXIST) return false;
  // Created by someone else meanwhile, or a file stands in the way.
  if (is_dir(d)) return true;
  errno = EEXIST;
  return false;
}

bool remove_file(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool truncate_to(const std::string& path, uint64_t size) {
  return truncate_and_close(open_for_write(path, O_WRONLY), size);
}

std::string join(std::string_view a, std::string_view b) {
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string dirname(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::string_view head = path.substr(0, slash + 1);
  if (head.find_first_not_of('/') == std::string_view::npos) return std::string(head);
  while (head.back() == '/') head.remove_suffix(1);
  return std::string(head);
}

std::string basename(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string home_dir() {
  std::string home;
  // An empty HOME still counts as set (it expands to the root below); only an unset one falls
  // back to the password database.
  if (auto set = env::raw("HOME")) {
    home = *set;
  } else {
    std::string buf(16384, '\0');
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
      return "~";
    }
    home = found->pw_dir;
  }
  // As "~" expands: trailing separators dropped, and an empty result means the root.
  while (!home.empty() && home.back() == '/') home.pop_back();
  return home.empty() ? "/" : home;
}

std::vector<std::string_view> split_lines_lf(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find('\n', pos);
    const size_t next = end == std::string_view::npos ? s.size() : end + 1;
    if (end == std::string_view::npos) end = s.size();
    std::string_view line = s.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = next;
  }
  return out;
}

std::vector<std::string_view> split_lines_universal(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t end = s.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(pos));
      break;
    }
    out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
    if (s[end] == '\r' && pos < s.size() && s[pos] == '\n') ++pos;
  }
  return out;
}

bool ends_on_line_break(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
  char last = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && last == '\n';
  }
}

// ---- LineStream -------------------------------------------------------------------------------

namespace {
constexpr size_t kLineChunk = 128 * 1024;
}  // namespace

std::optional<LineStream> LineStream::open(const std::string& path, uint64_t offset) {
  // Opened without blocking and checked before any read, so a FIFO never holds the caller.
  const int fd = regular_only(open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd < 0) return std::nullopt;
  if (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    close_keeping_errno(fd);
    return std::nullopt;
  }
  return LineStream(fd);
}

LineStream::LineStream(LineStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      err_(other.err_),
      eof_(other.eof_),
      buf_(std::move(other.buf_)),
      pos_(other.pos_) {}

LineStream& LineStream::operator=(LineStream&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) ::close(fd_);
  fd_ = std::exchange(other.fd_, -1);
  err_ = other.err_;
  eof_ = other.eof_;
  buf_ = std::move(other.buf_);
  pos_ = other.pos_;
  return *this;
}

LineStream::~LineStream() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads the next chunk behind the bytes not yet handed out; false at the end or on an error.
bool LineStream::fill() {
  buf_.erase(0, pos_);
  pos_ = 0;
  const size_t old = buf_.size();
  buf_.resize(old + kLineChunk);
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data() + old, kLineChunk);
  } while (n < 0 && errno == EINTR);
  buf_.resize(old + static_cast<size_t>(n > 0 ? n : 0));
  if (n < 0) err_ = errno;
  if (n <= 0) eof_ = true;
  return n > 0;
}

std::optional<LineStream::Line> LineStream::next() {
  size_t from = pos_;
  for (;;) {
    const size_t nl = buf_.find('\n', from);
    if (nl != std::string::npos) {
      const Line line{std::string_view(buf_).substr(pos_, nl - pos_), true};
      pos_ = nl + 1;
      return line;
    }
    if (eof_) {
      // A failed read hands out nothing more, not even the partial line before it.
      if (err_ != 0 || pos_ >= buf_.size()) return std::nullopt;
      const Line line{std::string_view(buf_).substr(pos_), false};
      pos_ = buf_.size();
      return line;
    }
    // The bytes of the partial line already searched are not searched again.
    const size_t searched = buf_.size() - pos_;
    fill();
    from = pos_ + searched;
  }
}

std::optional<LockedFile> LockedFile::open(const std::string& path, bool create, mode_t mode,
                                           bool make_parents) {
  const std::string dir = dirname(path);
  if (create && make_parents && !dir.empty() && !make_dirs(dir)) return std::nullopt;
  const Fd folder(open_retrying(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::nullopt;
  const std::string name = basename(path);
  return lock_and_open(folder.get(), dir.empty() ? "." : dir, name, path, create, true,
                       [&](int flags) { return open_for_write_at(folder.get(), name, flags, mode); });
}

std::optional<LockedFile> LockedFile::lock_and_open(int dirfd, const std::string& dir,
                                                    const std::string& name, const std::string& path,
                                                    bool create, bool wait,
                                                    const std::function<int(int)>& open_file) {
  // Without `create` a missing file is no reason to make its lock file.
  struct stat st {};
  if (!create && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  Fd folder(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (folder.get() < 0) return std::nullopt;
  std::optional<PrivateLock> lock = wait ? PrivateLock::take(dirfd, dir, lock_file_name(name))
                                         : PrivateLock::try_take(dirfd, dir, lock_file_name(name));
  if (!lock) return std::nullopt;
  const int fd = open_file(kLockedFlags | (create ? O_CREAT : 0));
  if (fd < 0) {
    const KeepErrno keep;
    lock.reset();
    return std::nullopt;
  }
  return LockedFile(path, std::move(folder), fd, std::move(lock), nullptr);
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : path_(std::move(other.path_)),
      folder_(std::move(other.folder_)),
      fd_(std::exchange(other.fd_, -1)),
      lock_(std::move(other.lock_)),
      guard_(std::exchange(other.guard_, nullptr)) {
  other.lock_.reset();
}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    folder_ = std::move(other.folder_);
    fd_ = std::exchange(other.fd_, -1);
    if (other.lock_) lock_.emplace(std::move(*other.lock_));
    other.lock_.reset();
    guard_ = std::exchange(other.guard_, nullptr);
  }
  return *this;
}

LockedFile::~LockedFile() { close(); }

void LockedFile::close() {
  const KeepErrno keep;  // a failure the holder reports is not hidden by letting go
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  lock_.reset();  // releases the lock, once the file is closed
  guard_ = nullptr;
}

std::optional<FileIdent> LockedFile::ident() const {
  if (fd_ < 0) return std::nullopt;
  return fd_ident(fd_);
}

bool LockedFile::append(std::string_view bytes) { return detail::append_fresh(fd_, bytes); }

bool LockedFile::reopen() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = folder_.get() < 0 ? -1 : open_for_write_at(folder_.get(), basename(path_), kLockedFlags, 0);
  return fd_ >= 0;
}

bool LockedFile::still_locked() const {
  const PrivateLock* lock = lock_ ? &*lock_ : guard_;
  if (fd_ < 0 || lock == nullptr || !lock->holds()) return false;
  struct stat held {}, named {};
  if (::fstat(fd_, &held) != 0) return false;
  if (::fstatat(folder_.get(), basename(path_).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Our descriptor keeps the file, so no other file can have its number meanwhile.
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool LockedFile::replace(std::string_view bytes, uint64_t expected_size, std::string_view tag,
                         mode_t mode, bool sync) {
  return replace({bytes}, expected_size, tag, mode, sync);
}

bool LockedFile::replace(std::initializer_list<std::string_view> pieces, uint64_t expected_size,
                         std::string_view tag, mode_t mode, bool sync) {
  if (fd_ < 0 || folder_.get() < 0) {
    errno = EBADF;
    return false;
  }
  const int dir = folder_.get();
  for (const std::string& stale : stale_tmp_names(path_)) {
    struct stat st {};
    if (::fstatat(dir, stale.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dir, stale.c_str(), 0);
    }
  }
  const std::string tmp = basename(unique_tmp_path(path_, tag));
  const int out = open_for_write_at(dir, tmp, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (out < 0) return false;
  const auto drop = [&] {
    const KeepErrno keep;
    ::unlinkat(dir, tmp.c_str(), 0);
    return false;
  };
  for (const std::string_view bytes : pieces) {
    if (!write_all(out, bytes)) {
      close_keeping_errno(out);
      return drop();
    }
  }
  if (sync && ::fsync(out) != 0) {
    close_keeping_errno(out);
    return drop();
  }
  // Where an earlier version's daemon locks the file itself, the new file is locked before it
  // takes the name, so that such a daemon never finds it free while we hold the old one.
  const PrivateLock* lock = lock_ ? &*lock_ : guard_;
  const std::string name = basename(path_);
  Fd locked_new(-1);
  if (lock != nullptr && lock->holds_earlier_file(name) && ::flock(out, LOCK_EX | LOCK_NB) == 0) {
    locked_new = Fd(::fcntl(out, F_DUPFD_CLOEXEC, 0));
  }
  if (!close_ok(out)) return drop();
  if (crash_points::armed()) crash_points::reached("replace " + name);
  // Just before the rename: the lock is still the one its name leads to and nothing was added
  // since the read, else another writer may have a line in the file that the rename would drop.
  const std::optional<FileIdent> now = ident();
  if (!now || !still_locked()) {
    detail::note_lock_failure(ESTALE, lock != nullptr && !lock->holds()
                                          ? "its lock file " + lock->path() +
                                                " was removed or replaced while " + path_ +
                                                " was rewritten (by hand, or by a git clean), so another "
                                                "writer may have taken it: nothing was written; try again"
                                          : path_ + " was replaced while it was rewritten: nothing was written; try again");
    errno = ESTALE;
    return drop();
  }
  if (static_cast<uint64_t>(now->size) != expected_size) {
    detail::note_lock_failure(ESTALE, path_ + " changed while it was rewritten (another process wrote to it): "
                                          "nothing was written; try again");
    errno = ESTALE;
    return drop();
  }
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return drop();
  if (locked_new.get() >= 0) lock->earlier_file_replaced(name, std::move(locked_new));
  return true;
}

bool append_locked(const std::string& path, std::string_view bytes, mode_t mode,
                   bool make_parents) {
  auto file = LockedFile::open(path, true, mode, make_parents);
  return file && file->append(bytes);
}

bool rewrite_locked(const std::string& path, const Rewrite& change, mode_t mode,
                    bool make_parents) {
  auto file = LockedFile::open(path, true, mode, make_parents);
  if (!file) return false;
  std::string current;
  if (::lseek(file->fd(), 0, SEEK_SET) < 0 || !read_fd(file->fd(), current, std::nullopt)) {
    return false;
  }
  const std::optional<std::string> next = change(current);
  if (!next) return true;
  // Renamed over the file while its lock is held: the next rewriter opens the new file.
  return file->replace(*next, current.size(), "tmp", mode);
}

FileLock::FileLock(std::string path, bool exclusive)
    : path_(std::move(path)), exclusive_(exclusive) {}

FileLock::~FileLock() { unlock(); }

namespace {

// Opens the lock file as writers open theirs (never through a link, never blocking, a regular
// file only), or a folder as itself.
int open_lock(const std::string& path) {
  const int fd = open_for_write(path, O_RDWR | O_CREAT, 0600);
  if (fd >= 0 || (errno != EISDIR && errno != ELOOP)) return fd;
  // A folder is locked through a read-only descriptor of the folder itself (one reached through
  // a link too: a lock writes nothing). A link to anything else stays refused.
  const int err = errno;
  const int dir = open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir < 0) errno = err;
  return dir;
}

// Opens the lock file when needed and takes the lock with `op` (LOCK_EX or LOCK_SH, maybe
// LOCK_NB).
bool acquire(const std::string& path, int& fd, int op) {
  if (fd < 0) fd = open_lock(path);
  if (fd < 0) return false;
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

bool FileLock::lock() {
  if (!held_) held_ = acquire(path_, fd_, exclusive_ ? LOCK_EX : LOCK_SH);
  return held_;
}

bool FileLock::try_lock() {
  if (!held_) held_ = acquire(path_, fd_, (exclusive_ ? LOCK_EX : LOCK_SH) | LOCK_NB);
  return held_;
}

void FileLock::unlock() {
  if (fd_ < 0) return;
  // Closing the descriptor releases the lock with it.
  if (held_) ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  held_ = false;
}

}  // namespace talvoreen::files
