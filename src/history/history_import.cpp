// Transcript readers, model-id sniffing and transcript timestamps.
#include "history/history_import.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "common/files.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace talvoreen::history_import {

namespace {

// Compares by exact string value, and a non-string never matches, so callers may pass whatever
// value a member lookup gave.
bool is_text(const Json& v, std::string_view s) {
  return v.is_string() && v.get_ref<const std::string&>() == s;
}

// A text member, "" when it is missing or not a text.
std::string_view text_of(const Json& obj, std::string_view key) {
  const Json& v = json::get(obj, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

// One transcript line as JSON; invalid UTF-8 is replaced rather than losing the line.
std::optional<Json> parse_line(std::string_view bytes) {
  std::optional<Json> obj = json::parse(bytes);
  // The lossy decode is tried only after a failed parse of bytes that are not valid UTF-8. Valid
  // UTF-8 that fails to parse is not JSON, and decoding it again would change nothing.
  if (!obj && !text::is_valid_utf8(bytes)) obj = json::parse(text::decode_lossy(bytes));
  return obj;
}

// Reminder blocks the host injects into user turns; an opening tag without a closing one stays.
const Regex& system_reminder_re() {
  // The lazy match ends at the nearest closing tag, so text between two reminder blocks survives,
  // and kDotAll lets one block span several lines.
  static const Regex re("<system-reminder>.*?</system-reminder>", Regex::kDotAll);
  return re;
}

const Regex& model_re() {
  // Captures a quoted value of 3 to 64 characters: one word character, then 2 to 63 more from the
  // class. A value that starts with another character, such as "<", does not match.
  static const Regex re(R"re("model"\s*:\s*"([\w][\w.:/-]{2,63})")re");
  return re;
}

std::string join_texts(const std::vector<std::string_view>& parts, std::string_view sep,
                       bool skip_empty) {
  std::string out;
  // A flag instead of testing whether out is empty, because a leading empty part must still be
  // followed by its separator: "" and "a" joined with " " give " a" when empties are kept, "a"
  // when they are skipped.
  bool first = true;
  for (const std::string_view part : parts) {
    if (skip_empty && part.empty()) continue;
    if (!first) out += sep;
    out += part;
    first = false;
  }
  return out;
}

std::optional<TranscriptMessage> message(std::string_view role, std::string text,
                                         const Json& line) {
  // Empty text means no message, which makes MessageReader::next() go on to the following line.
  if (text.empty()) return std::nullopt;
  return TranscriptMessage{std::string(role), std::move(text),
                           std::string(text_of(line, "timestamp")), 0};
}

[[noreturn]] void throw_file_error(int err, const std::string& what, const std::string& path) {
  throw std::system_error(err, std::generic_category(), what + " " + path);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Message rules of the two formats

std::optional<TranscriptMessage> _claude_code_message(const Json& line) {
  const Json& type = json::get(line, "type");
  // Passing this check also proves that type is a string, which the get_ref at the end relies on.
  if (!is_text(type, "user") && !is_text(type, "assistant")) return std::nullopt;
  const Json& content = json::get(json::get(line, "message"), "content");
  // These views point into line, so they are joined into an owned string before returning.
  std::vector<std::string_view> texts;
  if (content.is_string()) {
    texts.push_back(content.get_ref<const std::string&>());
  } else if (content.is_array()) {
    for (const Json& block : content) {
      if (block.is_object() && is_text(json::get(block, "type"), "text")) {
        texts.push_back(text_of(block, "text"));
      }
    }
  }
  const std::string joined = join_texts(texts, "\n", /*skip_empty=*/true);
  // Reminders are removed after joining and before stripping, so a turn made only of reminders
  // becomes empty and is dropped.
  return message(type.get_ref<const std::string&>(),
                 text::strip(system_reminder_re().sub(joined, "")), line);
}

std::optional<TranscriptMessage> _codex_message(const Json& line) {
  const Json& type = json::get(line, "type");
  const Json& payload = json::get(line, "payload");
  const Json& kind = json::get(payload, "type");
  // User turns are taken from event_msg lines and assistant turns from response_item lines; a
  // response_item with another role yields nothing.
  if (is_text(type, "event_msg") && is_text(kind, "user_message")) {
    return message("user", text::strip(text_of(payload, "message")), line);
  }
  if (is_text(type, "response_item") && is_text(kind, "message") &&
      is_text(json::get(payload, "role"), "assistant")) {
    // Every object part adds its separator, also one without text.
    std::vector<std::string_view> parts;
    const Json& content = json::get(payload, "content");
    if (content.is_array()) {
      for (const Json& part : content) {
        if (part.is_object()) parts.push_back(text_of(part, "text"));
      }
    }
    // Empty parts are kept: "a", a part without text and "b" give "a", two spaces, "b". Only the
    // outer ends are stripped.
    return message("assistant", text::strip(join_texts(parts, " ", /*skip_empty=*/false)), line);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The line walk

MessageReader::MessageReader(std::string path, int64_t start_byte, TranscriptFormat format)
    : path_(std::move(path)),
      format_(format),
      pos_(std::max<int64_t>(start_byte, 0)),
      resume_(pos_) {}

std::optional<TranscriptMessage> MessageReader::next() {
  if (!opened_) {
    // Set before the open, so a failed open throws once and later calls return nothing instead of
    // trying again.
    opened_ = true;
    lines_ = files::LineStream::open(path_, static_cast<uint64_t>(pos_));
    if (!lines_) throw_file_error(errno, "cannot open transcript", path_);
  }
  if (!lines_) return std::nullopt;
  while (const std::optional<files::LineStream::Line> line = lines_->next()) {
    // The extra 1 is the line end, which bytes leaves out: from 100, a 20-byte line moves pos_ to
    // 121 when ended, to 120 when not.
    pos_ += static_cast<int64_t>(line->bytes.size()) + (line->ended ? 1 : 0);
    const std::optional<Json> obj = parse_line(line->bytes);
    const bool whole = obj && obj->is_object();
    // An unterminated last line that does not parse to an object may still be being written, so
    // resume_ stays at its start and a later read can take it whole. A terminated line is passed
    // even when unreadable, or reading would stick there.
    if (line->ended || whole) resume_ = pos_;
    if (!whole) continue;
    std::optional<TranscriptMessage> msg =
        format_ == TranscriptFormat::codex ? _codex_message(*obj) : _claude_code_message(*obj);
    if (!msg) continue;
    msg->end = pos_;
    return msg;
  }
  // The error must be fetched before reset() destroys the stream. With lines_ empty, further calls
  // return nothing.
  const int err = lines_->error();
  lines_.reset();  // closes the file
  if (err != 0) throw_file_error(err, "cannot read transcript", path_);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Reader choice

bool _is_codex_transcript(std::string_view path, Platform platform) {
  const std::string sep = platform == Platform::windows ? "\\" : "/";
  const std::string native = sep + ".codex" + sep;
  return path.find(native) != std::string_view::npos ||
         path.find("/.codex/") != std::string_view::npos;
}

MessageReader _iter_session_messages(const std::string& path, int64_t start_byte) {
  // The path alone decides the format; the contents are not looked at.
  if (_is_codex_transcript(path)) return _iter_codex_messages(path, start_byte);
  return _iter_transcript_messages(path, start_byte);
}

MessageReader _iter_transcript_messages(const std::string& path, int64_t start_byte) {
  return MessageReader(path, start_byte, TranscriptFormat::claude_code);
}

MessageReader _iter_codex_messages(const std::string& path, int64_t start_byte) {
  return MessageReader(path, start_byte, TranscriptFormat::codex);
}

// ---------------------------------------------------------------------------------------------
// Model sniffing

std::optional<std::string> _model_from_text(std::string_view text) {
  // Recurses at most once, since the decoded text is valid UTF-8.
  if (!text::is_valid_utf8(text)) return _model_from_text(text::decode_lossy(text));
  std::optional<std::string> last;
  // Later matches overwrite earlier ones, so the model named last in the text wins.
  for (const Regex::Match& m : model_re().finditer(text)) last = std::string(m.str(1));
  return last;
}

std::optional<std::string> _model_from_file(const std::string& path, int64_t cap) {
  const auto id = files::ident(path);
  if (!id) return std::nullopt;
  const uint64_t window = static_cast<uint64_t>(std::max<int64_t>(cap, 0));
  // With size 1000 and cap 300 the tail starts at 700; with size 200 it starts at 0 and covers the
  // whole file.
  const uint64_t start = static_cast<uint64_t>(std::max<int64_t>(id->size - cap, 0));
  // A transcript path is outside input: a FIFO there is refused, never waited on.
  const auto file = files::RegularFile::open(path);
  if (!file) return std::nullopt;
  const files::ReadResult tail = file->read(start, window);
  if (!tail.ok) return std::nullopt;
  std::optional<std::string> found = _model_from_text(tail.data);
  if (found && !found->empty()) return found;
  // A tail read from offset 0 already was the head.
  if (start == 0) return std::nullopt;
  const files::ReadResult head = file->read(0, window);
  if (!head.ok) return std::nullopt;
  // Reached only when the tail named no model; here too the last match within the window wins.
  return _model_from_text(head.data);
}

// ---------------------------------------------------------------------------------------------
// Timestamps

namespace {

timeutil::DateTime parse_iso_text(std::string_view ts) {
  // Turns a UTC suffix into a numeric offset: "10:00:00Z" becomes "10:00:00+00:00". Text that
  // still does not parse gives the current time, so callers cannot tell a bad timestamp from a
  // fresh one.
  const std::string normal = text::replace_all(ts, "Z", "+00:00");
  if (std::optional<timeutil::DateTime> dt = timeutil::parse_iso(normal)) return *dt;
  return timeutil::now_dt();
}

}  // namespace

timeutil::DateTime _parse_iso_dt(const Json& ts) {
  if (ts.is_string()) return parse_iso_text(ts.get_ref<const std::string&>());
  try {
    // Other JSON types are parsed through their text form, and an exception on the way also ends
    // in the current time.
    return parse_iso_text(json::to_text(ts));
  } catch (const std::exception&) {
    return timeutil::now_dt();
  }
}

}  // namespace talvoreen::history_import
