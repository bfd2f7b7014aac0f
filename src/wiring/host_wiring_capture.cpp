// Codex turn capture: the new lines of this project's Codex transcripts, turned into plain text
// and sent to the daemon's extraction, with a byte cursor per transcript.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/daemon_client.hpp"
#include "platform/ipc.hpp"
#include "platform/session_dirs.hpp"
#include "wiring/host_wiring.hpp"

namespace talvoreen::wiring {

namespace {

namespace fs = std::filesystem;

// ---- the transcripts ----

// The names in a folder that do not begin with a dot, in name order.
std::vector<std::string> visible_names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with('.')) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool is_rollout_name(std::string_view name) {
  constexpr std::string_view kPrefix = "rollout-";
  constexpr std::string_view kSuffix = ".jsonl";
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

struct Transcript {
  std::string path;
  int64_t mtime_ns = 0;
};

// The transcripts exactly `levels` folders below `dir`.
void collect(const std::string& dir, int levels, std::vector<Transcript>& out) {
  for (const std::string& name : visible_names(dir)) {
    const std::string path = files::join(dir, name);
    if (levels > 0) {
      if (files::is_dir(path)) collect(path, levels - 1, out);
      continue;
    }
    if (!is_rollout_name(name) || !files::is_file(path)) continue;
    if (const auto id = files::ident(path)) out.push_back({path, id->mtime_ns});
  }
}

// ---- one transcript's lines ----

// A member that must be text: its text, "" when it is missing or empty, nullopt for any other
// value (the line is then skipped as malformed).
std::optional<std::string> text_member(const Json& obj, std::string_view key) {
  const Json& v = json::get(obj, key);
  if (v.is_string()) return v.get<std::string>();
  if (json::is_empty(v)) return std::string();
  return std::nullopt;
}

std::optional<std::string> user_entry(const Json& payload) {
  const auto message = text_member(payload, "message");
  if (!message) return std::nullopt;
  return text::strip(*message);
}

// The assistant's text parts joined with one space; nullopt for a malformed line.
std::optional<std::string> assistant_text(const Json& payload) {
  const Json& content = json::get(payload, "content");
  std::vector<std::string> parts;
  if (json::is_set(content)) {
    if (!content.is_array()) return std::nullopt;
    for (const Json& item : content) {
      if (!item.is_object()) continue;
      const auto part = text_member(item, "text");
      if (!part) return std::nullopt;
      parts.push_back(*part);
    }
  }
  return text::strip(text::join(parts, " "));
}

std::optional<std::string> tool_entry(const Json& payload, const std::string& kind) {
  std::optional<std::string> name = text_member(payload, "name");
  if (!name) return std::nullopt;
  if (name->empty()) name = kind;
  const Json& args = json::get(payload, "arguments");
  const std::string args_text =
      json::is_empty(args) ? "" : args.is_string() ? args.get<std::string>() : json::render(args);
  return "tool " + *name + ": " + text::head(args_text, kCodexArgsChars);
}

// Adds what one rollout line holds to the delta.
void take_line(std::string_view line, CodexDelta& delta) {
  const std::optional<Json> parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return;
  const Json& type = json::get(*parsed, "type");
  const Json& raw_payload = json::get(*parsed, "payload");
  const Json payload = json::is_empty(raw_payload) ? Json::object() : raw_payload;
  if (!payload.is_object()) return;
  const Json& kind = json::get(payload, "type");
  if (type == "event_msg" && kind == "user_message") {
    const auto message = user_entry(payload);
    if (!message || message->empty()) return;
    delta.entries.push_back("user: " + *message);
    if (delta.goal.empty()) delta.goal = text::head(*message, kCodexGoalChars);
  } else if (type == "response_item" && kind == "message" &&
             json::get(payload, "role") == "assistant") {
    const auto said = assistant_text(payload);
    if (said && !said->empty()) delta.entries.push_back("assistant: " + *said);
  } else if (type == "response_item" && (kind == "function_call" || kind == "local_shell_call")) {
    if (auto entry = tool_entry(payload, kind.get<std::string>())) {
      delta.entries.push_back(std::move(*entry));
    }
  }
}

// The transcript's first line parsed; nullopt when it cannot be read or is not JSON.
std::optional<Json> first_line(const std::string& path) {
  std::optional<files::LineStream> stream = files::LineStream::open(path);
  if (!stream) return std::nullopt;
  const auto line = stream->next();
  if (!line) return std::nullopt;
  return json::parse(text::decode_lossy(line->bytes));
}

// A folder as an absolute path with symbolic links resolved where they exist; the empty text
// stands for the current folder.
std::string canonical_folder(const std::string& p) {
  std::error_code ec;
  const fs::path abs = p.empty() ? fs::current_path(ec) : fs::absolute(p, ec);
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) out = abs.lexically_normal();
  std::string s = out.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Whether a transcript belongs to the project: a "session_meta" first line names its folder.
bool of_project(const Json& first, const std::string& root) {
  if (!first.is_object() || json::get(first, "type") != "session_meta") return true;
  const Json& cwd = json::get(json::get(first, "payload"), "cwd");
  return canonical_folder(cwd.is_string() ? cwd.get<std::string>() : "") ==
         canonical_folder(root);
}

// ---- the requests ----

// Bytes the request line takes for one code point, by the escaping rules of json::render with
// Ascii::escape: '"' and '\\' and the short control escapes two, other controls six, printable
// ASCII one, everything else \uXXXX or a surrogate pair of them.
size_t escaped_size(char32_t cp) {
  if (cp == '"' || cp == '\\' || cp == '\b' || cp == '\t' || cp == '\n' || cp == '\f' ||
      cp == '\r') {
    return 2;
  }
  if (cp < 0x20) return 6;
  if (cp < 0x7f) return 1;
  return cp < 0x10000 ? 6 : 12;
}

// Cuts `s` into pieces whose escaped form takes at most `budget` bytes (at least 12): at the last
// line end that fits, whose "\n" then goes with neither piece, or between two characters when a
// single line is longer than that.
std::vector<std::string_view> cut_pieces(std::string_view s, size_t budget) {
  std::vector<std::string_view> out;
  const auto emit = [&](size_t from, size_t to) {
    if (to > from) out.push_back(s.substr(from, to - from));
  };
  size_t start = 0;
  size_t used = 0;                  // escaped bytes of s[start, pos)
  size_t nl = std::string::npos;    // the last "\n" in the piece
  size_t used_before_nl = 0;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    const std::optional<char32_t> cp = text::next_code_point(s, next);
    if (!cp) next = pos + 1;  // never met: the text was decoded leniently before
    const size_t cost = cp ? escaped_size(*cp) : 6;
    if (used + cost > budget) {
      if (nl != std::string::npos) {
        emit(start, nl);
        used -= used_before_nl + escaped_size('\n');
        start = nl + 1;
      } else {
        emit(start, pos);
        used = 0;
        start = pos;
      }
      nl = std::string::npos;
      continue;
    }
    if (cp == U'\n') {
      nl = pos;
      used_before_nl = used;
    }
    used += cost;
    pos = next;
  }
  emit(start, s.size());
  return out;
}

std::string request_line(const Json& req) { return json::render_line(req, json::Ascii::escape); }

Json extract_request(const std::string& root, std::string_view transcript,
                     const std::string& goal) {
  return Json{{"op", "extract"},
              {"ws", "codex"},
              {"root", root},
              {"transcript", std::string(transcript)},
              {"goal", goal}};
}

// ---- one run ----

// Sends one transcript's new text; false when the daemon could not be reached, so the run stops
// and the transcript's cursor stays.
bool send_all(const std::vector<std::string>& lines, const std::string& endpoint, double timeout,
              int& count) {
  try {
    for (const std::string& line : lines) {
      daemon_client::send_only(endpoint, line, timeout);
      ++count;
    }
  } catch (const ipc::OsError&) {
    return false;
  }
  return true;
}

CaptureRun ingest(const std::string& root, Json& cursors, double timeout) {
  CaptureRun run;
  for (const std::string& path : _codex_transcripts()) {
    const std::optional<files::FileIdent> id = files::ident(path);
    if (!id) continue;
    const int64_t cursor = std::max<int64_t>(0, json::to_int(json::get(cursors, path)).value_or(0));
    if (id->size <= cursor) continue;
    const std::optional<Json> first = first_line(path);
    if (!first) continue;
    if (!of_project(*first, root)) {
      cursors[path] = id->size;
      continue;
    }
    const std::optional<CodexDelta> delta = _codex_delta(path, static_cast<uint64_t>(cursor));
    if (!delta) continue;
    const std::string transcript = text::strip(text::join(delta->entries, "\n"));
    if (text::length(transcript) < kCodexMinText) {
      cursors[path] = delta->end;
      continue;
    }
    const std::string endpoint = session_dirs::memory_sock(std::nullopt, root);
    if (endpoint.empty() || !files::exists(endpoint) ||
        !send_all(_codex_requests(root, transcript, delta->goal), endpoint, timeout, run.sent)) {
      run.unanswered = true;
      break;
    }
    cursors[path] = delta->end;
  }
  return run;
}

}  // namespace

