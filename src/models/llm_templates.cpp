/*
 * Builds the prompt texts at compile time and turns the model's loosely formed answers into usable
 * values. An answer goes through parse_json_array, which cuts out the bracketed span, decodes it
 * strictly and falls back to _repair_json_array; parse_candidates then filters its elements into
 * facts, and parse_failed repeats the same parse to judge whether the answer counts as failed.
 * _example_like tests a fact against _EXAMPLE_TEXTS through two tables that are built once, on
 * first use, and are read-only afterwards. Both the tables and the tested fact pass through
 * scoring::_norm_text, so the two sides stay comparable only while they share it.
 */
#include "models/llm_templates.hpp"

#include <algorithm>
#include <unordered_set>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "store/scoring.hpp"

namespace talvoreen::llm_templates {

// =============================================================================================
// Prompt texts
//
// Written for a small (about 4B) instruction model run with thinking off and temperature 0.1:
// one task, the answer's form stated plainly and shown once, and an explicit empty answer. Each
// text is sent as is; the caller appends its own material after it (shown above each prompt).
// The example facts shown to the model come from _EXAMPLE_TEXTS, so a fact copied from a prompt
// is caught by the example guard.
// =============================================================================================

namespace {

// The parts joined into one constant at compile time.
template <const std::string_view&... Parts>
struct Joined {
  // The characters live in a static member because value is only a view: it needs an array that
  // lasts for the whole program. The lambda is called on the spot, during compilation, so no
  // start-up code runs.
  static constexpr auto storage = [] {
    // The exact sum of the part lengths, with no room for a terminating zero. At least one part is
    // required, since a fold over + has no value for an empty pack.
    std::array<char, (Parts.size() + ...)> out{};
    // Offset of the next part. The comma fold runs left to right, so each part is copied before
    // the offset moves: parts of 5 and 3 characters start at 0 and 5, and the offset ends at 8.
    size_t at = 0;
    ((std::copy(Parts.begin(), Parts.end(), out.begin() + at), at += Parts.size()), ...);
    return out;
  }();
  // The length has to travel with the pointer, because storage does not end in a zero;
  // value.data() must not be used as a C string.
  static constexpr std::string_view value{storage.data(), storage.size()};
};

}  // namespace

// Shared by both extraction prompts, between their two halves.
extern constexpr std::string_view _SESSION_SUMMARY_RULE = R"(
Session summary: when the turn did real work, end the array with one more object that sums up the turn: {"text": "<one or two sentences: what was worked on and how it ended>", "type": "episodic", "subject": "session-gist", "salience": 0.3}. Leave it out when the turn was only small talk.
)";

