/*
 * Turns a hook's surroundings (standard input, environment variables, data root, transcript file)
 * into plain values, and hands failures back as values too, so a caller can branch on them. The
 * bytes from read_stdin feed parse_payload, whose object then serves payload_text and
 * project_root; the root found there goes on to endpoint_path. Flag checks pass through
 * data_root_file, so an unknown data root reads as a flag that is not set. The functions here keep
 * no state of their own between calls.
 */
#include "hooks/hook_support.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/session_dirs.hpp"

namespace talvoreen::hooks {

bool skip_memory() { return env::is_set("TALVOREEN_SKIP_MEMORY"); }

bool is_subprocess() { return env::is_set("TALVOREEN_SUBPROCESS"); }

std::optional<std::string> read_stdin(size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;  // an unreadable input reads as what has come so far
    // The text held never exceeds max_bytes, so this unsigned difference cannot wrap, as a sum
    // with a huge limit could. With a limit of 10 and 8 bytes held, a read of 2 still fits and a
    // read of 3 gives nullopt.
    if (static_cast<size_t>(n) > max_bytes - out.size()) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

void write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

Json parse_payload(std::string_view bytes) {
  std::optional<Json> parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

std::string payload_text(const Json& payload, std::string_view key) {
  const Json& v = json::get(payload, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string project_root(const Json& payload) {
  if (auto dir = env::value("CLAUDE_PROJECT_DIR")) return *dir;
  if (std::string cwd = payload_text(payload, "cwd"); !cwd.empty()) return cwd;
  std::string buf(4096, '\0');
  // ERANGE means the path did not fit, so the buffer doubles (4096, 8192, ...) until it does;
  // other errors end the search.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  // Cuts the buffer at the terminating NUL, or the padding would stay in the path.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

std::string workspace_id() { return env::value("TALVOREEN_WORKSPACE_ID").value_or(""); }

std::optional<std::string> endpoint_path(const std::string& root) {
  if (auto sock = env::value("TALVOREEN_MEMORY_SOCK")) return sock;
  try {
    return session_dirs::memory_sock(std::nullopt, root);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> data_root() {
  try {
    return session_dirs::TALVOREEN_ROOT();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> data_root_file(std::string_view name) {
  const auto root = data_root();
  if (!root) return std::nullopt;
  return files::join(*root, name);
}

bool data_root_has(std::string_view name) {
  const auto path = data_root_file(name);
  return path && files::exists(*path);
}

bool memory_disabled() { return data_root_has("memory-disabled"); }

files::ReadResult read_small_file(const std::string& path) {
  return files::read_regular(path, files::kSmallFileMax);
}

std::optional<std::string> read_last_bytes(const std::string& path, uint64_t max_bytes) {
  if (path.empty()) return std::nullopt;
  const auto file = files::RegularFile::open(path);
  if (!file) return std::nullopt;
  const auto size = file->size();
  if (!size) return std::nullopt;
  // The size is taken once, so bytes appended later are left out: 1000 bytes with a limit of 300
  // read 300 from offset 700. That offset may fall inside a line or a character.
  const uint64_t start = *size > max_bytes ? *size - max_bytes : 0;
  files::ReadResult read = file->read(start, *size - start);
  if (!read.ok) return std::nullopt;
  return std::move(read.data);
}

std::vector<std::string> transcript_lines(std::string_view bytes) {
  // Decoding comes first because some line boundaries, such as U+2028, take several bytes in
  // UTF-8.
  return text::splitlines(text::decode_lossy(bytes));
}

std::string collapse_space(std::string_view s) { return text::join(text::split_ws(s), " "); }

}  // namespace talvoreen::hooks
