#pragma once
// The capture hook: after each agent turn it sends the text that the session's transcript gained
// since its last capture to the memory daemon's extraction, and closes without waiting. A byte
// cursor per transcript, in a file of the data root, remembers how far each one was sent.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace talvoreen::hooks::turn_recorder {

inline constexpr uint64_t CURSOR_OVERLAP = 2000;        // bytes before the cursor sent again
inline constexpr double CAPTURE_MIN_INTERVAL_SEC = 90;  // seconds between two sends of one file
inline constexpr uint64_t TAIL_CAP = 60'000;            // most bytes one capture sends
inline constexpr double CONNECT_TIMEOUT = 0.5;          // seconds, for connecting and for sending
inline constexpr size_t MAX_CURSORS = 64;               // entries the cursor file keeps
inline constexpr uint64_t GOAL_LOOKBACK = 300'000;      // bytes before the chunk searched for a goal
inline constexpr size_t GOAL_CHARS = 900;               // characters of a turn goal

// The new tail of a transcript: its text and the file's size when it was read.
struct Tail {
  std::string text;
  std::optional<uint64_t> size;
};

// The program: the switches, the input, at most one request sent. Returns 0.
int main();
// The run after the switches that come before the input, for the bytes of standard input.
void capture(std::string_view input);

Tail _tail(const std::string& path, uint64_t cap = TAIL_CAP);
std::optional<std::string> _sock(const std::string& root);
bool _memory_disabled();
std::string _extraction_mode();
// The extract request line, pure ASCII, ending with "\n".
std::string extract_request(const std::string& ws, const std::string& root,
                            const std::string& transcript, const std::string& transcript_path,
                            const std::string& goal);

// The capture cursor file.
std::optional<std::string> _cursor_file();
Json _load_cursors(const std::string& cf);
// The map as the file holds it: pruned to the 64 entries with the newest "at" when it holds
// more, pure ASCII, without a line end.
std::string cursor_file_text(const Json& cur);
// Records that the transcript at `path` was sent up to byte `size`, now: under the file's lock,
// on the map read afresh, saved through a unique temporary file and a rename.
void _commit_cursor(const std::string& path, std::optional<uint64_t> size);

// The turn goal: the user's request that a chunk of the turn answers.
std::string _user_text_of_line(std::string_view line);
std::string _current_goal(const std::string& tpath, std::string_view chunk);

}  // namespace talvoreen::hooks::turn_recorder