// Sent: [caller's paragraph] + this + "\n\nTRANSCRIPT:\n" + one window of a turn's transcript.
// Answer: a JSON array of candidate facts.
namespace {
// Ends with a line break, and the summary rule begins with one, which gives a blank line between
// them when joined. Of the keys asked for here, parse_candidates checks only "text"; the others
// reach the caller unchecked.
constexpr std::string_view kExtractionDevHead =
    R"(You keep the long-term memory of an AI coding agent. Below, after "TRANSCRIPT:", is part of one turn between a developer and the agent. Pick out the facts about this project that will still be true and useful in a later session.

Worth keeping:
- decisions and the reasons for them; conventions of the project;
- the tools, commands, paths, flags and versions the project really uses (copy them exactly);
- how a part of the code works, where things live, what depends on what;
- root causes of bugs and the fixes that worked;
- dead ends: what was tried and failed, and why (mark these "polarity": "avoid");
- what the developer wants the agent to do or not to do.
Not worth keeping: greetings, the agent's plans and narration, debugging chatter, temporary or debug scripts, file contents, things true only right now, and guesses the transcript does not confirm.

Write each fact as one short sentence that makes sense on its own: name the thing it is about (no "it", "this file", "the user said"). Use only names, paths, commands and figures that appear in the transcript. Never write a placeholder such as "N minutes" or "x dollars": leave out a figure you do not have.

Answer with a JSON array and nothing else: no prose before or after it, no code fence. Each element is an object with:
- "text": the fact (required);
- "type": "semantic" (how things are), "procedural" (how to do something), "episodic" (what happened) or "entity" (what a named thing is);
- "subject": a short topic of two or three words;
- "tags": a few lowercase keywords;
- "salience": from 0.1 (minor) to 1.0 (essential);
- when they apply: "polarity": "avoid", "command": the exact command, "files": the paths it is about, "detail": one more sentence of explanation, "relations": [{"src": "...", "rel": "...", "dst": "..."}] between named things.
If the turn holds nothing worth keeping, answer [].
)";
// The three facts are word for word the first three entries of _EXAMPLE_TEXTS. Change them in both
// places together, or a copy the model makes of the new wording may pass _example_like.
constexpr std::string_view kExtractionDevTail = R"(
The form, with invented facts (never copy these; report only what the transcript says):
[{"text": "The team uses the zorpanel build tool, not vintray.", "type": "semantic", "subject": "build tool", "tags": ["build"], "salience": 0.7},
 {"text": "Do not use the flumewire scheduler for nightly syncs — deadlocks under load.", "type": "procedural", "subject": "nightly syncs", "tags": ["scheduler"], "polarity": "avoid", "salience": 0.8},
 {"text": "The kestrel backend deploys to a VPS at tarn-04.quillmere.net.", "type": "entity", "subject": "kestrel backend", "tags": ["deploy"], "relations": [{"src": "kestrel backend", "rel": "deploys_to", "dst": "tarn-04.quillmere.net"}], "salience": 0.6}])";
}  // namespace

// A constant expression, so other static initialisers can read it without depending on
// initialisation order. The example tail comes last, after the summary rule.
extern constexpr std::string_view EXTRACTION_PROMPT =
    Joined<kExtractionDevHead, _SESSION_SUMMARY_RULE, kExtractionDevTail>::value;

// Sent: as EXTRACTION_PROMPT, for a conversation with a person rather than a coding session.
// Answer: a JSON array of candidate facts.
namespace {
// Differs from the dev half in its answer form too: it asks for "speaker" and has no "command" or
// "files", so code reading the facts cannot count on the same keys in both domains.
constexpr std::string_view kExtractionConvHead =
    R"(You keep the long-term memory of an AI assistant about the person it talks with. Below, after "TRANSCRIPT:", is part of one conversation. Pick out what the assistant should still know about this person in a later conversation.

Worth keeping:
- who the person is: work, studies, home, family, friends, pets and other people they name;
- likes, dislikes, habits, routines and the plans they mention;
- limits to respect: health, diet, budget, time, things not to suggest;
- events in their life, with the date or time when it is said;
- what the assistant recommended or promised, and how the person took it.
Not worth keeping: greetings, small talk, the assistant's general explanations, and guesses the conversation does not confirm.

Write each fact as one short sentence that makes sense on its own, about the person (no "he said", "as mentioned"). Use only names, places, dates and figures that appear in the conversation. Never write a placeholder such as "N minutes" or "x dollars": leave out a figure you do not have.

Answer with a JSON array and nothing else: no prose before or after it, no code fence. Each element is an object with:
- "text": the fact (required);
- "type": "semantic" (a lasting fact), "episodic" (an event), "procedural" (how the person wants things done) or "entity" (a person, place or thing in their life);
- "speaker": "user" when the person said it, "assistant" when the assistant did;
- "subject": a short topic of two or three words;
- "tags": a few lowercase keywords;
- "salience": from 0.1 (minor) to 1.0 (essential);
- when they apply: "polarity": "avoid" for things not to suggest, "detail": one more sentence, "relations": [{"src": "...", "rel": "...", "dst": "..."}] between named people, places or things.
If the conversation holds nothing worth keeping, answer [].
)";
// These facts are the fourth, sixth and seventh entries of _EXAMPLE_TEXTS and have to stay
// identical to them, for the same reason as in the dev tail.
constexpr std::string_view kExtractionConvTail = R"(
The form, with invented facts (never copy these; report only what the conversation says):
[{"text": "Prefers Valtorran cuisine and dislikes starfruit.", "type": "semantic", "speaker": "user", "subject": "food", "tags": ["food"], "salience": 0.6},
 {"text": "Do not suggest ice climbing this month — recovering from a wrist injury at Mount Quorra.", "type": "semantic", "speaker": "user", "subject": "health", "tags": ["health", "sport"], "polarity": "avoid", "salience": 0.9},
 {"text": "Recommended the audiodrama Chronicles of Vexlan Reach.", "type": "episodic", "speaker": "assistant", "subject": "recommendations", "tags": ["audio"], "salience": 0.4}])";
}  // namespace

