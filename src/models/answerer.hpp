#pragma once
// The reader model: its size tiers by total RAM, the lookup of its file, its one-time download,
// and the prompt it answers questions from.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "models/weights_download.hpp"
#include "platform/capability.hpp"

namespace talvoreen::answerer {

using weights_download::Sink;

// ---- tiers and file lookup -------------------------------------------------------------------

struct ReaderTier {
  int64_t min_ram_gb;     // least total RAM, in GiB, at which the tier is chosen
  std::string_view name;  // model name, also its file name on the hub without ".gguf"
  double approx_gb;       // approximate file size, for the download's start message
};

// Largest model first.
inline constexpr std::array<ReaderTier, 3> READER_TIERS = {{
    {48, "Qwen3-32B-Q4_K_M", 20},
    {24, "Qwen3-8B-Q4_K_M", 5},
    {0, "Qwen3-4B-Q4_K_M", 2.5},
}};

// Total physical RAM in bytes; 8 GiB when it cannot be had. Never throws.
int64_t _total_ram_bytes(const capability::Host& host = capability::default_host());

// The first tier whose min_ram_gb is at most ram_bytes / 2^30; the last tier when none is.
const ReaderTier& pick_reader_tier(int64_t ram_bytes);

// The reader model's file: TALVOREEN_READER_GGUF unchanged when set, else the first
// "reader/model.gguf", "reader/<first *.gguf>", "reader32/…" below TALVOREEN_MODELS_ROOT and then
// the models directory; "" when none is found.
std::string reader_gguf();

// reader_gguf(), or else the tier's file downloaded once into "<models dir>/reader/model.gguf".
// "" when the download failed (reported through `log`). The file has no known digest; only a
// complete body is installed. The reader folder is locked for the whole call.
std::string ensure_reader(const Sink& log = weights_download::default_sink);
std::string ensure_reader(const Sink& log, const weights_download::Source& source,
                          const capability::Host& host = capability::default_host());

// The hub address of a tier's file, below `hub`.
std::string _reader_url(const ReaderTier& tier, std::string_view hub = weights_download::HF);

// ---- prompt ----------------------------------------------------------------------------------

inline constexpr std::string_view PROJECT_FRAMING =
    "You are answering questions about this project's recorded activity and shared memory "
    "(excerpts may carry [step N] or [m:id] markers).";
inline constexpr std::string_view CONVERSATIONAL_FRAMING =
    "You are answering questions from your long-lived memory about this user and your past "
    "conversations with them (excerpts may carry dates and [m:id] markers).";
inline constexpr std::string_view TRAJECTORY_FRAMING =
    "You are answering questions about a recorded software-agent trajectory (an AI agent fixing "
    "a bug step by step; excerpts carry [step N] markers).";
// Two lines, no line break at the end.
inline constexpr std::string_view ANSWER_RULES =
    "Answer concisely and specifically (exact commands/strings/step numbers when asked). If the "
    "context does not contain the answer, give your best supported inference.\n"
    "Record-truth rules: \"which step caused/led to understanding or discovering X\" means the "
    "EARLIEST recorded step whose content shows X (its first appearance), not a later more "
    "specific mention. \"Most reasonable next action after X\" means what the record ACTUALLY did "
    "next. NO EARLY COLLAPSE: when the record supports more than one reading of the question (a "
    "value later corrected; a step with both a literal content and an intended reference; two "
    "plausible referents), give EACH supported reading with its condition in one answer (\"at "
    "step N it was X; corrected to Y at step M\") \u2014 never silently pick one branch. VERIFY "
    "CITATIONS: before finalizing, check every step number and quoted value in your draft against "
    "the exact context line that supports it; a claim whose supporting line you cannot point to "
    "in the context must be corrected or dropped.";

// CONVERSATIONAL_FRAMING when TALVOREEN_EXTRACT_DOMAIN (trimmed, lower-cased) is
// "conversational", else PROJECT_FRAMING. Read at each call.
std::string_view default_framing();

// framing, "\n\n", context, "\n\nQUESTION: ", question, "\n\n", ANSWER_RULES, "\nANSWER:".
std::string build_prompt(std::string_view context, std::string_view question,
                         std::string_view framing = PROJECT_FRAMING);

}  // namespace talvoreen::answerer
