#include "common/user_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"

namespace talvoreen::user_files {

namespace {

constexpr int kMaxLinks = 40;  // as many as the kernel follows before ELOOP

bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes `bytes` to the new file `tmp` with `mode` (exact when `exact`), flushed to disk.
bool write_new(const std::string& tmp, std::string_view bytes, mode_t mode, bool exact) {
  int fd = -1;
  do {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exact ? 0600 : mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  const bool ok = (!exact || ::fchmod(fd, mode) == 0) && write_fully(fd, bytes) && ::fsync(fd) == 0;
  const int err = errno;
  const bool closed = ::close(fd) == 0 || errno == EINTR;
  errno = ok ? errno : err;
  return ok && closed;
}

}  // namespace

std::optional<std::string> link_target(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) return at;  // a new file is made here
      return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode)) return at;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    at = target.starts_with('/') ? target : files::join(files::dirname(at), target);
  }
  errno = ELOOP;
  return std::nullopt;
}

bool replace(const std::string& path, std::string_view bytes) {
  const std::optional<std::string> target = link_target(path);
  if (!target) return false;
  struct stat st {};
  const bool existed = ::stat(target->c_str(), &st) == 0;
  const std::string tmp = files::unique_tmp_path(*target);
  if (!write_new(tmp, bytes, existed ? st.st_mode & 07777 : 0666, existed) ||
      ::rename(tmp.c_str(), target->c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    errno = err;
    return false;
  }
  return true;
}

}  // namespace talvoreen::user_files