// Joined around the same _SESSION_SUMMARY_RULE object as the dev prompt, so an edit to that rule
// changes both prompts.
extern constexpr std::string_view EXTRACTION_PROMPT_CONVERSATIONAL =
    Joined<kExtractionConvHead, _SESSION_SUMMARY_RULE, kExtractionConvTail>::value;

// Sent: this + "\n\n" + pairs "0. NEW: <candidate>\n   EXISTING: <stored fact>", joined by "\n".
// Answer: [{"i": <pair number>, "op": "update" | "confirm" | "separate"}].
extern constexpr std::string_view RECONCILE_PROMPT =
    R"(You keep a memory of facts up to date. Each numbered pair below holds a NEW fact, just learned, and an EXISTING fact, already stored, on a similar topic. Decide for each pair:
- "update": NEW replaces EXISTING. It corrects it, or gives a newer value, decision or state of the same thing, so EXISTING is no longer true.
- "confirm": NEW says the same as EXISTING, perhaps in other words, and adds nothing.
- "separate": they are about different things, both can be true at once, or you are not sure.
Answer with a JSON array and nothing else, one object per pair, with "i" the pair's number as listed and "op" your decision. For example: [{"i": 0, "op": "separate"}, {"i": 1, "op": "update"}])";

// Sent: this + "\n\nMEMORIES:\n" + "1. <memory>" lines + "\n\nTRANSCRIPT:\n" + the turn.
// Answer: [{"i": <memory number>, "v": "confirmed" | "contradicted", "fix", "evidence"}].
extern constexpr std::string_view AUTO_FEEDBACK_PROMPT =
    R"(An AI agent was shown the numbered memories below before the turn whose transcript follows them. Judge each memory against what the transcript shows really happened.
- "confirmed": the transcript clearly shows the memory is right (it was relied on and worked, or the turn states the same).
- "contradicted": the transcript clearly shows the memory is wrong or out of date.
List only memories that the transcript clearly confirms or contradicts; leave out every other one.
Answer with a JSON array and nothing else. Each element is an object with "i" (the memory's number as listed), "v" ("confirmed" or "contradicted"), "fix" (for a contradicted memory, the corrected fact as one sentence; otherwise "") and "evidence" (a short exact quote from the transcript that shows it). For example: [{"i": 2, "v": "contradicted", "fix": "<the corrected fact>", "evidence": "<quote>"}]
If no memory is clearly confirmed or contradicted, answer [].)";

// Sent: this + "\n\nRECENT MEMORIES:\n" + "- <memory>" lines + "\n\nEXISTING FACTS:\n" + "- " lines.
// Answer: a JSON array of candidate facts (the caller keeps the first two).
extern constexpr std::string_view INSIGHT_PROMPT =
    R"(Below are the most recent memories and some facts already stored. Look for an insight that only shows when several recent memories are read together: a problem that keeps coming back, a habit in how the work is done, a lasting preference, or a rule that several events point to.
