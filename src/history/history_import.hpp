#pragma once
// Past sessions: readers of Claude Code and Codex transcripts, model-id sniffing, the per-project
// sessions.jsonl ledger of how much of each transcript memory holds, and the smoothed backfill
// rate and text-ratio files of the data root.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/platform.hpp"

namespace talvoreen::history_import {

// =============================================================================================
// Transcript readers
//
// A transcript is JSON Lines written by an agent host, one object per line ending in "\n". The
// readers stream it line by line from any byte offset, holding one line at a time, so a walk of
// any transcript needs memory bounded by its longest line. Lines split at "\n" only: U+2028 and
// the other Unicode line breaks inside strings belong to their line. Invalid UTF-8 is replaced by
// U+FFFD; a line that is not a JSON object (blank, cut by the start offset, still being written)
// is skipped.

// One user or assistant message. `end` is the byte offset just after the message's line (after
// its "\n"; the file size for a last line without one): a walk started there continues with the
// next line.
struct TranscriptMessage {
  std::string role;       // "user" or "assistant"
  std::string text;       // never empty, no white space at either end
  std::string timestamp;  // the line's "timestamp", "" when it has none
  int64_t end = 0;
  bool operator==(const TranscriptMessage&) const = default;
};

enum class TranscriptFormat { claude_code, codex };

// A lazy walk over one transcript: the file is opened when the first message is asked for and
// closed when the walk ends or the reader is dropped.
class MessageReader {
 public:
  // A negative start offset reads from the beginning.
  MessageReader(std::string path, int64_t start_byte, TranscriptFormat format);

  // The next message, or nullopt at the end of the file. Throws std::system_error when the file
  // cannot be opened or read; no message follows such an error.
  std::optional<TranscriptMessage> next();

  // Where a later walk may resume without skipping anything: just after the last complete line
  // read so far, a complete line being one that ends in "\n", or a last line without it that is
  // a whole JSON object. A half-written last line is never passed, so it is read again once it
  // is whole. The start offset until a complete line has been read.
  int64_t resume_offset() const { return resume_; }

  const std::string& path() const { return path_; }
  TranscriptFormat format() const { return format_; }

 private:
  std::string path_;
  TranscriptFormat format_;
  int64_t pos_ = 0;     // file offset just after the last line read
  int64_t resume_ = 0;  // see resume_offset()
  bool opened_ = false;
  std::optional<files::LineStream> lines_;
};

// The message of one parsed transcript line, by the rules of each format; nullopt for every line
// that holds no user or assistant text. `end` is left 0.
std::optional<TranscriptMessage> _claude_code_message(const Json& line);
std::optional<TranscriptMessage> _codex_message(const Json& line);

// True for a path that runs through a ".codex" folder ("/.codex/" also matches paths written
// with forward slashes on Windows).
bool _is_codex_transcript(std::string_view path, Platform platform = running_platform());

// The reader for the transcript's format, chosen by its path.
MessageReader _iter_session_messages(const std::string& path, int64_t start_byte = 0);
MessageReader _iter_transcript_messages(const std::string& path, int64_t start_byte = 0);
MessageReader _iter_codex_messages(const std::string& path, int64_t start_byte = 0);

// Model ids: the value of the last `"model": "<id>"` in a text (3 to 64 word characters or
// . : / -, the first a word character).
inline constexpr int64_t SNIFF_WINDOW = 262144;
std::optional<std::string> _model_from_text(std::string_view text);
// The newest model id in the last `cap` bytes of a file, else the last one in its first `cap`
// bytes; nullopt when neither names one or the file cannot be read. Reads at most 2 x cap.
std::optional<std::string> _model_from_file(const std::string& path, int64_t cap = SNIFF_WINDOW);

// A transcript timestamp as a date-time: ISO 8601 with "Z" read as "+00:00", an offset kept,
// none giving a naive value. Anything that does not parse (empty, null, not a date) gives the
// current time in UTC. Never throws.
timeutil::DateTime _parse_iso_dt(const Json& ts);

// =============================================================================================
// Sessions ledger (sessions.jsonl in the project memory directory)
//
// One JSON object per line, appended only. The latest line of a session is its state. Backfill
// checkpoints carry, in order: session, path, covered_bytes, total_bytes, text_bytes, at,
// src "backfill" and, while a live boundary holds, live_from. Live records carry session, path,
// covered_bytes, live_from, live_end, live_at, total_bytes, at and src "live". Appends are one
// write of one whole line under the memory store's log-write lock and the file's advisory lock,
// starting on a fresh line after a torn one; readers skip every line that is not a whole JSON
// object, so a torn or damaged line costs that line only.

std::string _sessions_ledger_path(const std::string& mem_dir);
// Session id -> its latest record, ids in the order of their first line (a Json object). A
// missing or unreadable file gives {}; lines that are not JSON objects (invalid UTF-8 included)
// and records without a non-empty text "session" are skipped.
Json _read_sessions_ledger(const std::string& mem_dir);
// Appends `rec` (a map; TypeError otherwise) as one line, creating mem_dir when missing. False
// when a file-system error lost the record; render errors (DecodeError) reach the caller before
// anything is written.
bool _ledger_append(const std::string& mem_dir, const Json& rec);
// Empties the ledger under the same locks as an append, so no line is half-cut. True when the
// file is empty or missing afterwards.
bool _truncate_sessions_ledger(const std::string& mem_dir);

// Ledger values are byte offsets and sizes of transcripts; none reaches 2^61, and within it the
// ledger's sums and differences of two offsets cannot overflow.
inline constexpr int64_t kLedgerIntBound = int64_t{1} << 61;

// A ledger key read as an integer: 0 when missing, null, false, 0 or empty; a value beyond
// kLedgerIntBound either way reads as the bound; a value that holds no whole number throws
// ValueError.
int64_t _ledger_int(const Json& rec, std::string_view key);
// The time that says whether a state is recent: its "live_at", or "at" when that is missing or
// empty ("" when neither is a text).
std::string _live_time(const Json& state);
// The session id of a transcript: its file name without everything from its last "." on (a name
// without "." stays whole, and ".jsonl" gives "").
std::string _live_session_id(std::string_view transcript_path);

// The live record after a captured turn of `turn_bytes` UTF-8 bytes, from the session's state
// (an empty map for none), the transcript's size now, and whether the state is recent. A window
// that went stale is closed once the transcript grew past it, and a new one starts at the turn.
Json _live_record(const Json& state, const std::string& session, const std::string& transcript_path,
                  int64_t size, int64_t turn_bytes, bool recent, const std::string& now_iso);

// A state as the session report shows it: a live window counts as covered up to the end of the
// file while live capture is on and the state recent, else only the window itself. `file_size`
// is the transcript's size now, nullopt when it cannot be examined ("total_bytes" stands in).
Json _reported_state(const Json& state, std::optional<int64_t> file_size, bool live_capture_on,
                     bool recent);

// =============================================================================================
// Backfill rate and text-ratio files (data root; one pair for every project)
//
// Each holds one number without a line end: the rate "%.1f" in transcript bytes per second, the
// ratio "%.4f" in message-text bytes per transcript byte (0 to 1). 0.0 means no measurement.
// Saves smooth a sample into the stored value (0.6 old + 0.4 new, the first sample unsmoothed)
// and replace the file atomically, so a reader sees the old value or the new one, never a
// half-written file. No function here reports a file-system error.

std::string _rate_file();
std::string _text_ratio_file();
double _load_backfill_rate();
double _load_text_ratio();
void _save_backfill_rate(double bps);
void _save_text_ratio(double ratio);

}  // namespace talvoreen::history_import
