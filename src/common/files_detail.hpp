#pragma once
// Internals shared by the files module's source files (plain files and memory folders): errno
// kept across cleanup, whole writes, opens retried on EINTR, reads of open descriptors, and the
// lock that follows a file renamed over the one it waited on.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"

namespace talvoreen::files::detail {

// Restores errno on scope exit, so cleanup calls do not hide the error that made us clean up.
class KeepErrno {
 public:
  KeepErrno() : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }
  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;

 private:
  int saved_;
};

bool close_ok(int fd);
void close_keeping_errno(int fd);

// Writes all of `bytes`, continuing short writes. `written` tells how far it got, and `start`
// (when given) where the first chunk landed: with O_APPEND, where our bytes begin.
bool write_all(int fd, std::string_view bytes, size_t& written, off_t* start = nullptr);
bool write_all(int fd, std::string_view bytes);

int open_retrying(const char* path, int flags, mode_t mode = 0);

// Reads an open descriptor from `offset` (at most `max_bytes`), then closes it.
ReadResult read_opened(int fd, uint64_t offset, std::optional<uint64_t> max_bytes);

// Keeps `fd` when it is a regular file; otherwise closes it and fails (-1) with EISDIR for a
// folder, EINVAL for any other kind, or fstat's errno. A negative `fd` fails as it is.
int regular_only(int fd);

// Cuts an open descriptor (-1 fails) to `size` bytes and closes it.
bool truncate_and_close(int fd, uint64_t size);

// Appends `bytes` to an open descriptor (-1 fails) with one write and closes it; a write that
// cannot be finished is cut back, so no torn line is left.
bool append_and_close(int fd, std::string_view bytes);

FileIdent ident_of(const struct stat& st);

// The names of the temporary files of `path` whose writing process is gone.
std::vector<std::string> stale_tmp_names(const std::string& path);

// Opens with `open_fd` and locks the file that `stat_named` describes, retaking the lock until
// the locked descriptor is that file. -1 (errno kept) when it cannot be opened or locked.
template <class Open, class StatNamed>
int lock_named(const Open& open_fd, const StatNamed& stat_named, bool create) {
  for (;;) {
    const int fd = open_fd();
    if (fd < 0) return -1;
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close_keeping_errno(fd);
        return -1;
      }
    }
    // The path may name another file by now: a rewriter renamed its new file over the one we
    // waited on, or removed it. Then the lock we hold guards nothing; take the current file's.
    struct stat held {};
    if (::fstat(fd, &held) != 0) {
      close_keeping_errno(fd);
      return -1;
    }
    struct stat named {};
    const int named_rc = stat_named(named);
    if (named_rc == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) return fd;
    const int err = named_rc == 0 ? 0 : errno;
    ::close(fd);  // releases the lock
    if (err == ENOENT && !create) {
      errno = ENOENT;
      return -1;
    }
    if (err != 0 && err != ENOENT) {
      errno = err;
      return -1;
    }
    // Replaced or removed while we waited: lock the file the path names now.
  }
}

inline constexpr int kLockedFlags = O_RDWR | O_APPEND | O_CLOEXEC;

}  // namespace talvoreen::files::detail

// The module's own source files call these unqualified.
namespace talvoreen::files {
using detail::append_and_close;
using detail::close_keeping_errno;
using detail::close_ok;
using detail::ident_of;
using detail::KeepErrno;
using detail::lock_named;
using detail::kLockedFlags;
using detail::open_retrying;
using detail::read_opened;
using detail::regular_only;
using detail::stale_tmp_names;
using detail::truncate_and_close;
using detail::write_all;
}  // namespace talvoreen::files