Each insight is one sentence that makes sense on its own and rests on at least two of the recent memories. Do not repeat or reword an existing fact, and do not restate a single memory.
Answer with a JSON array of at most two objects and nothing else, each {"text": "<the insight>", "subject": "<short topic>", "tags": ["insight"]}. If there is no such insight, answer [].)";

// Sent: this + "\n\nQuestion: " + question + "\n\nMemories found:\n" + memory lines or "(none)".
// Answer: plain text, one follow-up query per line (the caller keeps three), or a line "NONE".
extern constexpr std::string_view DEEP_RECALL_PROMPT =
    R"(You help search a memory of past work. Below are a question and the memories found for it so far. If they do not yet answer the question, write up to three short search queries that would find what is missing: the exact names, files, commands, error messages or events the question needs.
Write one query per line, each between 3 and 120 characters, in plain words, with no quotes and no explanation. If the memories already answer the question, write only the word NONE.)";

// Sent: this + "\n\nFACTS:\n" + "- <fact>" lines, most important first.
// Answer: the new core text itself, as plain text.
extern constexpr std::string_view CORE_REFLECT_PROMPT =
    R"(Write the core memory: the short briefing an AI agent reads at the start of every session. Use only the facts below, which come most important first.
Write at most 12 lines of plain text, one point per line, each line starting with "- ". Keep the conventions, commands, decisions and things to avoid that matter most; merge facts that say the same thing and drop trivia. Keep names, paths and commands exactly as written.
Answer with the briefing only: no title, no introduction, no code fence.)";

// Eleven invented facts: five about a software project, six about a person's life.
extern constexpr std::array<std::string_view, 11> _EXAMPLE_TEXTS = {
    "The team uses the zorpanel build tool, not vintray.",
    "Do not use the flumewire scheduler for nightly syncs — deadlocks under load.",
    "The kestrel backend deploys to a VPS at tarn-04.quillmere.net.",
    "Prefers Valtorran cuisine and dislikes starfruit.",
    "Graduated with a degree in xenolinguistics from Port Meridian University.",
    "Do not suggest ice climbing this month — recovering from a wrist injury at Mount Quorra.",
    "Recommended the audiodrama Chronicles of Vexlan Reach.",
    "The darvex sync runs on the quenlon cluster.",
    "The darvex sync takes 40 minutes.",
    "Practices zitherwork on the ferry ride.",
    "The ferry ride takes 30 minutes.",
};

// =============================================================================================
// Guard tables
// =============================================================================================

