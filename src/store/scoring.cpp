/*
 * Turns memory entries held as JSON maps into a ranked, budgeted block of text, and supplies the
 * text, vector and date comparisons around that. rank_entries scores entries through hybrid_score,
 * which blends a semantic value from the caller with recency, salience and type prior.
 * diversify_ranked can then reorder the list, and assemble_block lays it out in the order it
 * receives, so list position decides both who gets the budget first and who shows detail. The
 * state kept between calls is a few regexes and rules, built on first use in function-local
 * statics. Scoring and time windows read the clock only when the caller passes no time.
 */
#include "store/scoring.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include <fmt/format.h>

#include "common/arith.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace talvoreen::scoring {

namespace chr = std::chrono;
using timeutil::DateTime;

namespace {

// The text of a value as it is written into a line: a text as it is, anything else readable.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : json::to_text(v); }

// The first of the two fields that is set, or null.
const Json& first_set(const Json& e, std::string_view a, std::string_view b) {
  const Json& first = json::get(e, a);
  // The second field is returned untested, so the result may still be unset and callers have to
  // check it.
  return json::is_set(first) ? first : json::get(e, b);
}

// A value that must convert to a real: numbers, booleans and numeric texts do.
double to_real(const Json& v, std::string_view what) {
  if (const auto d = json::to_double(v)) return *d;
  if (v.is_string()) throw ValueError(fmt::format("{} is not a number: '{}'", what, v.get<std::string>()));
  throw TypeError(fmt::format("{} must be a number, not {}", what, v.type_name()));
}

// Microseconds to days, the seconds rounded once as an exact division would round them.
double micros_to_days(int64_t us) {
  // Below 2^53 microseconds, about 285 years, the count converts to double exactly and the
  // division is the only rounding of the seconds. Larger counts go through long double, which
  // keeps more bits where the platform has a wider one.
  constexpr int64_t kExact = int64_t{1} << 53;
  const double seconds = (us > -kExact && us < kExact)
                             ? static_cast<double>(us) / 1e6
                             : static_cast<double>(static_cast<long double>(us) / 1e6L);
  return seconds / 86400.0;
}

// A day count as whole microseconds: the whole days exactly, the fraction through doubles with
// the remainder rounded half to even against the running total.
int64_t days_to_micros(double days) {
  constexpr double kUsPerDay = 86400e6;
  // Years 1 to 9999 span fewer than 3.7 million days; anything beyond leaves the calendar.
  constexpr double kMaxDays = 4e6;
  if (std::isnan(days)) throw ValueError("day count is not a number");
  // Written as a negated <= so that infinities fail too. The bound also keeps the multiplication
  // below within int64: 4e6 days is about 3.5e17 microseconds.
  if (!(std::fabs(days) <= kMaxDays)) throw std::out_of_range("date value out of range");
  double whole = 0.0;
  const double frac = std::modf(days, &whole);
  int64_t us = static_cast<int64_t>(whole) * 86'400'000'000;
  double leftover = 0.0;
  if (frac != 0.0) {
    double whole_us = 0.0;
    leftover = std::modf(kUsPerDay * frac, &whole_us);
    us += static_cast<int64_t>(whole_us);
  }
  if (leftover == 0.0) return us;
  double rounded = std::round(leftover);
  // std::round sends halves away from zero, so an exact half is redone by the parity of the total.
  // With us = 3 and leftover 0.5, odd is 1 and 2 * round(0.75) - 1 = 1 gives 4; with us = 2, 2 *
  // round(0.25) = 0 leaves 2.
  if (std::fabs(rounded - leftover) == 0.5) {
    const int odd = static_cast<int>(us & 1);
    rounded = 2.0 * std::round((leftover + odd) * 0.5) - odd;
  }
  return us + static_cast<int64_t>(rounded);
}

}  // namespace

