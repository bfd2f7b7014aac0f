// Git lookups: the current commit (cached per root), a file's text at a commit, the last commit
// before a time.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "provenance/provenance.hpp"

namespace talvoreen::provenance {
namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The monotonic clock seam, swapped only by tests before threads start.
std::function<double()>& clock_source() {
  static std::function<double()> source = steady_seconds;
  return source;
}

double monotonic_now() { return clock_source()(); }

// Head cache: root text -> (stamp, answer). Each look-up and each store is one short critical
// section; git runs between them without the lock.
struct HeadCache {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<double, std::optional<std::string>>> entries;
};

HeadCache& head_cache() {
  static HeadCache cache;
  return cache;
}

// Text mode reading of git's output: CR LF and lone CR become LF. Output that is not UTF-8
// cannot be handed on as text, and is reported rather than mangled.
std::string as_text(const std::string& raw) {
  if (!text::is_valid_utf8(raw)) throw DecodeError("git output is not UTF-8 text");
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      out.push_back(raw[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
  }
  return out;
}

// A revision from a request must never read as an option.
bool unsafe_revision(const std::string& rev) { return rev.starts_with("-"); }

std::optional<std::string> show_blob(const std::string& root, const std::string& commit,
                                     const std::string& path, int64_t max_bytes) {
  auto run = run_git(root, {"show", "--end-of-options", commit + ":" + path}, GIT_READ_TIMEOUT);
  if (!run || run->exit_code != 0) return std::nullopt;
  return text::head(run->out, static_cast<size_t>(std::max<int64_t>(max_bytes, 0)));
}

// `relpath` as git wants it: absolute paths made relative to the root (with ".." segments when
// they lie outside it), both sides taken lexically from the working folder.
std::string git_relative(const std::string& root, const std::string& relpath) {
  namespace fs = std::filesystem;
  if (relpath.empty() || relpath.front() != '/') return relpath;
  std::error_code ec;
  const fs::path base = fs::absolute(fs::path(root), ec).lexically_normal();
  const fs::path target = fs::path(relpath).lexically_normal();
  std::string rel = target.lexically_relative(base).generic_string();
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();  // "a/" from a trailing "/."
  return rel.empty() ? "." : rel;
}

std::string last_component(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The one line of `git ls-tree -r --name-only` whose file name is `name`; nullopt when there is
// none or more than one.
std::optional<std::string> unique_tree_match(const std::string& listing, const std::string& name) {
  std::optional<std::string> found;
  for (const std::string& line : text::split(listing, "\n")) {
    if (last_component(line) != name) continue;
    if (found) return std::nullopt;
    found = line;
  }
  return found;
}

}  // namespace

// Standard error is discarded. The child leads its own process group, so a time-out also ends
// whatever git started itself.
std::optional<GitRun> run_git(const std::string& root, std::vector<std::string> args,
                              double timeout) {
  std::vector<std::string> argv{"git", "-C", root};
  for (auto& a : args) argv.push_back(std::move(a));
  process::RunOptions options;
  options.out = process::Output::capture;
  options.err = process::Output::discard;
  options.timeout = timeout;
  options.new_process_group = true;
  const process::RunResult r = process::run(argv, options);
  if (!r.started() || r.timed_out) return std::nullopt;
  GitRun run;
  run.exit_code = r.status.signal == 0 ? r.status.code : -1;
  run.out = as_text(r.out);
  return run;
}

void _set_monotonic_clock(std::function<double()> source) { clock_source() = std::move(source); }
void _reset_monotonic_clock() { clock_source() = steady_seconds; }

void _clear_git_head_cache() {
  HeadCache& cache = head_cache();
  const std::lock_guard lock(cache.mu);
  cache.entries.clear();
}

std::optional<std::string> git_head(const std::string& root) {
  HeadCache& cache = head_cache();
  {
    const std::lock_guard lock(cache.mu);
    const auto it = cache.entries.find(root);
    if (it != cache.entries.end() && monotonic_now() - it->second.first < GIT_HEAD_CACHE_TTL) {
      return it->second.second;
    }
  }
  std::optional<std::string> head;
  if (auto run = run_git(root, {"rev-parse", "--short", "HEAD"}, GIT_HEAD_TIMEOUT);
      run && run->exit_code == 0) {
    std::string stripped = text::strip(run->out);
    if (!stripped.empty()) head = std::move(stripped);
  }
  const std::lock_guard lock(cache.mu);
  cache.entries.insert_or_assign(root, std::make_pair(monotonic_now(), head));
  return head;
}

std::optional<std::string> file_at_commit(const std::string& root, const std::string& commit,
                                          const std::string& relpath, int64_t max_bytes) {
  if (root.empty() || commit.empty() || relpath.empty()) return std::nullopt;
  if (unsafe_revision(commit)) return std::nullopt;
  const std::string path = git_relative(root, relpath);
  if (auto text = show_blob(root, commit, path, max_bytes)) return text;

  // A file moved since, or named with another folder: its name alone, when unique in the tree.
  const std::string name = last_component(path);
  if (name.empty() || name == path) return std::nullopt;
  auto listing =
      run_git(root, {"ls-tree", "-r", "--name-only", "--end-of-options", commit}, GIT_READ_TIMEOUT);
  if (!listing || listing->exit_code != 0) return std::nullopt;
  const auto match = unique_tree_match(listing->out, name);
  if (!match) return std::nullopt;
  return show_blob(root, commit, *match, max_bytes);
}

std::optional<std::string> commit_at_time(const std::string& root, const std::string& iso_ts) {
  if (root.empty() || iso_ts.empty()) return std::nullopt;
  // The time travels inside its option's own argument, so it can never become an option itself.
  auto run = run_git(root, {"rev-list", "-1", "--before=" + iso_ts, "--all"}, GIT_READ_TIMEOUT);
  if (!run) return std::nullopt;
  const std::string name = text::strip(run->out);
  if (name.empty()) return std::nullopt;
  return name.substr(0, 12);
}

}  // namespace talvoreen::provenance
