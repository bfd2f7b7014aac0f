#pragma once
// What the two agent hooks share: the hook payload, the project root, the daemon endpoint, the
// flag files of the data root, bounded reads of the agent's transcript, and the process edges
// (standard input and output) of a program that must never fail towards its agent host.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "platform/daemon_client.hpp"

namespace talvoreen::hooks {

// ---- the program --------------------------------------------------------------------------------

// True when TALVOREEN_SKIP_MEMORY or TALVOREEN_SUBPROCESS is set and non-empty ("0" included):
// the hook then ends at once, before it reads its input.
bool skip_memory();
bool is_subprocess();

// Most bytes of standard input a hook takes: a payload beyond the daemon's request bound and a
// margin for its other members could never be sent.
inline constexpr size_t kMaxPayloadBytes = daemon_client::kMaxRequestBytes + 65'536;
// Standard input to its end; nullopt when it holds more than `max_bytes` (no more of it is read,
// so an endless or huge input costs neither memory nor time).
std::optional<std::string> read_stdin(size_t max_bytes = kMaxPayloadBytes);
// One write of all the bytes to standard output (continued only if the system cuts it short);
// a closed output is ignored.
void write_stdout(std::string_view bytes);

// ---- the hook payload ---------------------------------------------------------------------------

// The payload from the bytes on standard input: a JSON object, or the empty object for anything
// else (no JSON, bytes that are not UTF-8, a JSON value that is not an object).
Json parse_payload(std::string_view bytes);
// A member of the payload when it is non-empty text; the empty text otherwise (missing, null, or
// of another kind).
std::string payload_text(const Json& payload, std::string_view key);

// ---- the project and the daemon -----------------------------------------------------------------

// CLAUDE_PROJECT_DIR when set and non-empty, else the payload's "cwd" when it is non-empty text,
// else the process's working directory (the empty text when even that cannot be read).
std::string project_root(const Json& payload);
// TALVOREEN_WORKSPACE_ID, or the empty text when it is unset or empty.
std::string workspace_id();
// TALVOREEN_MEMORY_SOCK when set and non-empty, else the endpoint in the data root (which is then
// created); nullopt when the path cannot be worked out.
std::optional<std::string> endpoint_path(const std::string& root);

// ---- the data root's flag files -----------------------------------------------------------------

// The data root as the session-directories module names it; nullopt when it cannot be had.
std::optional<std::string> data_root();
// A path in the data root; nullopt without a data root.
std::optional<std::string> data_root_file(std::string_view name);
// Whether something exists under that name in the data root (false without a data root).
bool data_root_has(std::string_view name);
// The file `memory-disabled` exists: memory is switched off.
bool memory_disabled();
// A small file of the data root (a setting, the cursor map) read whole; something that is not a
// regular file (a FIFO, say) fails at once instead of holding the hook up.
files::ReadResult read_small_file(const std::string& path);

// ---- the transcript -----------------------------------------------------------------------------

// The last `max_bytes` bytes of the transcript at `path` (all of it when shorter), read with one
// positioned read however the file grows meanwhile; nullopt when the path is empty or names no
// readable regular file (a FIFO or device is never opened for a blocking read).
std::optional<std::string> read_last_bytes(const std::string& path, uint64_t max_bytes);
// The bytes decoded as UTF-8 (each malformed sequence becoming U+FFFD) and split at the line
// boundaries (LF, CR, CR LF, VT, FF, U+001C..U+001E, U+0085, U+2028, U+2029).
std::vector<std::string> transcript_lines(std::string_view bytes);
// The white space of a text collapsed: split at runs of white space, joined with single spaces.
std::string collapse_space(std::string_view text);

}  // namespace talvoreen::hooks