std::optional<double> table_get(RealTable table, std::string_view key) {
  // A linear scan, so the first of two equal keys wins.
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// ---- Persisted fields ----------------------------------------------------------------------

Json _clean_entry(const Json& e) {
  if (!e.is_object()) throw TypeError("entry must be a map");
  Json out = Json::object();
  // Walking the field list rather than the entry fixes the order of insertion and drops every key
  // that is not listed.
  for (const std::string_view field : _PERSIST_FIELDS) {
    const auto it = e.find(field);
    if (it != e.end()) out[std::string(field)] = *it;
  }
  return out;
}

// ---- Text and vector similarity ------------------------------------------------------------

std::string _norm_text(std::string_view s) {
  const std::string low = text::lower(s);
  std::string out;
  bool in_word = false;
  for (const char c : low) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // The space is written when a new word starts, not when one ends, so the result has no
    // leading, trailing or doubled spaces: "Foo--Bar!" gives "foo bar". Bytes outside ASCII count
    // as separators, so "naïve" gives "na ve".
    if (keep && !in_word && !out.empty()) out += ' ';
    if (keep) out += c;
    in_word = keep;
  }
  return out;
}

namespace {

// One character lower-cased on its own, so that no context rule (a final sigma) applies.
void append_lower(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
    return;
  }
  std::string one;
  text::append_utf8(one, cp);
  out += text::lower(one);
}

bool is_ascii_alnum(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

}  // namespace

// Every character that is not alphanumeric becomes a space, and the text is then split on
// whitespace. "Re-run the DB job" gives run, the and job, while "re" and "db" are too short.
std::set<std::string> _tokens(std::string_view t) {
  text::require_utf8(t, "text");
  std::string spaced;
  spaced.reserve(t.size());
  for (const char32_t cp : text::to_u32(t)) {
    const bool alnum = cp < 0x80 ? is_ascii_alnum(cp) : text::is_alnum(cp);
    if (alnum) {
      append_lower(spaced, cp);
    } else {
      spaced += ' ';
    }
  }
  std::set<std::string> out;
  for (std::string& piece : text::split_ws(spaced)) {
    // The length is measured after lower-casing and with text::length rather than the byte size,
    // so short words in multi-byte scripts do not pass on their bytes alone.
    if (text::length(piece) >= 3) out.insert(std::move(piece));
  }
  return out;
}

double text_sim(std::string_view a, std::string_view b) {
  const auto ta = _tokens(a);
  const auto tb = _tokens(b);
  if (ta.empty() || tb.empty()) return 0.0;
  size_t both = 0;
  for (const auto& tok : ta) both += tb.count(tok);
  // Shared tokens are in both sizes, so they are taken off once. Sets of 2 and 3 tokens sharing 2
  // give 2 / (2 + 3 - 2) = 0.67. The empty check above keeps this divisor above zero.
  const size_t either = ta.size() + tb.size() - both;
  return static_cast<double>(both) / static_cast<double>(either);
}

namespace {

template <typename T>
double cosine(std::span<const T> a, std::span<const T> b) {
  // The loop below indexes both spans by the length of `a`, so unequal lengths must leave here.
  if (a.empty() || b.empty() || a.size() != b.size()) return 0.0;
  double dot = 0.0;
  double na = 0.0;
  double nb = 0.0;
  for (size_t i = 0; i < a.size(); ++i) dot += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  for (const T x : a) na += static_cast<double>(x) * static_cast<double>(x);
  for (const T x : b) nb += static_cast<double>(x) * static_cast<double>(x);
  na = std::sqrt(na);
  nb = std::sqrt(nb);
  if (na == 0.0 || nb == 0.0) return 0.0;
  return dot / (na * nb);
}

}  // namespace

double _cosine(std::span<const float> a, std::span<const float> b) { return cosine(a, b); }
double _cosine(std::span<const double> a, std::span<const double> b) { return cosine(a, b); }

// ---- Timestamps, time windows and file references ------------------------------------------

const Regex& _FILE_REF_RE() {
  static const Regex re = [] {
    // A path needs at least one slash but takes any extension of 1 to 12 characters, while a bare
    // name needs one from _CODE_EXT: "src/main.xyz" matches and "notes.xyz" does not. The closing
    // \b stops "main.cpp" from ending at the shorter extension "c".
    const std::string_view tmpl = R"((?:(?:[\w.@~-]+/)+[\w.@-]+\.[\w-]{1,12}|\b[\w-]+\.(?:%s)\b))";
    return Regex(text::replace_all(tmpl, "%s", _CODE_EXT));
  }();
  return re;
}

std::string _now_iso() { return timeutil::now_iso(); }
DateTime _now_dt() { return timeutil::now_dt(); }

