// First-seen evidence: the earliest steps of the journal that show a question's terms.
#include <algorithm>
#include <map>
#include <unordered_set>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_digests_util.hpp"

namespace talvoreen::event_journal {

using digest_util::field_text;
using digest_util::first_set_text;

// Terms are already lower-cased when they are looked up here, so new entries must be in lower case
// to have any effect.
const std::unordered_set<std::string> _FS_STOP = {
    "which",      "that",       "this",       "what",       "when",      "where",
    "step",       "steps",      "caused",     "cause",      "causes",    "agent",
    "understand", "understanding", "understood", "discover", "discovered", "discovery",
    "realize",    "realized",   "recognize",  "learned",    "learn",     "identify",
    "identified", "module",     "method",     "most",       "reasonable", "next",
    "action",     "about",      "because",    "between",    "based",     "given",
    "before",     "after",      "during",     "first",      "exact",     "actually",
    "there",      "their",      "would",      "should",     "could",     "into",
    "onto",       "from",       "with",       "were",       "have",      "been",
    "the",        "and",        "for",        "was",        "did",       "does",
    "how",        "why",        "who",        "they",       "them",      "being",
    "managed",    "handled",    "appear",     "appears",    "appeared",  "output",
    "message",    "trajectory"};

namespace {

// Events read: the latest ones, enough for a discovery question over a long session.
constexpr int64_t kFirstSeenWindow = 4000;
constexpr size_t kEntryActionWidth = 100;
constexpr size_t kDiscoveryActionWidth = 120;

// The class has no upper-case letters, so the text must be lower-cased before matching. Dots,
// underscores and slashes count as term characters, which keeps a path such as src/a.cpp in one
// piece.
const Regex& term_re() {
  static const Regex re("[a-z0-9_./]{3,}");
  return re;
}

// A quoted phrase: any of ' ‘ ’ " opens and closes it, 4 to 80 characters inside.
const Regex& phrase_re() {
  static const Regex re("['\u2018\u2019\"]([^'\u2018\u2019\"]{4,80})['\u2018\u2019\"]");
  return re;
}

// This is a plain substring test, not a whole-word one: "error" is also found inside "errors".
bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// An event with the lower-cased texts the candidates are looked up in.
struct Scanned {
  // An event is lower-cased once here and then searched for every candidate.
  EventPtr event;
  std::string text;  // cmd, path, symbol, new, old, result
  std::string out;   // the output of a command, test run or generic tool
};

Scanned scan_event(const EventPtr& e) {
  Scanned s{e, {}, {}};
  std::vector<std::string> parts;
  for (const char* key : {"cmd", "path", "symbol", "new", "old", "result"}) {
    parts.push_back(field_text(*e, key));
  }
  // The space between fields keeps a term, which has no spaces itself, from matching across the
  // end of one field and the start of the next.
  s.text = text::lower(text::join(parts, " "));
  const Json& ev = json::get(*e, "ev");
  // For other kinds of event the output text stays empty, so a term found in an edit's new text
  // never counts as observed in an output.
  if (ev == "command" || ev == "test_run" || ev == "tool") {
    s.out = text::lower(field_text(*e, "result"));
  }
  return s;
}

std::vector<std::string> quoted_phrases(const std::string& q) {
  std::vector<std::string> phrases;
  for (const Regex::Match& m : phrase_re().finditer(q)) phrases.push_back(text::lower(m.str(1)));
  return phrases;
}

// Distinctive question terms: no stop words, and short terms only with a dot or underscore.
std::vector<std::string> question_terms(const std::string& q) {
  std::vector<std::string> kept;
  for (std::string& t : _terms(q)) {
    // The stop list applies even to marked terms. After it, "build" stays with five characters,
    // "code" goes with four, and "a.py" stays because of its dot.
    if (_FS_STOP.contains(t)) continue;
    const bool marked = t.find('.') != std::string::npos || t.find('_') != std::string::npos;
    if (text::length(t) > 4 || marked) kept.push_back(std::move(t));
  }
  return kept;
}

// Phrases that occur somewhere (question order, repeats kept), then the rarest terms up to `k`.
std::vector<std::string> candidates(const std::vector<std::string>& phrases,
                                    const std::vector<std::string>& terms,
                                    const std::vector<Scanned>& events, int64_t k) {
  auto occurs = [&events](const std::string& c) {
    return std::any_of(events.begin(), events.end(),
                       [&c](const Scanned& s) { return contains(s.text, c); });
  };
  std::vector<std::string> cand;
  for (const std::string& p : phrases) {
    if (occurs(p)) cand.push_back(p);
  }
  std::vector<std::pair<int64_t, std::string>> by_df;
  for (const std::string& t : terms) {
    // This counts the events that contain the term, not its occurrences, so ten mentions in one
    // event weigh as one. A term found in no event is dropped.
    const auto df = std::count_if(events.begin(), events.end(),
                                  [&t](const Scanned& s) { return contains(s.text, t); });
    if (df >= 1) by_df.emplace_back(df, t);
  }
  // Equally rare terms keep the order they have in the question, which decides who gets the last
  // places.
  std::stable_sort(by_df.begin(), by_df.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Phrases are not limited by k; they only use up places. With k = 6, two phrases leave room for
  // four terms, while seven phrases all stay and leave room for none. The clamp keeps the room
  // from going negative.
  const int64_t room = std::max<int64_t>(0, k - static_cast<int64_t>(cand.size()));
  for (const auto& [df, t] : digest_util::first_n(by_df, room)) cand.push_back(t);
  return cand;
}

// The events must already be sorted by step, because the first hit is taken as the earliest. The
// output text is also part of the full text, so an output hit implies a first event, while the
// output event may stay null when the term shows up only elsewhere.
std::optional<FirstSeenEntry> first_of(const std::string& c, const std::vector<Scanned>& ordered) {
  EventPtr first_any;
  EventPtr first_out;
  for (const Scanned& s : ordered) {
    if (!first_any && contains(s.text, c)) first_any = s.event;
    if (!first_out && contains(s.out, c)) first_out = s.event;
    if (first_any && first_out) break;
  }
  if (!first_any) return std::nullopt;
  return FirstSeenEntry{c, first_any, first_out};
}

// Enough candidates together: all of one or two, otherwise about half.
size_t needed_together(size_t n) {
  // Zero candidates must still need one hit: with a need of zero, the very first event would pass
  // as the discovery. Two, three and four candidates need two, and five need three.
  if (n < 2) return 1;
  return std::max<size_t>(2, (n + 1) / 2);
}

// Like first_of, this takes the first hit in the given order as the earliest. With a single
// candidate it finds the same event as that candidate's entry. A phrase repeated in the candidates
// counts once per repeat.
EventPtr discovery(const std::vector<std::string>& cand, const std::vector<Scanned>& ordered) {
  const size_t need = needed_together(cand.size());
  for (const Scanned& s : ordered) {
    const auto hits = std::count_if(cand.begin(), cand.end(),
                                    [&s](const std::string& c) { return contains(s.text, c); });
    if (static_cast<size_t>(hits) >= need) return s.event;
  }
  return nullptr;
}

std::string step_text(const Json& e) { return json::to_text(json::get(e, "step")); }

// A hand-built entry may lack its first event; it then reads as an empty record.
const Json& deref(const EventPtr& e) {
  // The empty record is static because a reference to it is returned.
  static const Json kNone;
  return e ? *e : kNone;
}

std::string action_text(const Json& e, size_t width) {
  return text::head(first_set_text(e, {"cmd", "path", "tool"}), width);
}

}  // namespace

std::vector<std::string> _terms(std::string_view s) {
  const std::string low = text::lower(s);
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  for (const Regex::Match& m : term_re().finditer(low)) {
    std::string t(m.str());
    // The insert copies the term into the set before it is moved into the result, so each term
    // appears once, at the place of its first mention.
    if (seen.insert(t).second) terms.push_back(std::move(t));
  }
  return terms;
}

FirstSeen first_seen(const std::string& mem_dir, const std::optional<std::string>& q, int64_t k) {
  EventList events = query(mem_dir, {.limit = kFirstSeenWindow, .drop_scaffold = false}).events;
  // Reasoning events are removed before anything is counted, so a term that appears only there
  // affects neither the rarity order nor the first steps.
  std::erase_if(events, [](const EventPtr& e) { return json::get(*e, "tool") == "think"; });
  const std::string question = q.value_or("");
  const std::vector<std::string> phrases = quoted_phrases(question);
  const std::vector<std::string> terms = question_terms(question);
  // With nothing to look for, or nothing to look in, the result has no entries and no discovery
  // event, and renders as an empty string.
  if ((phrases.empty() && terms.empty()) || events.empty()) return {};

  std::vector<Scanned> scanned;
  scanned.reserve(events.size());
  for (const EventPtr& e : events) scanned.push_back(scan_event(e));
  const std::vector<std::string> cand = candidates(phrases, terms, scanned, k);

  // The sort has to come before first_of and discovery, which both trust the order. The candidates
  // chosen above do not depend on it, since they are only counted.
  std::stable_sort(scanned.begin(), scanned.end(), [](const Scanned& a, const Scanned& b) {
    return digest_util::step_or_zero(*a.event) < digest_util::step_or_zero(*b.event);
  });
  FirstSeen found;
  for (const std::string& c : cand) {
    if (std::optional<FirstSeenEntry> entry = first_of(c, scanned)) {
      found.out.push_back(std::move(*entry));
    }
  }
  std::stable_sort(found.out.begin(), found.out.end(),
                   [](const FirstSeenEntry& a, const FirstSeenEntry& b) {
                     // Both first events can be dereferenced here, because first_of returns no
                     // entry without one. The rendering below cannot rely on that and goes through
                     // deref.
                     return digest_util::step_or_zero(*a.first) <
                            digest_util::step_or_zero(*b.first);
                   });
  found.co = discovery(cand, scanned);
  return found;
}

std::string render_first_seen(const FirstSeen& found) {
  if (found.out.empty() && !found.co) return {};
  std::vector<std::string> lines{
      "## First evidence in the record (earliest step showing each term):"};
  for (const FirstSeenEntry& entry : found.out) {
    const Json& first = deref(entry.first);
    std::string line = "· '" + entry.candidate + "' first appears at [step " + step_text(first) +
                       "] " + json::to_text(json::get(first, "ev")) + ": " +
                       action_text(first, kEntryActionWidth);
    // The remark is added only when the output came at another step. A term first seen in a
    // command at step 4 and in an output at step 9 gets it; if both are step 4, the line ends
    // after the action.
    if (entry.first_out && json::get(*entry.first_out, "step") != json::get(first, "step")) {
      line += " — first OBSERVED in an output at [step " + step_text(*entry.first_out) + "]";
    }
    lines.push_back(std::move(line));
  }
  if (found.co) {
    const Json& co = *found.co;
    lines.push_back("· FIRST event showing these together (the discovery moment): [step " +
                    step_text(co) + "] " + json::to_text(json::get(co, "ev")) + ": " +
                    action_text(co, kDiscoveryActionWidth));
  }
  return text::join(lines, "\n");
}

std::string render_first_seen(const std::vector<FirstSeenEntry>& pairs) {
  // A bare list of entries carries no discovery event, so the closing line about terms seen
  // together is left out.
  return render_first_seen(FirstSeen{pairs, nullptr});
}

}  // namespace talvoreen::event_journal