std::string _codex_cursors_path() { return files::join(_root_dir(), "codex-capture-cursors.json"); }

std::vector<std::string> _codex_transcripts() {
  const std::string sessions = files::join(files::home_dir(), ".codex", "sessions");
  std::vector<Transcript> found;
  collect(sessions, 3, found);
  collect(sessions, 2, found);
  std::stable_sort(found.begin(), found.end(), [](const Transcript& a, const Transcript& b) {
    return a.mtime_ns < b.mtime_ns;
  });
  std::vector<std::string> out;
  const size_t skip = found.size() > kCodexNewest ? found.size() - kCodexNewest : 0;
  for (size_t i = skip; i < found.size(); ++i) out.push_back(std::move(found[i].path));
  return out;
}

std::optional<CodexDelta> _codex_delta(const std::string& path, uint64_t from) {
  std::optional<files::LineStream> stream = files::LineStream::open(path, from);
  if (!stream) return std::nullopt;
  CodexDelta delta;
  delta.end = from;
  while (const auto line = stream->next()) {
    // A line without its line end is still being written: the next run reads it whole.
    if (!line->ended) break;
    delta.end += line->bytes.size() + 1;
    take_line(text::decode_lossy(line->bytes), delta);
  }
  if (stream->error() != 0) return std::nullopt;
  return delta;
}

