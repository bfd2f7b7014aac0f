#pragma once
// Retrieval tuning constants and the pure functions that compare, date, score, rank, diversify
// and lay out memory entries into a character-budgeted retrieval block.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/regex.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::scoring {

// A constant map of reals that keeps the order in which it is defined.
using RealItem = std::pair<std::string_view, double>;
using RealTable = std::span<const RealItem>;

// The value under `key`, or nullopt when the table has no such key.
std::optional<double> table_get(RealTable table, std::string_view key);

// ---- Scoring -------------------------------------------------------------------------------

// Weights of the four terms of the hybrid score; they sum to 1.0.
inline constexpr std::array<RealItem, 4> WEIGHTS{{
    {"semantic", 0.62}, {"recency", 0.13}, {"salience", 0.15}, {"type_prior", 0.1}}};
// Added to the hybrid score of a pinned entry, so pinned entries outrank every other.
inline constexpr double PINNED_BOOST = 1000.0;
// Type-prior term of the hybrid score; a missing or unknown type counts 0.5. Not the store's
// injection-order table of the same name.
inline constexpr std::array<RealItem, 4> _TYPE_PRIOR{{
    {"semantic", 1.0}, {"procedural", 0.9}, {"entity", 0.7}, {"episodic", 0.5}}};
inline constexpr double RECENCY_HALFLIFE_DAYS = 30.0;
inline constexpr int64_t DIVERSIFY_PER_SOURCE = 2;

// ---- Retrieval -----------------------------------------------------------------------------

inline constexpr int64_t TOPK = 12;
inline constexpr int64_t RERANK_POOL = 30;
inline constexpr double RERANK_SKIP_MARGIN = 0.05;
inline constexpr double GRAPH_BONUS = 0.15;
inline constexpr double ASSOC_BONUS = 0.08;

// ---- Extraction and reconciliation ---------------------------------------------------------

inline constexpr double DUP_SIM_SEMANTIC = 0.86;
inline constexpr double DUP_SIM_LEXICAL = 0.6;
inline constexpr double RECONCILE_MIN_SIM = 0.6;
inline constexpr double CONFIRM_BOOST = 0.08;

// ---- Maintenance ---------------------------------------------------------------------------

inline constexpr int64_t INSIGHT_MIN_NEW = 6;
inline constexpr std::array<RealItem, 4> TYPE_HALFLIFE_DAYS{{
    {"episodic", 10.0}, {"semantic", 45.0}, {"procedural", 60.0}, {"entity", 45.0}}};
inline constexpr double SALIENCE_HALFLIFE_DAYS = 30.0;
inline constexpr double SALIENCE_FLOOR = 0.05;
inline constexpr int64_t PRUNE_MIN_AGE_DAYS = 120;
inline constexpr int64_t SUPERSEDED_RETAIN_DAYS = 30;
inline constexpr double PROMOTE_SIM = 0.88;

// ---- Persisted fields ----------------------------------------------------------------------

// The entry fields written back to disk, in the order a rewritten line lists them.
inline constexpr std::array<std::string_view, 23> _PERSIST_FIELDS{
    "id",         "type",         "text",         "tags",          "created_at",
    "valid_from", "valid_to",     "supersedes",   "salience",      "pinned",
    "provenance", "subject",      "polarity",     "detail",        "command",
    "files",      "file_state",   "code_changed", "command_missing", "helpful_count",
    "stale_count", "use_count",   "last_used"};

// A new map with the entry's values of the persisted fields, in _PERSIST_FIELDS order (a key
// present with null is kept with null). Throws TypeError when `e` is not a map.
Json _clean_entry(const Json& e);

// ---- Text and vector similarity ------------------------------------------------------------

// Lower-cased ASCII words ([a-z0-9]+ runs) joined by single spaces. Null reads as "" here and
// in the two functions below.
std::string _norm_text(std::string_view s);
// Distinct lower-cased runs of Unicode alphanumerics at least three characters long.
std::set<std::string> _tokens(std::string_view t);
// Jaccard index of the two token sets; 0.0 when either is empty.
double text_sim(std::string_view a, std::string_view b);
// Cosine similarity in double precision; 0.0 for empty vectors, unequal lengths or a zero norm.
// An absent vector is an empty span.
double _cosine(std::span<const float> a, std::span<const float> b);
double _cosine(std::span<const double> a, std::span<const double> b);

// ---- Timestamps, time windows and file references ------------------------------------------

// The month names of the month rule of _parse_time_window, January first.
inline constexpr std::array<std::string_view, 12> _MONTHS_EN{
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};
// Extensions that make a bare file name a file reference.
inline constexpr std::string_view _CODE_EXT =
    "ts|tsx|js|jsx|mjs|cjs|py|md|json|css|scss|html|sh|bash|zsh|yml|yaml|toml|go|rs|java|rb|c|h|"
    "hpp|cpp|swift|kt|sql|proto|tf|ini|cfg|conf|env|txt";
// The file-reference pattern (a path with an extension, or a bare name with a code extension),
// compiled on first use and shared afterwards.
const Regex& _FILE_REF_RE();

// Current UTC time to the second: "YYYY-MM-DDTHH:MM:SS+00:00".
std::string _now_iso();
// Current UTC time with its microsecond, offset +00:00.
timeutil::DateTime _now_dt();

