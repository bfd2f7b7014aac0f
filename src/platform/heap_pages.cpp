#include "platform/heap_pages.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <utility>

namespace talvoreen::heap_pages {

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
// Huge pages for the heap, and heap growth in steps of 32 MB: the daemon's load runs on a thread
// whose heap grows in steps of a few pages otherwise, none of them wide enough for a huge page.
// Blocks under 4 MB come from the heap: a fixed top_pad stops the allocator from raising that
// bound itself, and a request's score arrays, mapped and unmapped afresh each time, would cost
// page faults (huge pages cleared) on every retrieval. One heap for all threads: each further
// heap keeps huge pages and a growth step of its own, for a daemon that serves a few requests at
// a time (per-thread caches keep small blocks off the shared lock).
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kSettings = {
    {{"glibc.malloc.hugetlb", "1"},
     {"glibc.malloc.top_pad", "33554432"},
     {"glibc.malloc.mmap_threshold", "4194304"},
     {"glibc.malloc.arena_max", "1"}}};
// Carries the caller's GLIBC_TUNABLES over the new start: "unset", or "set:" and its value.
constexpr const char* kCallerTunables = "TALVOREEN_CALLER_TUNABLES";

// The program's own file. Started again through it, the process keeps its name in ps, top and
// pgrep; started through /proc/self/exe it would be called "exe".
std::optional<std::string> own_path() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

void put_back(const std::optional<std::string>& value) {
  if (value) {
    ::setenv(kTunables, value->c_str(), 1);
  } else {
    ::unsetenv(kTunables);
  }
}

}  // namespace

std::optional<std::string> tunables_with_huge_pages(std::optional<std::string_view> current) {
  const std::string_view have = current.value_or("");
  std::string out(have);
  bool added = false;
  for (const auto& [name, value] : kSettings) {
    if (have.find(name) != std::string_view::npos) continue;  // the caller's own choice stands
    if (!out.empty()) out += ':';
    out += std::string(name) + "=" + std::string(value);
    added = true;
  }
  if (!added) return std::nullopt;
  return out;
}

void start_with_huge_pages(char** argv) {
#if defined(__linux__) && defined(__GLIBC__)
  if (const char* caller = std::getenv(kCallerTunables)) {
    const std::string_view was = caller;
    put_back(was.starts_with("set:") ? std::optional<std::string>(was.substr(4)) : std::nullopt);
    ::unsetenv(kCallerTunables);
    return;
  }
  const char* now = std::getenv(kTunables);
  const std::optional<std::string> current = now ? std::optional<std::string>(now) : std::nullopt;
  const std::optional<std::string> wanted = tunables_with_huge_pages(current);
  if (!wanted || argv == nullptr || argv[0] == nullptr) return;
  ::setenv(kCallerTunables, current ? ("set:" + *current).c_str() : "unset", 1);
  ::setenv(kTunables, wanted->c_str(), 1);
  if (const std::optional<std::string> self = own_path()) ::execv(self->c_str(), argv);
  // The file may be gone (replaced by an upgrade while it ran): its open image still serves.
  ::execv("/proc/self/exe", argv);
  // Not started again: go on as we are, with the environment as we found it.
  ::unsetenv(kCallerTunables);
  put_back(current);
#else
  (void)argv;
#endif
}

}  // namespace talvoreen::heap_pages
