// The views that join memory with the event journal: the timeline and the file brief.
#include <algorithm>
#include <array>
#include <set>

#include "common/arith.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "journal/event_journal.hpp"
#include "store/fact_vault.hpp"
#include "store/scoring.hpp"
#include "views/fact_views.hpp"
#include "views/fact_views_util.hpp"

namespace talvoreen::fact_views {

using fact_vault::EntryList;
using fact_vault::EntryPtr;
using util::field_text;

namespace {

// The last path component, lower-cased; empty for a path that ends with a separator.
std::string base_of(std::string_view path) { return text::lower(files::basename(path)); }

// The texts of an entry's `files` list.
std::vector<std::string> file_refs(const Json& e) {
  std::vector<std::string> out;
  // A missing or non-array `files` gives an empty list, so the callers treat such an entry as tied
  // to no file.
  const Json& refs = json::get(e, "files");
  if (!refs.is_array()) return out;
  for (const Json& r : refs) out.push_back(r.is_string() ? r.get<std::string>() : json::to_text(r));
  return out;
}

// Python-style tail of a list: the last `limit` items; 0 keeps all, -k drops the first k.
template <class T>
void keep_tail(std::vector<T>& items, int64_t limit) {
  const auto n = static_cast<int64_t>(items.size());
  // With 10 items, a limit of 4 starts at 6, a limit of 0 at 0 and a limit of -3 at 3. Both arms
  // stop at the list's bounds, which the erase needs when the limit exceeds the number of items.
  const int64_t start = limit > 0 ? std::max<int64_t>(0, n - limit) : std::min<int64_t>(n, -limit);
  items.erase(items.begin(), items.begin() + start);
}

}  // namespace

// ---- Timeline ---------------------------------------------------------------------------------

std::string _fmt_event(const Json& ev) {
  const Json& kind = json::get(ev, "ev");
  // Only an explicit false marks a failure; an event without `ok` gets no mark. A command event
  // with `cmd` "make" and `ok` false reads "$ make — FAILED".
  const std::string fail = json::get(ev, "ok") == false ? " \u2014 FAILED" : "";
  const std::string path = field_text(ev, "path");
  const std::string cmd = field_text(ev, "cmd");
  std::string body;
  if (kind == "file_edit") {
    body = "edited " + (path.empty() ? "?" : path);
  } else if (kind == "file_create") {
    body = "created " + (path.empty() ? "?" : path);
  } else if (kind == "test_run") {
    body = "ran tests: " + cmd;
  } else if (kind == "command") {
    body = "$ " + cmd;
  } else if (kind == "subagent") {
    body = "delegated: " + (cmd.empty() ? field_text(ev, "tool") : cmd);
  } else {
    // Other kinds show their own name with the path, or with the command when there is no path.
    body = json::to_text(kind) + " " + (path.empty() ? cmd : path);
  }
  return body + fail;
}

namespace {

// Keeps the query's pool from shrinking with a small `limit`, because the rows are sorted by time
// and cut again afterwards.
constexpr int64_t kQueryPoolMin = 60;
// The kinds the timeline asks the journal for. Each has its own wording in `_fmt_event`; a kind
// added here without a branch there falls back to its bare name.
const std::array<std::string_view, 5> kShownKinds = {"file_edit", "file_create", "command",
                                                     "test_run", "subagent"};

// Entries with a stored reference to the file: one holding a wanted text, or one whose last
// component is the file's base name.
EntryList touching_file(const EntryList& entries, const std::string& root,
                        const std::string& file) {
  const std::string lowered = text::lower(file);
  // Both the given spelling and its normalised form are tried, since a stored reference may hold
  // either.
  const std::set<std::string> wants = {
      lowered, text::lower(event_journal::norm_path(file, event_journal::norm_roots(root)))};
  // Empty for a path that ends with a separator. The test below then skips the base name, which
  // would otherwise pair the file with references that end the same way.
  const std::string base = base_of(lowered);
  EntryList out;
  for (const EntryPtr& e : entries) {
    for (const std::string& ref : file_refs(*e)) {
      const std::string r = text::lower(ref);
      const bool wanted = std::any_of(wants.begin(), wants.end(), [&](const std::string& w) {
        return r.find(w) != std::string::npos;
      });
      if (wanted || (!base.empty() && base_of(r) == base)) {
        out.push_back(e);
        // One matching reference is enough; going on would add the entry again for each further
        // match.
        break;
      }
    }
  }
  return out;
}

// The best max(2 x limit, 60) entries for the query: by meaning when the embedder is up, else by
// shared words. A failed query embedding leaves the entries as they are.
EntryList ranked_for_query(MemoryEngine& engine, const EntryList& entries,
                           const std::string& query, int64_t limit) {
  // Scores share the index of their entry; one that the similarity map does not hold gets 0.
  std::vector<double> score(entries.size(), 0.0);
  const daemon::Embedder emb = engine._ensure_embedder();
  if (emb) {
    const auto qv = engine._embed_query(emb, query);
    if (!qv) return entries;
    const auto vecs = engine._stored_vectors(emb, entries);
    const daemon::SimMap sims = engine._bulk_sims(*qv, entries, *vecs);
    for (size_t i = 0; i < entries.size(); ++i) {
      score[i] = sims.value_or(field_text(*entries[i], "id"), 0.0);
    }
  } else if (!entries.empty()) {
    const std::set<std::string> words = scoring::_tokens(query);  // read once for all entries
    for (size_t i = 0; i < entries.size(); ++i) {
      score[i] = scoring::token_sim(words, scoring::_tokens(field_text(*entries[i], "text")));
    }
  }
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Indices are sorted instead of entries so that the scores stay aligned, and equal scores keep
  // the loaded order.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return arith::ranks_above(score[a], score[b]); });
  // The cut is by count, not by score, so entries unlike the query stay while there is room. A
  // `limit` of 40 gives max(80, 60) = 80 places; a `limit` of 10 gives 60, and 50 entries would
  // all remain.
  order.resize(std::min<size_t>(order.size(), std::max(2 * limit, kQueryPoolMin)));
  EntryList out;
  for (size_t i : order) out.push_back(entries[i]);
  return out;
}

// One timeline line before formatting, with either `entry` or `event` set. `entry` is a plain
// pointer, so the list that holds the entries must outlive the rows.
struct Row {
  std::string key;
  const Json* entry = nullptr;  // a memory row
  event_journal::EventPtr event;  // a journal row
};

std::string row_line(const Row& row, const timeutil::DateTime& now) {
  if (row.entry) {
    std::string line = scoring::fmt_retrieval_entry(*row.entry, now);
    const std::string commit = field_text(json::get(*row.entry, "provenance"), "commit");
    if (!commit.empty()) line += " (commit " + commit + ")";
    return line;
  }
  return "\u00b7 [" + text::head(field_text(*row.event, "at"), 10) + "] " + _fmt_event(*row.event);
}

// `needle` must already be lower-case, because only the event's own texts are lowered here.
bool mentions(const Json& ev, const std::string& needle) {
  return text::lower(field_text(ev, "cmd")).find(needle) != std::string::npos ||
         text::lower(field_text(ev, "path")).find(needle) != std::string::npos;
}

// Absent and empty arguments both become null, matching how the timeline skips its own entry
// filters for them.
Json text_or_null(const std::optional<std::string>& v) {
  return v && !v->empty() ? Json(*v) : Json(nullptr);
}

}  // namespace

// Entries are filtered by file, then by time, then by query, so the query's pool is filled only
// from entries that passed the other filters. The ranking decides only which entries take part;
// the later sort by key replaces its order.
Json timeline(MemoryEngine& engine, const std::string& ws, const std::string& root,
              const TimelineArgs& args) {
  const std::string reader = engine._reader_ref(root, ws, args.agent);
  const fact_vault::EntryListPtr loaded = engine._load_all(root, reader).entries;
  // The filters work on this copy of the list, which also keeps alive the entries that the rows
  // point to.
  EntryList entries = *loaded;
  const std::string query = args.query.value_or("");
  if (args.file && !args.file->empty()) entries = touching_file(entries, root, *args.file);
  if (args.since && !args.since->empty()) {
    // The cutoff is compared as text with the sort keys. Nineteen characters hold a stamp down to
    // the second, and a shorter "2024-05-01" sorts before the stamps of that day, so the whole day
    // is included.
    const std::string cutoff = text::head(*args.since, 19);
    std::erase_if(entries, [&](const EntryPtr& e) { return fact_vault::_sort_key(*e) < cutoff; });
  }
  if (!query.empty()) entries = ranked_for_query(engine, entries, query, args.limit);

  std::vector<Row> rows;
  for (const EntryPtr& e : entries) rows.push_back({fact_vault::_sort_key(*e), e.get(), nullptr});
  event_journal::QueryArgs q;
  q.kind = Json::array();
  for (std::string_view k : kShownKinds) q.kind.push_back(k);
  q.file = text_or_null(args.file);
  q.since = text_or_null(args.since);
  q.limit = args.limit;
  const event_journal::QueryResult journal =
      event_journal::query(fact_vault::scope_dir(root, ws, "channel"), q);
  const std::string needle = text::lower(query);
  for (const event_journal::EventPtr& ev : journal.events) {
    // An event must hold the whole query as one piece of its command or path, whereas entries are
    // ranked by meaning or shared words.
    if (!query.empty() && !mentions(*ev, needle)) continue;
    rows.push_back({event_journal::_sort_key(*ev), nullptr, ev});
  }
  // Memory rows were added first, so the stable sort puts an entry before an event with the same
  // key.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.key < b.key; });
  // This must follow the sort: a positive limit then keeps the latest rows of both kinds together,
  // not a share of each.
  keep_tail(rows, args.limit);

  const timeutil::DateTime now = scoring::_now_dt();
  std::vector<std::string> lines = {"## Timeline" + (query.empty() ? "" : " \u2014 " + query)};
  for (const Row& row : rows) lines.push_back(row_line(row, now));
  if (rows.empty()) lines.push_back("(no matching events)");
  return Json{{"block", text::join(lines, "\n")}, {"n", rows.size()}};
}

// ---- File brief -------------------------------------------------------------------------------

namespace {

// These cap the lines printed per section; the counts in the headings and the reply cover the full
// lists.
constexpr size_t kDeadEndsShown = 5;
constexpr size_t kStaleShown = 3;
constexpr size_t kFactsShown = 8;
constexpr int64_t kFileEventsMax = 200;

std::string entry_line(std::string_view prefix, const Json& e) {
  return std::string(prefix) + text::strip(field_text(e, "text")) + " [m:" + field_text(e, "id") +
         "]";
}

void add_entry_lines(std::vector<std::string>& lines, std::string_view prefix,
                     const EntryList& items, size_t max) {
  for (size_t i = 0; i < items.size() && i < max; ++i) lines.push_back(entry_line(prefix, *items[i]));
}

// Needs a non-empty list in time order, since the last element is taken as the latest edit. A
// stamp "2024-05-01T09:30:12" is shown as "2024-05-01 09:30".
std::string edit_history_line(const event_journal::EventList& edits) {
  const Json& last = *edits.back();
  std::string line = "Edit history: " + std::to_string(edits.size()) + " recorded edits; last " +
                     text::replace_all(text::head(field_text(last, "at"), 16), "T", " ");
  const std::string symbol = field_text(last, "symbol");
  if (!symbol.empty()) line += " :: " + symbol + "()";
  return line;
}

}  // namespace

// Matches by lower-cased base name and leaves the folder out, so a brief for "a/util.hpp" also
// takes in entries that refer to "b/util.hpp".
Json file_brief(MemoryEngine& engine, const std::string& ws, const std::string& root,
                const std::optional<std::string>& path, const std::optional<std::string>& agent) {
  const std::string base = base_of(path.value_or(""));
  // Checked before anything is loaded, because an empty name would be found in every reference.
  if (base.empty()) return Json{{"error", "empty path"}};
  const std::string reader = engine._reader_ref(root, ws, agent);
  const fact_vault::EntryListPtr loaded = engine._load_all(root, reader).entries;

  EntryList mem, avoid, stale, facts;
  for (const EntryPtr& e : *loaded) {
    const auto refs = file_refs(*e);
    const bool touches = std::any_of(refs.begin(), refs.end(), [&](const std::string& f) {
      return text::lower(f).find(base) != std::string::npos;
    });
    if (!touches) continue;
    mem.push_back(e);
    // Dead ends and facts divide the matched entries between them, while stale cuts across both.
    // Three matches, one of them a dead end whose code changed, give 3 memories, 1 dead end, 1
    // stale and 2 facts.
    const bool dead_end = json::get(*e, "polarity") == "avoid";
    (dead_end ? avoid : facts).push_back(e);
    if (json::is_set(json::get(*e, "code_changed"))) stale.push_back(e);
  }
  // Only facts are ranked by salience; dead ends and stale entries are printed in loaded order.
  std::vector<std::pair<double, EntryPtr>> by_salience;
  for (const EntryPtr& e : facts) by_salience.emplace_back(util::salience_of(*e), e);
  std::stable_sort(by_salience.begin(), by_salience.end(),
                   [](const auto& a, const auto& b) { return arith::ranks_above(a.first, b.first); });

  event_journal::QueryArgs q;
  q.file = base;
  q.limit = kFileEventsMax;
  const event_journal::QueryResult journal =
      event_journal::query(fact_vault::scope_dir(root, ws, "channel"), q);
  event_journal::EventList edits;
  for (const event_journal::EventPtr& ev : journal.events) {
    const Json& kind = json::get(*ev, "ev");
    // Edits are picked from the events the query returned, so its limit also bounds the edit count
    // and the history line.
    if (kind == "file_edit" || kind == "file_create") edits.push_back(ev);
  }

  std::vector<std::string> lines = {"## Before touching " + path.value_or("")};
  if (!avoid.empty()) {
    lines.push_back("\u26a0\ufe0f " + std::to_string(avoid.size()) +
                    " DEAD END(S) \u2014 do not repeat:");
    add_entry_lines(lines, "  \u26a0\ufe0f ", avoid, kDeadEndsShown);
  }
  if (!stale.empty()) {
    lines.push_back("\u27f3 " + std::to_string(stale.size()) +
                    " memory(ies) may be STALE (file changed since):");
    add_entry_lines(lines, "  \u27f3 ", stale, kStaleShown);
  }
  if (!facts.empty()) {
    lines.push_back("What we know (" + std::to_string(facts.size()) + "):");
    for (size_t i = 0; i < by_salience.size() && i < kFactsShown; ++i) {
      lines.push_back(entry_line("  \u25b8 ", *by_salience[i].second));
    }
  }
  if (!edits.empty()) lines.push_back(edit_history_line(edits));
  // Other journal events, such as commands, do not hold this line back; only entries and edits do.
  if (avoid.empty() && stale.empty() && facts.empty() && edits.empty()) {
    lines.push_back("(no memory or recorded activity for this file yet)");
  }
  return Json{{"block", text::join(lines, "\n")}, {"memories", mem.size()},
              {"dead_ends", avoid.size()}, {"stale", stale.size()},
              {"edits", edits.size()}, {"coverage", journal.coverage}};
}

}  // namespace talvoreen::fact_views