namespace {

// The set stores views, not copies; that holds because _GUARD_STOPWORDS refers to string literals,
// which are never freed. Initialisation of a local static is thread-safe, and the set is only read
// after that.
const std::unordered_set<std::string_view>& stopwords() {
  static const std::unordered_set<std::string_view> set(_GUARD_STOPWORDS.begin(),
                                                        _GUARD_STOPWORDS.end());
  return set;
}

bool all_digits(std::string_view w) {
  // The emptiness test is needed because all_of is true for an empty range. Only ASCII digits
  // count, so "3.5" and "-4" do not pass.
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// For the normalised words "the ferry ride takes 30 minutes" the result is {30, ferry, minutes,
// ride}: "the" and "takes" are stopwords, and "30" is kept despite its length because it is all
// digits. Missing text gives an empty set, and repeated words count once.
std::set<std::string> _content_tokens(std::optional<std::string_view> text) {
  std::set<std::string> tokens;
  const std::string norm = scoring::_norm_text(text.value_or(""));
  for (std::string& word : text::split(norm, " ")) {
    if (word.empty()) continue;
    // Length is measured in bytes. The stopword test applies to the normalised word, so entries in
    // _GUARD_STOPWORDS must be written in normal form to have an effect.
    if ((word.size() >= 3 || all_digits(word)) && !stopwords().contains(word))
      tokens.insert(std::move(word));
  }
  return tokens;
}

const std::set<std::string>& _EXAMPLE_NORMS() {
  static const std::set<std::string> norms = [] {
    std::set<std::string> out;
    // Must use the same normalisation as _example_like, whose lookup here is an exact string
    // match.
    for (std::string_view t : _EXAMPLE_TEXTS) out.insert(scoring::_norm_text(t));
    return out;
  }();
  return norms;
}

const std::vector<std::set<std::string>>& _EXAMPLE_TOKENS() {
  static const std::vector<std::set<std::string>> tokens = [] {
    std::vector<std::set<std::string>> out;
    // Goes through _content_tokens like the tested fact, so a change to the stopwords or the
    // length rule reaches both sides of the comparison.
    for (std::string_view t : _EXAMPLE_TEXTS) out.push_back(_content_tokens(t));
    return out;
  }();
  return tokens;
}

namespace {

// Shares of tokens common to both sets, over the smaller set (at least 1).
double overlap(const std::set<std::string>& a, const std::set<std::string>& b) {
  size_t common = 0;
  for (const std::string& t : a) common += b.contains(t) ? 1 : 0;
  // Dividing by the smaller set lets a short fact lifted out of a longer example score high:
  // {darvex, sync, fails} against {darvex, sync, runs, quenlon, cluster} shares 2 of 3, about
  // 0.67. The floor of 1 avoids dividing by zero when a set is empty.
  const size_t smaller = std::max<size_t>(1, std::min(a.size(), b.size()));
  return static_cast<double>(common) / static_cast<double>(smaller);
}

const Regex& placeholder_re() {
  // Written in lower case with single spaces, so it has to run on normalised text. The word
  // boundary makes the letter stand alone: "n minutes" matches, while "ten minutes" and "30
  // minutes" do not.
  static const Regex re(R"(\b[nx] (minutes|minute|hours|hour|days|dollars|euros)\b)");
  return re;
}

}  // namespace

bool _example_like(std::optional<std::string_view> text) {
  const std::string norm = scoring::_norm_text(text.value_or(""));
  // Catches an exact copy whatever its length, including copies of examples that the token
  // comparison below would skip for having too few tokens.
  if (_EXAMPLE_NORMS().contains(norm)) return true;
  if (placeholder_re().search(norm)) return true;
  const std::set<std::string> toks = _content_tokens(text);
  // With no content tokens there is nothing to compare, so missing text and text made of stopwords
  // alone are not treated as copies.
  if (toks.empty()) return false;
  for (const std::set<std::string>& ex : _EXAMPLE_TOKENS()) {
    // In a very small set a couple of ordinary shared words would already reach the threshold: 2
    // of 3 is 0.67. The limit is on the example's size, not on that of the fact under test.
    if (ex.size() < 4) continue;
    // When the smaller set has four tokens, three shared ones (0.75) are enough and two (0.5) are
    // not; with five it takes four, since three give 0.6.
    if (overlap(toks, ex) >= 0.65) return true;
  }
  return false;
}

// =============================================================================================
// Tolerant parsing
// =============================================================================================

namespace {

const Regex& half_quoted_key_re() {
  // Matches an opening quote, a name and a colon with no closing quote between them, as in {"text:
  // "a"}. A well-formed "text": does not match, because its closing quote stands before the colon.
  static const Regex re(R"("([A-Za-z_][A-Za-z0-9_]*)\s*:)");
  return re;
}

const Regex& trailing_comma_re() {
  // Captures the bracket so that the replacement can put it back without the comma and any white
  // space before it: [1, ] becomes [1].
  static const Regex re(R"(,\s*([\]}]))");
  return re;
}

std::optional<Json> as_array(std::string_view text) {
  std::optional<Json> v = json::parse(text);
  // Valid JSON of another kind counts as a failure here, which lets the repair go on to its next
  // variant.
  if (v && v->is_array()) return v;
  return std::nullopt;
}

// Moves the elements out instead of copying them, so the array passed in is spent afterwards.
std::vector<Json> elements(Json&& array) {
  std::vector<Json> out;
  out.reserve(array.size());
  for (Json& e : array) out.push_back(std::move(e));
  return out;
}

}  // namespace

std::optional<Json> _repair_json_array(std::string_view frag) {
  // Keys are closed first, and the comma pass then works on that result; each later attempt starts
  // from the text with both repairs applied.
  const std::string quoted = half_quoted_key_re().sub(frag, R"("\1":)");
  const std::string fixed = trailing_comma_re().sub(quoted, R"(\1)");
  if (auto v = as_array(fixed)) return v;
  // For a fragment that lacks only its closing bracket, such as [{"text": "a"}.
  if (auto v = as_array(fixed + "]")) return v;
  // For a fragment that stops after a separator: [{"text": "a"}, would still be invalid with just
  // a bracket added, and the comma pass left it alone because no bracket followed the comma.
  std::string cut = fixed;
  while (!cut.empty() && cut.back() == ',') cut.pop_back();
  return as_array(cut + "]");
}

std::vector<Json> parse_json_array(Output raw) {
  if (!raw || raw->empty()) return {};
  const std::string s = text::strip(*raw);
  // Taking the first "[" and the last "]" drops prose and code fences around the array. In Here:
  // [{"i": 0}] done they are at 6 and 15, so the fragment is the 10 characters between and
  // including them.
  const size_t i = s.find('[');
  const size_t j = s.rfind(']');
  // The order matters as well as the presence: text such as "] then [" has both brackets but no
  // span between them.
  if (i == std::string::npos || j == std::string::npos || j < i) return {};
  // The substring is taken from a view, so it points into s, which lives until the function
  // returns. Calling s.substr here would leave frag pointing at a destroyed temporary.
  const std::string_view frag = std::string_view(s).substr(i, j - i + 1);
  std::optional<Json> value = json::parse(frag);
  // The repair patterns take no account of string boundaries and could alter text inside a value,
  // so an answer that already decodes must not pass through them.
  if (!value) value = _repair_json_array(frag);
  if (!value || !value->is_array()) return {};
  return elements(std::move(*value));
}

bool parse_failed(Output raw) {
  // No answer at all is not a malformed one, so it is not reported as a failed parse; the same
  // goes for a blank answer below.
  if (!raw) return false;
  const std::string t = text::strip(*raw);
  if (t.empty()) return false;
  // The prompts ask for [] when there is nothing to report, so this is a valid result even if the
  // model adds words after it. It has to be checked before the element count, which would also be
  // zero.
  if (t.starts_with("[]")) return false;
  // Counts elements of every kind, not usable facts: [1] is not a failed parse, although
  // parse_candidates keeps nothing from it.
  return parse_json_array(raw).empty();
}

std::vector<Json> parse_candidates(Output raw) {
  std::vector<Json> kept;
  for (Json& e : parse_json_array(raw)) {
    if (!e.is_object()) continue;
    const Json& t = json::get(e, "text");
    // Must come before the type check, so that an empty "text" only drops its own element instead
    // of raising the error below.
    if (json::is_empty(t)) continue;
    // A value such as ["a"] ends the whole call: the exception also discards the facts already
    // collected from this answer, so callers have to be ready for it.
    if (!t.is_string())
      throw TypeError("a candidate fact's \"text\" is not a text: " + t.dump());
    // Stripping is only for the test; the fact is kept with its original white space.
    if (text::strip(t.get_ref<const std::string&>()).empty()) continue;
    // The move comes after the last use of t, which may refer to data inside e.
    kept.push_back(std::move(e));
  }
  return kept;
}

std::string _capture_domain() {
  // An unset variable is treated like an empty one. Trimming and lower-casing make "
  // Conversational " match the comparison below.
  const std::string v = text::lower(text::strip(env::raw("TALVOREEN_EXTRACT_DOMAIN").value_or("")));
  // Any other value, a misspelled one included, selects "dev" without an error or a log line.
  return v == "conversational" ? "conversational" : "dev";
}

}  // namespace talvoreen::llm_templates