// An ISO 8601 timestamp (date alone, or date and time with an optional fraction, "Z" or offset)
// read from a text; nullopt for any other value or text.
std::optional<timeutil::DateTime> _parse_ts(const Json& ts);
std::optional<timeutil::DateTime> _parse_ts(std::string_view ts);
inline std::optional<timeutil::DateTime> _parse_ts(const char* ts) {
  return _parse_ts(std::string_view(ts));
}

// Days from `ts` to `now`, never below 0.0; 0.0 when `ts` is empty, unreadable, or only one of
// the two carries an offset.
double _age_days(const Json& ts, const timeutil::DateTime& now);

// Timestamp text of `now` minus `days` days (a fraction rounds to whole microseconds, half to
// even); keeps now's offset. Throws ValueError for NaN and std::out_of_range when the result
// leaves the years 1 to 9999.
std::string _iso_days_ago(const timeutil::DateTime& now, double days);

// A time window (start, end) of timestamp texts.
using TimeWindow = std::pair<std::string, std::string>;

// The time window that the time words of a query name, or nullopt. A null query reads as "".
// `now` defaults to the current UTC time.
std::optional<TimeWindow> _parse_time_window(std::string_view query,
                                             std::optional<timeutil::DateTime> now = std::nullopt);

// File references named in a text (null reads as ""), trimmed of quotes, brackets and leading
// ./ ../ ~/ and /, in order of first appearance, at most `cap` of them.
std::vector<std::string> extract_file_refs(std::string_view text, int64_t cap = 6);

// ---- Hybrid score, ranking and diversification ---------------------------------------------

// A ranked list: (memory entry, score) pairs, highest score first. Entries are the store's shared
// snapshots (fact_vault::EntryPtr), never copied here.
using Ranked = std::vector<std::pair<fact_vault::EntryPtr, double>>;

// 0.5 ^ (age in days / half-life); 0.0 for an unreadable timestamp, 1.0 for one at or after now.
// A naive timestamp counts as UTC. Throws TypeError when `now` carries no offset.
double recency_score(const Json& iso_ts, const std::optional<timeutil::DateTime>& now = std::nullopt,
                     double half_life_days = RECENCY_HALFLIFE_DAYS);

// The recency of an age given in microseconds (a negative age counts as 0).
double _recency_of_age(int64_t age_micros, double half_life_days = RECENCY_HALFLIFE_DAYS);
// The timestamp recency is measured from: valid_from when set, else created_at (null for none).
const Json& _entry_timestamp(const Json& entry);
// A number of a stored entry field as a score reads it: a number or numeric text of finite
// value; none for anything else, NaN and the infinities included, which then read as absent.
std::optional<double> stored_number(const Json& v);
// Salience term of the hybrid score: the entry's salience, 0.0 when empty, 0.5 when absent or
// holding no finite number or numeric text.
double _salience_term(const Json& entry);
// Type-prior term of the hybrid score: _TYPE_PRIOR of the entry's type, 0.5 for any other.
double _type_prior_term(const Json& entry);

// Weighted sum of semantic value, recency, salience and type prior, plus PINNED_BOOST when the
// entry is pinned (a stored salience as _salience_term reads it). Throws ValueError/TypeError for
// a semantic value that is not a number, and ValueError when `weights` lacks one of the four terms.
double hybrid_score(const Json& entry, double semantic,
                    const std::optional<timeutil::DateTime>& now = std::nullopt,
                    RealTable weights = WEIGHTS);
double hybrid_score(const Json& entry, const Json& semantic,
                    const std::optional<timeutil::DateTime>& now = std::nullopt,
                    RealTable weights = WEIGHTS);

// Semantic values by entry id.
using SemanticById = std::unordered_map<std::string, double>;

// Scores every entry with the default weights and sorts by score, highest first, stably.
Ranked rank_entries(const fact_vault::EntryList& entries, const SemanticById& semantic_by_id,
                    const std::optional<timeutil::DateTime>& now = std::nullopt);

// Whether the first score of a ranking leads the second by RERANK_SKIP_MARGIN or more (a margin of
// zero or below never does), so that a rerank cannot be worth its cost.
bool leads_by_skip_margin(const Ranked& ranked);

// (pinned 1/0, salience, valid_from else created_at else ""): greater ranks first. A salience
// that holds no finite number or numeric text (null included) reads as absent: 0.5.
using RankKey = std::tuple<int, double, std::string>;
RankKey _rank_key(const Json& e);

// The first `per_source` pairs of each source (provenance channel, else session, else ""), in
// order, then every other pair in order. Throws TypeError when a set provenance is not a map.
Ranked diversify_ranked(Ranked ranked, int64_t per_source = DIVERSIFY_PER_SOURCE);

// ---- Retrieval lines and block assembly ----------------------------------------------------

// Glyph, "[Month D, YYYY] " when the date reads, body, change note, agent suffix, id tag.
// `now` does not change the line; it is the caller's current time.
std::string fmt_retrieval_entry(const Json& e, const timeutil::DateTime& now);

// The retrieval block: its text, and the id of each entry it holds in block order (null for an
// entry without one).
struct Block {
  std::string text;
  std::vector<Json> ids;
};

// Core text then one line per ranked entry while the budget (in code points) allows; pinned
// entries always go in. Retrieval lines when `now` is given, else the store's display lines.
Block assemble_block(std::string_view core_text, const Ranked& ranked_entries,
                     int64_t budget = fact_vault::DEFAULT_BUDGET,
                     const std::optional<timeutil::DateTime>& now = std::nullopt);

}  // namespace talvoreen::scoring