std::vector<std::string> _codex_requests(const std::string& root, std::string_view transcript,
                                         const std::string& goal, size_t max_line_bytes) {
  const size_t fixed = request_line(extract_request(root, "", goal)).size();
  constexpr size_t kLeast = 12;  // room for any one character
  if (max_line_bytes < fixed + kLeast) {
    throw WiringError("the project path is too long for an extract request: " + root);
  }
  std::vector<std::string> lines;
  for (std::string_view piece : cut_pieces(transcript, max_line_bytes - fixed)) {
    lines.push_back(request_line(extract_request(root, piece, goal)));
  }
  return lines;
}

CaptureRun codex_delta_ingest(const std::string& root, double send_timeout) {
  if (flag("codex", "capture", "local") == "off") return {};
  const std::string path = _codex_cursors_path();
  CaptureRun run;
  // The whole run holds the cursor file's lock, so two runs never send the same text twice.
  const bool saved = files::rewrite_locked(path, [&](const std::string& current) {
    std::optional<Json> cursors = json::parse(current);
    if (!cursors || !cursors->is_object()) cursors = Json::object();
    run = ingest(root, *cursors, send_timeout);
    return std::optional<std::string>(json::render(*cursors, json::Ascii::escape));
  });
  if (!saved) {
    throw WiringError("cannot save the Codex capture cursors in " + path + ": " +
                      files::write_error_text(errno));
  }
  return run;
}

CaptureRun sync(std::string_view agent, const std::string& root) {
  CaptureRun run = agent == "codex" ? codex_delta_ingest(root) : CaptureRun{};
  run.agents = _refresh_inject(agent, root);
  return run;
}

}  // namespace talvoreen::wiring