std::optional<DateTime> _parse_ts(std::string_view ts) { return timeutil::parse_iso(ts); }

std::optional<DateTime> _parse_ts(const Json& ts) {
  if (!ts.is_string()) return std::nullopt;
  return timeutil::parse_iso(ts.get_ref<const std::string&>());
}

// Missing, unreadable and future timestamps all give 0.0, so such an entry looks brand new here.
// recency_score takes the opposite view of an unreadable timestamp and gives it no recency at all.
double _age_days(const Json& ts, const DateTime& now) {
  if (json::is_empty(ts)) return 0.0;
  const std::string utc = text::replace_all(json::to_text(ts), "Z", "+00:00");
  const auto then = _parse_ts(std::string_view(utc));
  if (!then) return 0.0;
  const auto diff = timeutil::diff_micros(now, *then);
  if (!diff) return 0.0;
  const double days = micros_to_days(*diff);
  return days < 0.0 ? 0.0 : days;
}

// A negative day count moves the time forward. The range check in days_to_micros runs first, so
// the negation cannot overflow.
std::string _iso_days_ago(const DateTime& now, double days) {
  return timeutil::format_iso(timeutil::add_micros(now, -days_to_micros(days)));
}

namespace {

struct RelativeRule {
  Regex re;
  int days;
};

// Order matters, since relative_days takes the first rule that matches: "today or last month"
// gives 1 day. The windows end at the current time, not at midnight, so "yesterday" needs 2 days
// to reach back to its start.
const std::vector<RelativeRule>& relative_rules() {
  static const std::vector<RelativeRule> rules = [] {
    std::vector<RelativeRule> r;
    r.push_back({Regex(R"(\btoday\b)"), 1});
    r.push_back({Regex(R"(\byesterday\b)"), 2});
    r.push_back({Regex(R"(\bthis week\b)"), 7});
    r.push_back({Regex(R"(\b(last|past) week\b)"), 14});
    r.push_back({Regex(R"(\b(last|past) month\b)"), 45});
    r.push_back({Regex(R"(\b(recently|lately)\b)"), 14});
    return r;
  }();
  return rules;
}

const Regex& last_n_units_re() {
  static const Regex re(R"(\b(?:last|past)\s+(\d{1,3})\s+(day|week|month)s?\b)");
  return re;
}

const Regex& month_re() {
  static const Regex re = [] {
    std::vector<std::string> names(_MONTHS_EN.begin(), _MONTHS_EN.end());
    return Regex(fmt::format(R"(\bin\s+({})\b)", text::join(names, "|")));
  }();
  return re;
}

// Day count of the relative rules, tried in order; nullopt when none applies.
std::optional<double> relative_days(std::string_view q) {
  for (const auto& rule : relative_rules()) {
    if (rule.re.search(q)) return rule.days;
  }
  const auto m = last_n_units_re().search(q);
  if (!m) return std::nullopt;
  // \d takes digits of every script; parse_int reads them at their value.
  const int64_t n = text::parse_int(m->str(1)).value_or(0);
  const std::string_view unit = m->str(2);
  const int64_t mult = unit == "day" ? 1 : unit == "week" ? 7 : 31;
  // The span is widened by a quarter, with halves going to the even number: "past 2 weeks" is 14 *
  // 1.25 = 17.5, so 18 days, and "last 2 days" is 2.5, so 2. "last 0 days" is raised to 1, so the
  // window is not empty.
  const double d = text::round_half_even(static_cast<double>(n * mult) * 1.25);
  return d < 1.0 ? 1.0 : d;
}

std::string month_start(int year, int month) {
  // A window for December 9999 ends in year 10000 and therefore throws here.
  if (year < 1 || year > 9999) throw ValueError(fmt::format("year {} is out of range", year));
  return fmt::format("{:04d}-{:02d}-01T00:00:00+00:00", year, month);
}

}  // namespace

