#pragma once
// Internals shared by the files module's source files (plain files and memory folders): errno
// kept across cleanup, whole writes, opens retried on EINTR, reads of open descriptors, and the
// checks every file of a memory folder passes.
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

// Appends `bytes` (whole lines) to the open descriptor (opened O_APPEND) with one write, after a
// "\n" when the file does not end on one (a torn line left by a killed writer); a write that
// cannot be finished is cut back to where it began.
bool append_fresh(int fd, std::string_view bytes);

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

inline constexpr int kLockedFlags = O_RDWR | O_APPEND | O_CLOEXEC;

// After a failed open of `name` in the folder `dirfd` (errno `err`; `path` names it in messages):
// a link or a file of another type there is refused (logged, errno set as Folder says); any other
// failure keeps its errno.
void explain_open_failure(int dirfd, const std::string& name, const std::string& path, int err);
// Whether an opened file (`st` its status) may be one of a memory folder: a regular file of this
// user (or root); refused otherwise, as Folder says.
bool acceptable_file(const struct stat& st, const std::string& path);
// Whether the open folder `fd` (at `path`) belongs to this user (or root); refused otherwise.
bool is_own_folder(int fd, const std::string& path);

// What this thread's last failure to take or keep a lock was, in words for a user, for
// failure_text: noted with its errno (0 and "" forget it), and given back only for that errno.
void note_lock_failure(int err, std::string text);
std::string lock_failure_text(int err);

}  // namespace talvoreen::files::detail

// The module's own source files call these unqualified.
namespace talvoreen::files {
using detail::append_and_close;
using detail::close_keeping_errno;
using detail::close_ok;
using detail::ident_of;
using detail::KeepErrno;
using detail::kLockedFlags;
using detail::open_retrying;
using detail::read_opened;
using detail::regular_only;
using detail::stale_tmp_names;
using detail::truncate_and_close;
using detail::write_all;
}  // namespace talvoreen::files
