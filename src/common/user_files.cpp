#include "common/user_files.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/files.hpp"

namespace talvoreen::user_files {

namespace {

constexpr int kMaxLinks = 40;  // as many as the kernel follows before ELOOP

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
  const mode_t mode = existed ? st.st_mode & 07777 : 0666;
  if (!files::replace_atomically(*target, bytes, files::unique_tmp_path(*target), mode)) {
    return false;
  }
  // The new file was made with the old bits less the umask (never more than the old bits); the
  // file is ours now, so the old bits themselves are set back.
  return !existed || ::chmod(target->c_str(), mode) == 0;
}

}  // namespace talvoreen::user_files
