#include "engine/daemon_constants.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/env.hpp"
#include "common/text.hpp"
#include "models/llm_templates.hpp"

namespace talvoreen::daemon {

const Regex& _SCAFFOLD_NOTE_RE() {
  static const Regex re(
      R"(\bdebug(?:ging)?\s+script\b|\bdebug\s+print(?:\s+statement)?\b|\breproduction\s+script\b|)"
      R"(\brepro\s+script\b|(?:^|\s)(?:the|a|this)\s+(?:temporary|throwaway|test)\s+(?:script|file)\b|)"
      R"(SYNTAX_ERROR_TO_TEST|/(?:tmp|temp)/|)"
      R"(\b(?:debug_\w+|reproduce\w*|test_reproduction\w*|test_fix\w*|final_test\w*|bug_repro\w*|)"
      R"(minimal_repro\w*)\.(?:py|js|ts|sh|rb)\b)",
      Regex::kIgnoreCase);
  return re;
}

const Regex& _SCAFFOLD_KEEP_RE() {
  static const Regex re(R"(\broot cause\b|\bthe fix\b|\bfixed by\b|\bthe bug (?:is|was)\b)",
                        Regex::kIgnoreCase);
  return re;
}

const Regex& _CURRENT_STATE_RE() {
  static const Regex re(
      R"(\bcurrent (?:state|value|version|status|contents?)\b|\bstate of the\b|)"
      R"(\blast step (?:when|where)\b|\blatest (?:state|value|version|change)\b|)"
      R"(\bmost recent(?:ly)?\b|\bas of (?:step|now|today)\b|\bup to (?:step|that point|now)\b|)"
      R"(\bwhat (?:is|was) .{0,40}\bnow\b|\bhidden state\b|\bstill (?:present|there|failing|broken)\b)",
      Regex::kIgnoreCase);
  return re;
}

// Tried only at the head of a run of name characters, where the match takes the run's last
// fitting dot (one name character before a dot fits as well as several): the matches are those of
// a try at every start, without its time cubic in the length of a long token.
const Regex& _QUERY_FILE_RE() {
  static const Regex re(
      R"((?<![\w./-])[\w./-]*[\w-]\.(?:py|ts|tsx|js|jsx|json|sql|cfg|toml|yaml|yml|sh|rb|go|rs)\b)");
  return re;
}

// Tried only at the head of a run of name characters, where the match takes the run's last
// fitting dot: a later start in the run finds nothing more, and trying each one made a long token
// without spaces cost time quadratic in its length.
const Regex& _BRIDGE_FILE_RE() {
  static const Regex re(
      R"((?<![\w/.-])[\w/.-]{3,}\.(?:py|ts|js|tsx|go|rs|java|rb|c|h|cpp|md|json|yaml|yml|toml)\b)");
  return re;
}

const Regex& _CAUSAL_Q_RE() {
  static const Regex re(
      R"(\b(?:which|what)\b.{0,30}\b(?:step|edit|change|action|commit)\b.{0,40})"
      R"(\b(?:caus|led\s+to|resolv|fix(?:ed|es|ing)?|trigger|introduc|result(?:ed)?\s+in|broke|solv|address)|)"
      R"(\bwhat\s+(?:fix|fixed|resolved|caused|broke|solved)\b|\broot\s+cause\b)",
      Regex::kIgnoreCase);
  return re;
}

const std::unordered_set<std::string_view>& _LEX_STOP() {
  static const std::unordered_set<std::string_view> words{
      "step",        "steps",          "state",       "current",      "which",
      "what",        "when",           "where",       "that",         "this",
      "with",        "from",           "have",        "were",         "been",
      "does",        "used",           "using",       "given",        "observation",
      "observations", "trajectory",    "based",       "value",        "values",
      "will",        "would",          "could",       "should",       "about",
      "into",        "over",           "each",        "other",        "than",
      "then",        "they",           "them",        "there",        "their",
      "here",        "what's",         "implement",   "implemented",  "implementing",
      "implementation", "change",      "changed",     "changes",      "edit",
      "exact",       "action",         "actions",     "command",      "commands",
      "method",      "methods",        "function",    "functions",    "class",
      "caused",      "cause",          "result",      "results",      "reason",
      "reasons",     "issue",          "issues",      "before",       "after",
      "during",      "between",        "whole",       "following",    "happens",
      "happen",      "happened",       "next",        "last",         "first",
      "show",        "shows",          "showed",      "find",         "finds",
      "found",       "file",           "files",       "test",         "tests",
      "code",        "line",           "lines",       "call",         "calls",
      "made",        "make",           "agent",       "agents"};
  return words;
}

const std::map<std::string, DomainProfile, std::less<>>& DOMAIN_PROFILES() {
  static const std::map<std::string, DomainProfile, std::less<>> profiles{
      {"dev", {llm_templates::EXTRACTION_PROMPT}},
      {"conversational", {llm_templates::EXTRACTION_PROMPT_CONVERSATIONAL}}};
  return profiles;
}

namespace {

int64_t read_extract_parallel() {
  const std::string raw = env::value("TALVOREEN_EXTRACT_PARALLEL").value_or("2");
  const auto n = text::parse_int(raw);
  // Fewer than one worker would leave extraction and the extractor server without slots.
  if (!n || *n < 1) {
    throw std::invalid_argument(
        "TALVOREEN_EXTRACT_PARALLEL must be a whole number of at least 1, not \"" + raw + "\"");
  }
  return *n;
}

}  // namespace

int64_t EXTRACT_PARALLEL() {
  static const int64_t value = read_extract_parallel();
  return value;
}

bool is_paused_op(std::string_view op) {
  return std::find(_PAUSED_OPS.begin(), _PAUSED_OPS.end(), op) != _PAUSED_OPS.end();
}

}  // namespace talvoreen::daemon
