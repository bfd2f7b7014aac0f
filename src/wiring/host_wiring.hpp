#pragma once
// The agent host wiring: per-agent flags in the data root, managed blocks in files that belong to
// users and agent hosts, Codex's configuration, the memory block of a project's AGENTS.md, and
// the capture of Codex turns. The product command (product_command.hpp) is its only caller; the
// functions print nothing and hand back report lines, counts and truth values.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "platform/daemon_client.hpp"

namespace talvoreen::wiring {

// A failure that reaches the product command: what() names the file and the reason. Bytes that
// are not UTF-8 where text is read come as DecodeError (common/errors.hpp).
struct WiringError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- Per-agent flags -------------------------------------------------------------------------
// One small text file per agent host and setting in the data root. For "claude" three settings
// keep the older names that the hooks and the daemon read too.

inline constexpr std::array<std::string_view, 2> AGENTS{"claude", "codex"};

struct LegacyFlag {
  std::string_view key;
  std::string_view file;
};
inline constexpr std::array<LegacyFlag, 3> _LEGACY{{{"capture", "memory-extraction-mode"},
                                                    {"inject", "memory-inject"},
                                                    {"context", "memory-context-size"}}};

// The data root, looked up at every call.
std::string _root_dir();
// The flag file's bare name: the legacy name for "claude" (exact case), else
// "memory-<agent>-<key>".
std::string _flag_name(std::string_view agent, std::string_view key);
// The flag's text stripped and lower-cased; `dflt` unchanged when the file is missing, empty,
// blank or cannot be read. Bytes that are not UTF-8 throw DecodeError.
std::string flag(std::string_view agent, std::string_view key, const std::string& dflt);
// Stores `value` exactly, without a line end, making the data root when missing. Throws
// WiringError when the folder or the file cannot be written.
void set_flag(std::string_view agent, std::string_view key, std::string_view value);
// Whether the agent's "wired" flag reads "1".
bool wired(std::string_view agent);

// ---- Managed blocks --------------------------------------------------------------------------
// The wiring owns only the text between a begin and an end marker line, and the line ends that set
// the block apart; every other byte of the file stays as it was (white space, line ends, a missing
// final line end), so that a write and a removal give the file back byte for byte. Files are read
// as UTF-8 (other bytes throw DecodeError, the file untouched); the lines the wiring adds take the
// file's own line end (CR LF when its first line ends so). A begin marker that no end marker
// closes, or that another begin marker follows before the end marker, is the user's text and
// stays. In a TOML file a marker counts only as a whole line between top-level statements: not
// inside a string, a multi-line array or an inline table.
// Files are written through a uniquely named temporary file beside the file and a rename: a
// symbolic link at the path is followed (the link stays, its target gets the new text) and the
// file keeps its permission bits. `confine`, where given, is a folder the written file must lie in
// after links are followed: a project's folder may come from anyone's repository, so a link there
// that leads out of it is refused with WiringError. Failed writes throw WiringError.

inline constexpr std::string_view MD_BEGIN =
    "<!-- talvoreen-memory:begin (managed \u2014 do not edit inside) -->";
inline constexpr std::string_view MD_END = "<!-- talvoreen-memory:end -->";
inline constexpr std::string_view TOML_BEGIN =
    "# >>> talvoreen-memory (managed \u2014 do not edit inside) >>>";
inline constexpr std::string_view TOML_END = "# <<< talvoreen-memory <<<";

// The file's text as it is; nullopt when it cannot be read. Bytes that are not UTF-8 throw
// DecodeError. A FIFO or device at the path is not waited on: it counts as unreadable.
std::optional<std::string> _read_text(const std::string& path);
// The text of a file about to be rewritten: the empty text when there is no file, the file's
// text otherwise. A file that is there but cannot be read throws WiringError: writing the block
// alone over it would lose what it holds.
std::string _text_to_rewrite(const std::string& path);
// Writes `txt` over the file, making its folder when missing.
void _write_file(const std::string& path, std::string_view txt);
// Puts `content` (trailing white space removed) between the Markdown markers: the old block is
// replaced in place, or a new one goes on lines of its own at the end (after a blank line when the
// text ends with a line end). The folder is not made.
void write_md_block(const std::string& path, std::string_view content,
                    const std::optional<std::string>& confine = std::nullopt);
// Takes the Markdown block out with the line ends that set it apart. A file without a block, or
// that cannot be read, is left alone.
void remove_md_block(const std::string& path,
                     const std::optional<std::string>& confine = std::nullopt);
// Puts the TOML block at the top (`prepend`) or the end of the user's text, which stays byte for
// byte: a blank line between them at the top, the block on lines of its own at the end. An old
// block goes first. Makes the folder when missing.
void write_toml_block(const std::string& path, std::string_view content, bool prepend = false);
// `txt` without its TOML blocks, trimmed: the part of a configuration the wiring does not manage.
std::string strip_toml_block(std::string_view txt);
// Takes the TOML blocks out with the line ends that set them apart; the rest stays byte for byte.
void remove_toml_block(const std::string& path);

// A TOML file's text taken apart for a write: a byte-order mark, which must stay first; the line
// end the file uses; the user's text without the managed blocks, byte for byte.
struct TomlText {
  std::string bom;
  std::string eol;
  std::string rest;
};
TomlText _toml_text(std::string_view txt);
// The new text of the file: `top` as a block before the user's text, `end` as a block after it,
// laid out as write_toml_block does, so that removing the blocks gives the user's text back.
std::string _toml_layout(const TomlText& file, std::optional<std::string_view> top,
                         std::optional<std::string_view> end = std::nullopt);
// `txt` with each TOML block's lines left empty: the user's own text on the lines where it stands
// in the file, so that what is said about it names the file's lines.
std::string _toml_blank_blocks(std::string_view txt);
// Loads the JSON file at `path` (a missing or blank file as the empty object), lets `mutate`
// change the value, and writes it back indented by two spaces with every non-ASCII character
// escaped. A file that does not parse is refused with WiringError and stays as it was; so does
// every file when `mutate` throws.
void _edit_json(const std::string& path, const std::function<void(Json&)>& mutate);

// ---- Instruction-file memory block -----------------------------------------------------------
// Memory reaches Codex through the project's AGENTS.md: a managed block holding this header and
// the daemon's briefing of the project.

inline constexpr std::string_view INJECT_HEADER =
    "## Project memory (Talvoreen)\n"
    "Curated, current knowledge of this project \u2014 decisions, conventions, warnings. Trust it "
    "before re-deriving; the talvoreen-memory tools can search deeper.\n\n";
inline constexpr double kServerCallTimeout = 4.0;

// The instruction file of the agent in the project: "AGENTS.md" there for "codex", none else.
std::optional<std::string> _inject_paths(std::string_view agent, const std::string& root);
// One request to the daemon of the data root and its first reply line parsed; none when there is
// no endpoint, on a transport failure or time-out, and for a reply that does not parse.
std::optional<Json> _server_call(const std::string& root, const Json& req,
                                 double timeout = kServerCallTimeout);
// What a refresh did to the instruction file.
enum class InjectOutcome {
  no_file,      // the agent has none
  removed,      // the inject flag is "off": the block was taken out, where there was one
  no_answer,    // no daemon answered, or its reply did not read: nothing written
  no_briefing,  // the daemon answered with no briefing: nothing written
  written,      // the block holds the fresh briefing
};
struct InjectRefresh {
  InjectOutcome outcome = InjectOutcome::no_file;
  std::string error;  // with no_briefing: the daemon's "error" text, when it gave one
};
// Rewrites the block from a fresh briefing, or removes it when the agent's inject flag is "off".
// Where nothing is written, the file stays as it was, an old block included.
InjectRefresh _refresh_inject(std::string_view agent, const std::string& root);
// True when the block was written or removed; false when there was no file to keep (other
// agents) or no usable briefing.
bool refresh_inject(std::string_view agent, const std::string& root);
// The report line that says what a refresh made of the project's AGENTS.md (wire and sync print
// it last).
std::string _agents_report(const InjectRefresh& refresh);

// ---- Codex wiring ----------------------------------------------------------------------------

inline constexpr std::string_view kNotifySub = "codex-notify";
inline constexpr size_t kNotifyLookAhead = 160;

// "~/.codex/config.toml".
std::string _codex_config_path();
// Writes the Codex config block (MCP server, and the notify command unless the user keeps one of
// their own), the project's AGENTS.md block and the wired flag. The report lines for the user,
// the last saying what became of AGENTS.md; none for agents other than "codex", whose wiring only
// sets the flag. A configuration that would not read as TOML afterwards (or does not already) is
// never written: WiringError says why, and nothing else is done.
std::vector<std::string> wire(std::string_view agent, std::string_view self_cmd,
                              const std::optional<std::vector<std::string>>& mcp_args = std::nullopt,
                              std::string_view notify_sub = kNotifySub);
// Takes the Codex config block and the current folder's AGENTS.md block out ("codex" only); the
// wired flag stays.
void unwire(std::string_view agent);
// Whether the agent host's folder in the home folder exists ("codex", "claude"); any other agent
// throws WiringError.
bool installed(std::string_view agent);

// ---- Codex turn capture ----------------------------------------------------------------------

inline constexpr size_t kCodexNewest = 40;          // transcripts looked at per run
inline constexpr size_t kCodexMinText = 200;        // shortest transcript text that is sent
inline constexpr size_t kCodexGoalChars = 300;
inline constexpr size_t kCodexArgsChars = 400;
inline constexpr double kCodexTimeout = 0.8;        // connect and each send
inline constexpr size_t kMaxRequestLine = daemon_client::kMaxRequestBytes;

// "codex-capture-cursors.json" in the data root.
std::string _codex_cursors_path();
// The Codex transcripts of the home folder ("rollout-*.jsonl" two or three folder levels below
// ~/.codex/sessions), the `kCodexNewest` newest, oldest first.
std::vector<std::string> _codex_transcripts();

// What one run takes from one transcript: its entries from `from` on, and where the next run
// goes on (after the last complete line).
struct CodexDelta {
  std::vector<std::string> entries;  // "user: ...", "assistant: ...", "tool <name>: <args>"
  std::string goal;                  // the first user message, cut to kCodexGoalChars
  uint64_t end = 0;
};
// Reads the complete lines of `path` from byte `from` on; nullopt when the file cannot be read.
std::optional<CodexDelta> _codex_delta(const std::string& path, uint64_t from);

// The extract requests that carry `transcript`: one line each, every line at most
// `max_line_bytes` long with its line end, cut at line ends where it can and never inside a
// character, so the daemon reads every line whole.
std::vector<std::string> _codex_requests(const std::string& root, std::string_view transcript,
                                         const std::string& goal,
                                         size_t max_line_bytes = kMaxRequestLine);

// What one capture run did: the requests it sent, and whether new turns were left for a later
// run because no daemon answered (their cursors stay where they were).
struct CaptureRun {
  int sent = 0;
  bool unanswered = false;
  InjectRefresh agents;  // what the run's refresh made of the agent's memory block
};

// Sends the new turns of this project's Codex transcripts to the daemon's extraction and moves
// their cursors. Runs under the cursor file's lock, so runs that meet wait for each other rather
// than send the same text twice. `send_timeout` bounds the connect and each request's send.
// Throws WiringError when the cursor file cannot be locked or saved.
CaptureRun codex_delta_ingest(const std::string& root, double send_timeout = kCodexTimeout);
// Captures the agent's new turns (Codex only) and refreshes the project's memory block.
CaptureRun sync(std::string_view agent, const std::string& root);

}  // namespace talvoreen::wiring
