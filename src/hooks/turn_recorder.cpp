#include "hooks/turn_recorder.hpp"

#include <chrono>
#include <exception>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "hooks/hook_support.hpp"
#include "platform/daemon_client.hpp"

namespace talvoreen::hooks::turn_recorder {

namespace {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The cursor's byte count when it is a usable integer: above 0 and not beyond the file's `size`
// (a transcript that shrank was rewritten, and is captured as if it had no cursor).
std::optional<uint64_t> usable_cursor(const Json& record, uint64_t size) {
  const Json& last = json::get(record, "size");
  uint64_t value = 0;
  if (last.is_number_unsigned()) {
    value = last.get<uint64_t>();
  } else if (last.is_number_integer()) {
    const int64_t v = last.get<int64_t>();
    if (v <= 0) return std::nullopt;
    value = static_cast<uint64_t>(v);
  } else {
    return std::nullopt;
  }
  if (value == 0 || value > size) return std::nullopt;
  return value;
}

// Seconds since the cursor's capture; a missing or non-numeric "at" counts as 0 (long ago).
double at_of(const Json& record) {
  const Json& at = json::get(record, "at");
  return at.is_number() ? at.get<double>() : 0.0;
}

}  // namespace

Tail _tail(const std::string& path, uint64_t cap) {
  if (path.empty()) return {};
  const auto file = files::RegularFile::open(path);
  if (!file) return {};
  const auto size = file->size();
  if (!size) return {};
  uint64_t start = *size > cap ? *size - cap : 0;

  const auto cf = _cursor_file();
  const Json cursors = cf ? _load_cursors(*cf) : Json::object();
  const Json& record = json::get(cursors, path);
  if (const auto last = usable_cursor(record, *size)) {
    if (*last >= *size) return {};  // nothing appended since
    if (now_seconds() - at_of(record) < CAPTURE_MIN_INTERVAL_SEC) return {};
    if (*last > CURSOR_OVERLAP) start = std::max(start, *last - CURSOR_OVERLAP);
  }

  const files::ReadResult read = file->read(start, *size - start);
  if (!read.ok) return {};
  return {text::decode_lossy(read.data), *size};
}

std::optional<std::string> _sock(const std::string& root) { return endpoint_path(root); }

bool _memory_disabled() { return memory_disabled(); }

std::string _extraction_mode() {
  if (const auto path = data_root_file("memory-extraction-mode")) {
    const files::ReadResult read = read_small_file(*path);
    if (read.ok && text::is_valid_utf8(read.data)) {
      const std::string word = text::strip(read.data);
      if (word == "local" || word == "off") return word;
      if (word == "agent" || word == "hybrid") return "local";  // both keep live capture on
    }
  }
  return env::raw("TALVOREEN_MEMORY_EXTRACTION").value_or("local");
}

std::string extract_request(const std::string& ws, const std::string& root,
                            const std::string& transcript, const std::string& transcript_path,
                            const std::string& goal) {
  Json req = Json::object();
  req["op"] = "extract";
  req["ws"] = ws;
  req["root"] = root;
  req["transcript"] = transcript;
  req["transcript_path"] = transcript_path;
  req["goal"] = goal;
  return json::render_line(req, json::Ascii::escape);
}

void capture(std::string_view input) {
  const Json payload = parse_payload(input);
  const std::string root = project_root(payload);
  const std::string tpath = payload_text(payload, "transcript_path");
  const Tail tail = _tail(tpath);
  if (tail.text.empty()) return;
  const std::string goal = _current_goal(tpath, tail.text);
  const auto endpoint = _sock(root);
  if (!endpoint || !files::exists(*endpoint)) return;  // the hook never starts the daemon
  try {
    const std::string line = extract_request(workspace_id(), root, tail.text, tpath, goal);
    daemon_client::send_only(*endpoint, line, CONNECT_TIMEOUT);
  } catch (const std::exception&) {
    return;  // not sent: the cursor stays, and the next run offers the same text again
  }
  _commit_cursor(tpath, tail.size);
}

int main() {
  if (skip_memory() || is_subprocess()) return 0;
  process::ignore_sigpipe();  // a daemon gone mid-send is an error to handle, never a signal
  try {
    if (_memory_disabled()) return 0;
    if (env::raw("TALVOREEN_MEMORY_AUTOCAPTURE").value_or("1") == "0") return 0;
    if (_extraction_mode() == "off") return 0;
    // Standard input is read only once every switch lets the run go on; a payload too big for
    // any request is none, and nothing is sent.
    if (const std::optional<std::string> input = read_stdin()) capture(*input);
  } catch (...) {
  }
  return 0;
}

}  // namespace talvoreen::hooks::turn_recorder