std::optional<TimeWindow> _parse_time_window(std::string_view query,
                                             std::optional<DateTime> now) {
  const std::string q = text::lower(query);
  const DateTime at = now ? *now : _now_dt();
  // Relative words win over a month name, so "last week in march" gives the 14-day window.
  if (const auto days = relative_days(q)) {
    return TimeWindow{_iso_days_ago(at, *days), timeutil::format_iso(at)};
  }
  const auto m = month_re().search(q);
  if (!m) return std::nullopt;
  int month = 0;
  for (size_t i = 0; i < _MONTHS_EN.size(); ++i) {
    // The pattern is built from this same table and `q` is lower-cased, so a match is found here
    // and `month` ends up between 1 and 12.
    if (_MONTHS_EN[i] == m->str(1)) month = static_cast<int>(i) + 1;
  }
  // A month that has not begun yet this year means last year's.
  const int year = month <= at.month() ? at.year() : at.year() - 1;
  // The window ends at the start of the following month, which for December lies in the next year.
  // With now in March 2025, "in may" runs from 2024-05-01 to 2024-06-01, and "in december" from
  // 2024-12-01 to 2025-01-01.
  const bool december = month == 12;
  return TimeWindow{month_start(year, month),
                    month_start(december ? year + 1 : year, december ? 1 : month + 1)};
}

std::vector<std::string> extract_file_refs(std::string_view text, int64_t cap) {
  std::vector<std::string> out;
  for (const auto& m : _FILE_REF_RE().finditer(text)) {
    // Punctuation goes first, including leading dots, which exposes the slash for the second trim:
    // "./src/a.ts" becomes "/src/a.ts" and then "src/a.ts".
    const std::string ref = text::lstrip_chars(text::strip_chars(m.str(), ".,;:)('\"`"), "~/");
    const auto dots = std::count(ref.begin(), ref.end(), '.');
    // Drops matches too short to be useful, such as "a.c", and dotted runs with more than four
    // dots.
    if (text::length(ref) < 4 || dots > 4) continue;
    if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(ref);
    if (static_cast<int64_t>(out.size()) >= cap) break;
  }
  return out;
}

// ---- Hybrid score, ranking and diversification ---------------------------------------------

double recency_score(const Json& iso_ts, const std::optional<DateTime>& now,
                     double half_life_days) {
  auto then = _parse_ts(iso_ts);
  // An unreadable timestamp returns before `now` is looked at, so a naive `now` throws only when
  // there is a time to compare it with.
  if (!then) return 0.0;
  const DateTime at = now ? *now : _now_dt();
  if (!at.aware()) throw TypeError("can't subtract offset-naive and offset-aware datetimes");
  // Once both sides carry an offset, the mixed case that _age_days has to guard against cannot
  // arise in the difference below.
  if (!then->aware()) then->offset = chr::seconds{0};
  return _recency_of_age(*timeutil::diff_micros(at, *then), half_life_days);
}

double _recency_of_age(int64_t age_micros, double half_life_days) {
  double age = micros_to_days(age_micros);
  if (!(age > 0.0)) age = 0.0;
  // The floor prevents a division by zero and also replaces a negative or NaN half-life. With the
  // default of 30 days, an age of 30 days gives 0.5 and one of 60 days gives 0.25.
  const double h = half_life_days > 1e-6 ? half_life_days : 1e-6;
  return std::pow(0.5, age / h);
}

namespace {

double weight(RealTable weights, std::string_view key) {
  // A missing weight is an error rather than a zero, so a custom table must list all four terms
  // even to switch one off.
  const auto w = table_get(weights, key);
  if (!w) throw ValueError(fmt::format("weights lack the term '{}'", key));
  return *w;
}

void require_map(const Json& entry) {
  if (!entry.is_object()) throw TypeError("memory entry must be a map");
}

}  // namespace

const Json& _entry_timestamp(const Json& entry) {
  // hybrid_score, _rank_key and date_prefix make the same choice through first_set themselves, so
  // a change of fields here has to be made there as well.
  return first_set(entry, "valid_from", "created_at");
}

