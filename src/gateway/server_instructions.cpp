/*
 * Joins a constant guide to one of two constant capture paragraphs, chosen by a mode that is
 * worked out at each call. The mode comes from a flag file first, and from the environment only
 * when the file names none. No result is kept, so an edit of the flag file shows in the next text
 * built. The tool and argument names inside the texts are plain prose that nothing here checks
 * against the tool catalogue.
 */
#include "gateway/server_instructions.hpp"

#include <exception>
#include <optional>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/session_dirs.hpp"

namespace talvoreen::gateway {
namespace {

// The flag file is one word; anything longer is not a mode.
constexpr uint64_t kFlagReadMax = 4096;

// Ends with an empty line, so the paragraph appended to it stands apart without a separator of its
// own. The calls it quotes, such as events(flips=true) or feedback with helpful, wrong and stale,
// have to match the names and values in tool_catalogue.cpp when either side changes.
constexpr std::string_view kGuide =
    "This project has a shared, persistent memory (Talvoreen Memory).\n"
    "\n"
    "RULE: search memory before asking the user about conventions, decisions, or where things "
    "live \u2014 it likely knows.\n"
    "\n"
    "PICK THE RETRIEVER\n"
    "- `recall(context)` \u2014 assembled context for a task you're starting.\n"
    "- `briefing()` \u2014 once at cold start if your host doesn't auto-inject memory.\n"
    "- `search(query)` \u2014 one specific fact; filters: type/tags/file/polarity. Cheap \u2014 "
    "the default for lookups.\n"
    "- `ask(question)` \u2014 a composed answer from the slow on-device reader. ONLY for genuine "
    "why/how questions; never to fetch a fact or context.\n"
    "- `events` \u2014 the exact activity record: \"what commands ran\", \"when was this file "
    "edited\", \"did X ever happen\".\n"
    "- `events(flips=true)` \u2014 when did a command/test BREAK or get FIXED (pass\u2192fail / "
    "fail\u2192pass transitions).\n"
    "- `timeline` \u2014 the work history in chronological order, with dates and commits.\n"
    "- `history(subject)` \u2014 how one decision/convention evolved over time.\n"
    "- `file_brief(file)` \u2014 before editing an unfamiliar file. `file_at` \u2014 a file's "
    "state at a past moment.\n"
    "- `deep_recall(query)` \u2014 ONLY hard multi-hop questions; run broad sweeps in a subagent "
    "that returns a synthesis.\n"
    "\n"
    "TRUST\n"
    "- A weak, lone top search score means memory doesn't know \u2014 say so, don't guess.\n"
    "- If the record supports several readings (a later-corrected value, an ambiguous "
    "reference), report each with its condition; never silently pick one.\n"
    "- Lines marked \"(code changed since \u2014 verify)\": verify against the file, then "
    "`feedback` or `revise`.\n"
    "\n"
    "CLOSE THE LOOP\n"
    "- `feedback(id, helpful|wrong|stale)` when a recalled memory proves right or wrong; wrong "
    "retires it immediately.\n"
    "- `revise(id, text)` when a memory is outdated but the topic still matters. `get(id)` "
    "expands any [m:id].\n"
    "\n";

constexpr std::string_view kLocalCapture =
    "An on-device model captures durable facts automatically at turn end; use `remember` only "
    "for what must be recorded explicitly (a decision the user states, a hard-won dead end).";

// The argument names why=, polarity=avoid, relations= and subject= are those of the remember tool,
// so a rename there has to reach this text too.
constexpr std::string_view kAgentCapture =
    "There is no automatic capture for this session \u2014 YOU are the capturer: when you finish "
    "substantial work, save anything durable it produced with `remember` (decisions, "
    "conventions, where things live, and dead ends \u2014 tried-and-failed approaches). Capture "
    "contract: one SELF-CONTAINED sentence per fact with exact paths/commands/names; SPLIT "
    "compound statements into separate facts; never drop a stated number, version, or date "
    "\u2014 keep timing IN the text; state resulting facts, never narrate activity; rate "
    "salience; attach why= to decisions, polarity=avoid to dead ends, relations= for entity "
    "links \u2014 CAUSAL ones (requires/causes/enables/blocks/preceded_by) wherever a dependency "
    "or precondition is true. Once per substantial session, also save ONE line summarizing what "
    "it covered with subject=\"session-gist\". Skip session status and anything false tomorrow. "
    "Nothing durable: save nothing. Several facts at once \u2192 ONE remember_batch call.";

// The mode the flag file names, or nullopt when it names none or cannot be read.
std::optional<std::string> mode_from_flag_file() {
  try {
    const std::string path = files::join(session_dirs::TALVOREEN_ROOT(), "memory-extraction-mode");
    const files::ReadResult read = files::read_regular(path, kFlagReadMax);
    // A failed read and bytes that are not valid UTF-8 count as no mode, which sends
    // extraction_mode on to the environment.
    if (!read.ok || !text::is_valid_utf8(read.data)) return std::nullopt;
    // The comparisons below are exact and cover the whole word, so "Off" or "local mode" names no
    // mode.
    const std::string word = text::strip(read.data);
    if (word == "local" || word == "off") return word;
    // Folding these two here leaves callers with two possible results, which is why
    // _server_instructions needs to test for "off" alone.
    if (word == "agent" || word == "hybrid") return "local";
  } catch (const std::exception&) {
  }
  // Reached for an empty file or an unknown word, and after a caught exception.
  return std::nullopt;
}

}  // namespace

std::string_view guide_text() { return kGuide; }
std::string_view local_capture_text() { return kLocalCapture; }
std::string_view agent_capture_text() { return kAgentCapture; }

std::string extraction_mode() {
  // The file wins over the environment: "local" in the file with the variable at "off" gives
  // "local".
  if (auto mode = mode_from_flag_file()) return *mode;
  return env::raw("TALVOREEN_MEMORY_EXTRACTION").value_or("local") == "off" ? "off" : "local";
}

std::string _server_instructions() {
  std::string text(kGuide);
  text += extraction_mode() == "off" ? kAgentCapture : kLocalCapture;
  return text;
}

}  // namespace talvoreen::gateway
