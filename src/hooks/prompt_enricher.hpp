#pragma once
// The prompt hook: before each user prompt it asks the memory daemon for the memory block that
// fits the prompt and prints it for the agent after a fixed header, with the voice instruction
// where the voice feature asks for one; it marks the project while the daemon is out of reach.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace talvoreen::hooks::prompt_enricher {

// Printed before a non-empty memory block: three lines, the last one empty.
inline constexpr std::string_view _INJECT_HEADER =
    "## Shared channel memory\n"
    "Shared by every Claude agent in this channel; each line ends with its id ([m:...]). "
    "\u26A0\uFE0F AVOID lines are recorded dead ends \u2014 do not retry them. "
    "\"(code changed since \u2014 verify)\" means the referenced file changed after this was "
    "learned: check before trusting, then talvoreen-memory feedback(id, helpful) if still true "
    "(re-baselines it). Wrong \u2192 feedback(id, wrong); outdated but the topic matters \u2192 "
    "revise(id, corrected text); decisively useful \u2192 feedback(id, helpful).\n"
    "\n";

// The voice gate's two texts, each a single line without a line end.
inline constexpr std::string_view VOICE_INSTRUCTION =
    "[Talvoreen voice] The user hears your replies aloud. End every response with ONE final "
    "line: \U0001F50A followed by a plain-language summary of what you did or found \u2014 one or "
    "two sentences written to be HEARD (no code, no file paths, no markdown), longer only when "
    "the user explicitly asked for an in-depth explanation. Always the last line, on its own "
    "line, even when your turn ends by asking a question. Write this line in English regardless "
    "of the conversation language \u2014 the voice that reads it is English.";
inline constexpr std::string_view VOICE_OFF =
    "[Talvoreen voice] Voice output is OFF. Do not end your responses with the \U0001F50A "
    "spoken-summary line anymore \u2014 reply normally, with no final voice line, until "
    "instructed otherwise.";
inline constexpr std::string_view VOICE_MARKER = "\U0001F50A";

inline constexpr double RETRIEVE_TIMEOUT = 2.0;       // seconds, for each step of the exchange
inline constexpr size_t REPLY_LIMIT = 4'000'000;      // bytes of the reply read at most
inline constexpr size_t SHORT_PROMPT = 40;            // prompts shorter than this are enriched
inline constexpr uint64_t SNIPPET_TAIL = 65'536;      // transcript bytes the snippet reader reads
inline constexpr uint64_t VOICE_TAIL = 1'000'000;     // transcript bytes the voice test reads
inline constexpr size_t SNIPPET_CAP = 400;            // characters of the snippet

// What the retrieve exchange gives: the block (possibly empty) and whether the daemon counts as
// reached (it answered without an error, or answered that memory is paused).
struct RetrieveOutcome {
  std::string block;
  bool reached = false;
};

// The whole run for the bytes of standard input: the text to print (ending with "\n"), or the
// empty text when nothing is to be printed. Never throws.
std::string run(std::string_view input);
// The program: the switches tested before the input is read, the input, one write. Returns 0.
int main();

// The retrieve request line for the daemon, pure ASCII, ending with "\n".
std::string retrieve_request(const std::string& query, const std::string& ws,
                             const std::string& root);
RetrieveOutcome _server_retrieve(const std::string& query, const std::string& ws,
                                 const std::string& root);
// Writes the marker "memory-unavailable" of the project's namespace ("1"), or removes it.
void _mark_unavailable(const std::string& root, bool unavailable);
std::string _context_size();  // "compact", "standard" or "rich"
std::optional<std::string> _memory_sock_path(const std::string& root);
bool _memory_disabled();
bool _inject_disabled();

// Transcript readers: the latest assistant text of the transcript's last 65,536 bytes, white
// space collapsed and cut to its last `cap` characters; and whether the latest assistant text in
// its last 1,000,000 bytes ends with a voice line.
std::string _last_assistant_snippet(const std::string& transcript_path,
                                    size_t cap = SNIPPET_CAP);
bool _last_reply_has_voice_line(const Json& payload);

// The voice gate: the voice instruction while the voice feature is set up, the voice-off text
// while it is not but the agent's last reply still ends with a voice line, else the empty text.
std::string _voice_instruction(const Json& payload);
std::string _voice_off(const Json& payload);

}  // namespace talvoreen::hooks::prompt_enricher