std::optional<double> stored_number(const Json& v) {
  const std::optional<double> d = json::to_double(v);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

namespace {

// A stored salience that holds no finite number reads as absent: one such entry never fails a
// ranking, nor lifts its entry above every other.
double stored_salience(const Json& v) { return stored_number(v).value_or(0.5); }

}  // namespace

double _salience_term(const Json& entry) {
  const auto it = entry.find("salience");
  if (it == entry.end()) return 0.5;
  // Tested before the number is read, because stored_salience would turn an empty value into 0.5.
  // A salience of "0.8" counts 0.8 and one of "high" counts 0.5.
  if (json::is_empty(*it)) return 0.0;
  return stored_salience(*it);
}

double _type_prior_term(const Json& entry) {
  const Json& type = json::get(entry, "type");
  if (!type.is_string()) return 0.5;
  return table_get(_TYPE_PRIOR, type.get_ref<const std::string&>()).value_or(0.5);
}

// With the default weights, a semantic value of 0.8, an age of 30 days, no salience and type
// "semantic" give 0.496 + 0.065 + 0.075 + 0.1 = 0.736, or 1000.736 when pinned. Neither the
// semantic value nor the salience is clamped, so inputs above 1 can lift the sum past 1.
double hybrid_score(const Json& entry, double semantic, const std::optional<DateTime>& now,
                    RealTable weights) {
  require_map(entry);
  const double rec = recency_score(first_set(entry, "valid_from", "created_at"), now);
  const double sal = _salience_term(entry);
  const double prior = _type_prior_term(entry);
  double s = weight(weights, "semantic") * semantic + weight(weights, "recency") * rec +
             weight(weights, "salience") * sal + weight(weights, "type_prior") * prior;
  if (json::is_set(json::get(entry, "pinned"))) s += PINNED_BOOST;
  return s;
}

double hybrid_score(const Json& entry, const Json& semantic, const std::optional<DateTime>& now,
                    RealTable weights) {
  return hybrid_score(entry, to_real(semantic, "semantic value"), now, weights);
}

// An entry without a text id, or without a semantic value under its id, is still ranked, with a
// semantic value of 0.0. Pass `now` to age all entries against one instant; otherwise the clock is
// read again for each entry with a readable timestamp.
Ranked rank_entries(const fact_vault::EntryList& entries, const SemanticById& semantic_by_id,
                    const std::optional<DateTime>& now) {
  Ranked ranked;
  ranked.reserve(entries.size());
  for (const fact_vault::EntryPtr& e : entries) {
    double v = 0.0;
    const Json& id = json::get(*e, "id");
    if (id.is_string()) {
      const auto it = semantic_by_id.find(id.get_ref<const std::string&>());
      if (it != semantic_by_id.end()) v = it->second;
    }
    const double score = hybrid_score(*e, v, now);
    ranked.emplace_back(e, score);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return arith::ranks_above(a.second, b.second); });
  return ranked;
}

bool leads_by_skip_margin(const Ranked& ranked) {
  // Expects a list sorted by score. Scores of 0.80 and 0.74 qualify, and a list of fewer than two
  // entries does not. A pinned entry ahead of an unpinned one normally qualifies through its
  // boost, while between two pinned entries the boosts cancel out.
  return RERANK_SKIP_MARGIN > 0 && ranked.size() >= 2 &&
         ranked[0].second - ranked[1].second >= RERANK_SKIP_MARGIN;
}

RankKey _rank_key(const Json& e) {
  require_map(e);
  const int pinned = json::is_set(json::get(e, "pinned")) ? 1 : 0;
  const auto it = e.find("salience");
  // Unlike _salience_term there is no test for empty, so a null salience counts 0.5 here and 0.0
  // in the hybrid score. The timestamp below is compared as text, which follows time only among
  // timestamps of one format and offset.
  const double salience = it == e.end() ? 0.5 : stored_salience(*it);
  const Json& ts = first_set(e, "valid_from", "created_at");
  return {pinned, salience, json::is_set(ts) ? text_of(ts) : std::string()};
}

namespace {

// The source an entry came from, as a map key: provenance channel, else session, else "".
// Texts and other values are kept apart so that 1 and "1" are different sources.
std::string source_key(const Json& entry) {
  const Json& prov = json::get(entry, "provenance");
  // Entries without provenance share the key "s", so diversify_ranked treats them all as one
  // source with a single allowance.
  if (json::is_empty(prov)) return "s";
  if (!prov.is_object()) throw TypeError("provenance must be a map");
  const Json& key = first_set(prov, "channel", "session");
  if (json::is_empty(key)) return "s";
  // The prefix separates the types: the text "1" becomes "s1" and the number 1 becomes "j1". A
  // channel and a session with the same text do share a key. The replace handler keeps dump from
  // throwing on invalid UTF-8.
  std::string out = key.is_string() ? "s" : "j";
  out += key.is_string() ? key.get_ref<const std::string&>()
                         : key.dump(-1, ' ', false, Json::error_handler_t::replace);
  return out;
}

}  // namespace

