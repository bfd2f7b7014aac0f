#pragma once
// The instruction texts sent to the local extractor model, the example facts they must not be
// copied from, and the tolerant reading of the model's answers.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace talvoreen::llm_templates {

// ---- prompt texts ----------------------------------------------------------------------------
// Each prompt is used exactly as stored, as the first part of what the caller sends (after the
// caller's optional paragraph for the two extraction prompts). What each caller appends and what
// the model answers is written beside each text in llm_templates.cpp.

// The session-summary rule shared by both extraction prompts (between their two halves).
extern const std::string_view _SESSION_SUMMARY_RULE;
// Extract candidate facts from a transcript window, domain "dev". Answer: a JSON array of facts.
extern const std::string_view EXTRACTION_PROMPT;
// The same for the domain "conversational".
extern const std::string_view EXTRACTION_PROMPT_CONVERSATIONAL;
// Decide update / confirm / separate per (new, existing) pair. Answer: [{"i", "op"}].
extern const std::string_view RECONCILE_PROMPT;
// Synthesise insight facts from recent memories. Answer: a JSON array of facts.
extern const std::string_view INSIGHT_PROMPT;
// Propose follow-up search queries. Answer: plain text, one query per line, or NONE.
extern const std::string_view DEEP_RECALL_PROMPT;
// Judge injected memories against a turn. Answer: [{"i", "v", "fix", "evidence"}].
extern const std::string_view AUTO_FEEDBACK_PROMPT;
// Rewrite a memory directory's core text from its top facts. Answer: the text itself.
extern const std::string_view CORE_REFLECT_PROMPT;

// Invented example facts; a candidate that copies one of them is dropped (_example_like).
extern const std::array<std::string_view, 11> _EXAMPLE_TEXTS;

// ---- guard tables ----------------------------------------------------------------------------

// Words that never count as content tokens.
inline constexpr std::array<std::string_view, 35> _GUARD_STOPWORDS = {
    "the",  "and",   "not",    "with", "from",  "for",    "are",    "was",  "has",
    "have", "this",  "that",   "its",  "his",   "her",    "their",  "our",  "your",
    "onl",  "only",  "into",   "over", "when",  "will",   "can",    "should", "never",
    "always", "uses", "use",   "which", "takes", "does",  "during", "daily"};

// Normal form (scoring::_norm_text) of every example fact.
const std::set<std::string>& _EXAMPLE_NORMS();
// Content-token set of every example fact, in the order of _EXAMPLE_TEXTS.
const std::vector<std::set<std::string>>& _EXAMPLE_TOKENS();

// ---- tolerant parsing ------------------------------------------------------------------------
// Model output is text, or nullopt when the call produced no answer.
using Output = std::optional<std::string_view>;

// The JSON array between the first "[" and the last "]" of the output, repaired for trailing
// commas and half-quoted keys when it does not decode; empty when nothing usable is there.
std::vector<Json> parse_json_array(Output raw);

// True when the output should count as a failed parse (the caller asks again): a non-blank
// answer that yields no elements, unless it begins with "[]".
bool parse_failed(Output raw);

// The objects of parse_json_array whose "text" is a non-blank string, in order and unchanged.
// Throws TypeError for an object whose "text" is non-empty but not a string.
std::vector<Json> parse_candidates(Output raw);

// A fragment that failed to decode, repaired: half-quoted keys closed, trailing commas dropped,
// then tried as is, with "]" added, and with trailing commas cut and "]" added. nullopt when no
// variant decodes to an array.
std::optional<Json> _repair_json_array(std::string_view frag);

// Normalised words of at least three characters, or all digits, that are not stopwords.
std::set<std::string> _content_tokens(std::optional<std::string_view> text);

// True when a fact copies an example fact, holds a placeholder quantity ("N minutes"), or shares
// at least 65% of the smaller content-token set with an example of four or more tokens.
bool _example_like(std::optional<std::string_view> text);

// "conversational" when TALVOREEN_EXTRACT_DOMAIN (trimmed, lower-cased) says so, else "dev".
// Read at each call.
std::string _capture_domain();

}  // namespace talvoreen::llm_templates