// Nothing is dropped, only moved back: with two per source, A A A B becomes A A B A. The result
// may therefore no longer be in score order. With `per_source` at zero or below, every pair
// overflows and the order stays as it was.
Ranked diversify_ranked(Ranked ranked, int64_t per_source) {
  Ranked head;
  Ranked overflow;
  std::unordered_map<std::string, int64_t> seen;
  for (auto& pair : ranked) {
    int64_t& n = seen[source_key(*pair.first)];
    if (n < per_source) {
      ++n;
      head.push_back(std::move(pair));
    } else {
      overflow.push_back(std::move(pair));
    }
  }
  head.insert(head.end(), std::make_move_iterator(overflow.begin()),
              std::make_move_iterator(overflow.end()));
  return head;
}

// ---- Retrieval lines and block assembly ----------------------------------------------------

namespace {

constexpr std::array<std::string_view, 12> kMonthNames{
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Monday of ISO week 1: the Monday on or before the 4th of January.
chr::sys_days iso_week1_monday(int year) {
  const chr::sys_days jan4{chr::year{year} / chr::January / 4};
  // Subtracting weekdays gives 0 to 6 days. The 4th of January 2025 is a Saturday, so 5 days are
  // taken off and week 1 starts on 30 December 2024.
  return jan4 - (chr::weekday{jan4} - chr::Monday);
}

std::optional<chr::year_month_day> iso_week_date(int year, int week, int day) {
  const int weeks_in_year =
      (iso_week1_monday(year + 1) - iso_week1_monday(year)).count() / 7;
  if (week < 1 || week > weeks_in_year || day < 1 || day > 7) return std::nullopt;
  // 2025-W10-5 is 30 December 2024 plus 9 * 7 + 4 = 67 days, which is 7 March 2025.
  return chr::year_month_day{iso_week1_monday(year) + chr::days{(week - 1) * 7 + day - 1}};
}

// Reads a date in the ISO forms a full date reader takes from ten characters or fewer:
// YYYY-MM-DD, YYYYMMDD, YYYY-Www, YYYYWww, YYYY-Www-D and YYYYWwwD. As that reader does, it
// looks at 7, 8 or 10 bytes and ignores what follows a complete basic date.
std::optional<chr::year_month_day> read_iso_date(std::string_view s) {
  if (s.size() != 7 && s.size() != 8 && s.size() != 10) return std::nullopt;
  size_t p = 0;
  // Reads past the end give a zero byte, which is neither digit nor dash, so a short text fails in
  // the checks below instead of being indexed out of range.
  const auto at = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
  const auto digits = [&](int n) -> std::optional<int> {
    int v = 0;
    for (int i = 0; i < n; ++i, ++p) {
      if (at(p) < '0' || at(p) > '9') return std::nullopt;
      v = v * 10 + (at(p) - '0');
    }
    return v;
  };
  const auto year = digits(4);
  if (!year) return std::nullopt;
  // The first separator decides the form: with a dash here, the later parts need theirs too. A
  // year and month alone, such as "2025-03", fails for want of the second dash.
  const bool dashed = at(p) == '-';
  if (dashed) ++p;
  std::optional<chr::year_month_day> ymd;
  if (at(p) == 'W') {
    ++p;
    const auto week = digits(2);
    if (!week) return std::nullopt;
    // A week without a day means its Monday.
    int day = 1;
    if (p < s.size()) {
      if (dashed && at(p++) != '-') return std::nullopt;
      const auto d = digits(1);
      if (!d) return std::nullopt;
      day = *d;
    }
    ymd = iso_week_date(*year, *week, day);
  } else {
    const auto month = digits(2);
    if (!month) return std::nullopt;
    if (dashed && at(p++) != '-') return std::nullopt;
    const auto day = digits(2);
    if (!day) return std::nullopt;
    ymd = chr::year_month_day{chr::year{*year}, chr::month(static_cast<unsigned>(*month)),
                              chr::day(static_cast<unsigned>(*day))};
  }
  // year_month_day holds impossible dates such as 30 February until ok() is asked. The year is
  // tested on the result because a week date can fall in the calendar year next to the one
  // written.
  if (!ymd || !ymd->ok() || ymd->year() < chr::year{1} || ymd->year() > chr::year{9999}) {
    return std::nullopt;
  }
  return ymd;
}

// "[March 7, 2025] " from the first ten characters of the entry's date, or "".
std::string date_prefix(const Json& e) {
  const Json& ts = first_set(e, "valid_from", "created_at");
  if (json::is_empty(ts)) return "";
  // Ten characters cut off the time and offset, so the date shown is the one written, with no
  // conversion to UTC.
  const auto ymd = read_iso_date(text::head(text_of(ts), 10));
  if (!ymd) return "";
  return fmt::format("[{} {}, {}] ", kMonthNames[static_cast<unsigned>(ymd->month()) - 1],
                     static_cast<unsigned>(ymd->day()), static_cast<int>(ymd->year()));
}

}  // namespace

// Each optional piece brings its own spacing, so an absent one leaves no gap. An entry dated
// 2025-03-07 with agent "a1" and id "42" reads as glyph, "[March 7, 2025] ", body, then "  _(a1)_
// [m:42]".
std::string fmt_retrieval_entry(const Json& e, const DateTime& /*now*/) {
  std::string line(fact_vault::_type_glyph(e));
  line += ' ';
  line += date_prefix(e);
  line += fact_vault::_entry_body(e);
  if (json::is_set(json::get(e, "code_changed"))) line += " (code changed since \u2014 verify)";
  const Json& agent = json::get(json::get(e, "provenance"), "agent_id");
  if (json::is_set(agent)) line += "  _(" + text_of(agent) + ")_";
  const Json& id = json::get(e, "id");
  if (json::is_set(id)) line += " [m:" + text_of(id) + "]";
  return line;
}

namespace {

// Detail and command under the line, as many lines as the entry's position allows.
std::string block_line(const Json& e, size_t position, const std::optional<DateTime>& now) {
  std::string line = now ? fmt_retrieval_entry(e, *now) : fact_vault::_fmt_entry(e);
  const Json& detail = json::get(e, "detail");
  // Detail is kept to the first three ranks, while a command is shown at any rank.
  if (position < 3 && json::is_set(detail)) line += "\n  \u21b3 " + text_of(detail);
  const Json& command = json::get(e, "command");
  if (json::is_set(command)) line += "\n  $ " + text_of(command);
  return line;
}

}  // namespace

Block assemble_block(std::string_view core_text, const Ranked& ranked_entries, int64_t budget,
                     const std::optional<DateTime>& now) {
  std::vector<std::string> parts;
  Block block;
  // The core text costs its untrimmed length but is placed trimmed.
  int64_t used = 0;
  if (!core_text.empty()) {
    parts.push_back(text::strip(core_text));
    // The core text is placed whatever the budget. One that uses it all up leaves room for pinned
    // entries only.
    used = static_cast<int64_t>(text::length(core_text));
  }
  // `pos` is the rank in the list, not the number of lines placed, so a skipped entry still uses
  // up one of the detail places.
  for (size_t pos = 0; pos < ranked_entries.size(); ++pos) {
    const Json& e = *ranked_entries[pos].first;
    std::string line = block_line(e, pos, now);
    // The extra 1 pays for the newline that joins the line to the block.
    const int64_t cost = static_cast<int64_t>(text::length(line)) + 1;
    // Skips rather than stops, so a shorter line further down can still fit: with 90 of 100 used,
    // a line of 12 characters is passed over and one of 9 fills the budget exactly. A pinned line
    // may push `used` past the budget, which then shuts out the unpinned ones after it.
    if (used + cost > budget && !json::is_set(json::get(e, "pinned"))) continue;
    parts.push_back(std::move(line));
    used += cost;
    block.ids.push_back(json::get(e, "id"));
  }
  std::vector<std::string> kept;
  for (auto& part : parts) {
    // A core text of nothing but whitespace is trimmed to an empty part, which would otherwise add
    // a stray newline to the join.
    if (!part.empty()) kept.push_back(std::move(part));
  }
  block.text = text::strip(text::join(kept, "\n"));
  return block;
}

}  // namespace talvoreen::scoring
