// The views of how memory changed: the recap of a time window, the history of one subject, and
// the fact-graph neighbourhood of a query.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "common/arith.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "store/fact_vault.hpp"
#include "store/scoring.hpp"
#include "views/fact_views.hpp"
#include "views/fact_views_util.hpp"

namespace talvoreen::fact_views {

using fact_vault::EntryList;
using fact_vault::EntryPtr;
using util::field_text;

namespace {

// Every entry of each source directory of the reader, current or not, in source and log order;
// `visit(entry, directory entries)` sees one directory's list at a time.
template <class Visit>
void for_each_source_entry(const std::string& root, const std::string& reader, Visit visit) {
  for (const auto& [label, dir] : fact_vault::resolve_sources(root, reader)) {
    // The list is held only while its visit runs, so a visitor that keeps an entry must copy its
    // pointer or its content.
    const fact_vault::EntryListPtr raw = fact_vault::load_entries(fact_vault::jsonl_path(dir));
    visit(*raw);
  }
}

}  // namespace

// ---- Recap ------------------------------------------------------------------------------------

namespace {

constexpr size_t kRecapNewMax = 30;
constexpr size_t kRecapRetiredMax = 15;
constexpr double kRecapDefaultDays = 7;

// "7d", "48h", "2w" (blanks and capitals allowed) as days; nullopt for any other text.
std::optional<double> window_days(const std::string& since) {
  // Works on code points, so that the digit and space tests see whole characters.
  const std::u32string s = text::to_u32(text::lower(text::strip(since)));
  size_t i = 0;
  while (i < s.size() && text::is_decimal(s[i])) ++i;
  // Text without leading digits, or with nothing after them, is no window.
  if (i == 0 || i == s.size()) return std::nullopt;
  const size_t digits_end = i;
  while (i + 1 < s.size() && text::is_space(s[i])) ++i;
  // Exactly one character may remain after the digits and blanks. "7 d" passes, while "7days" and
  // "2024-05-01" do not, and the latter is then read as a timestamp.
  if (i + 1 != s.size()) return std::nullopt;
  const char32_t unit = s[i];
  if (unit != U'd' && unit != U'h' && unit != U'w') return std::nullopt;
  const auto n = text::parse_int(text::to_utf8(s.substr(0, digits_end)));
  // Reached only by a well-formed window whose number cannot be parsed. It throws instead of
  // returning nullopt, which would make the caller take the text for a timestamp.
  if (!n) throw ValueError("window too large: " + since);
  const auto count = static_cast<double>(*n);
  // "48h" gives 48 / 24 = 2 days and "2w" gives 2 x 7 = 14.
  if (unit == U'h') return count / 24.0;
  if (unit == U'w') return count * 7.0;
  return count;
}

// A window counts back from `now`; other text is used as a stamp, cut to 19 characters. Absent or
// empty text falls back to seven days, so the cutoff never comes from an empty string, which would
// let everything through.
std::string recap_cutoff(const std::optional<std::string>& since,
                         const timeutil::DateTime& now) {
  const std::string given = since.value_or("");
  if (const auto days = window_days(given)) return scoring::_iso_days_ago(now, *days);
  const std::string cut = text::head(given, 19);
  return cut.empty() ? scoring::_iso_days_ago(now, kRecapDefaultDays) : cut;
}

struct Retired {
  EntryPtr entry;
  EntryPtr successor;  // null when none
};

// The strict comparison is what a sort requires; equal keys keep their source and log order.
template <class T, class Key>
void stable_sort_desc(std::vector<T>& items, Key key_of) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const T& a, const T& b) { return key_of(a) > key_of(b); });
}

// With a successor, a second line shows the text and id that now hold; an entry retired without
// replacement gets one line.
std::string retired_line(const Retired& r) {
  std::string line = "\u25b8 " + text::strip(field_text(*r.entry, "text"));
  if (r.successor) {
    line += "\n  \u2192 now: " + text::strip(field_text(*r.successor, "text")) + " [m:" +
            field_text(*r.successor, "id") + "]";
  }
  return line;
}

}  // namespace

// Sorts entries into added and retired by `valid_to`, so one that was both created and retired in
// the window appears only as retired. A revision inside the window shows twice: the new version
// under New, and the old one with its successor's text below it.
Json recap(MemoryEngine& engine, const std::string& ws, const std::string& root,
           const std::optional<std::string>& since, const std::optional<std::string>& agent) {
  const timeutil::DateTime now = scoring::_now_dt();
  const std::string cutoff = recap_cutoff(since, now);
  const std::string reader = engine._reader_ref(root, ws, agent);

  EntryList added;
  std::vector<Retired> retired;
  for_each_source_entry(root, reader, [&](const EntryList& raw) {
    // Filled in a full pass before any lookup, because a successor can stand after the entry it
    // replaces. The map is made anew for each directory, so a successor is found only in the same
    // directory. If two entries name the same predecessor, the later one in the log wins.
    std::unordered_map<std::string, EntryPtr> successor;
    for (const EntryPtr& e : raw) {
      const std::string sup = field_text(*e, "supersedes");
      if (!sup.empty()) successor[sup] = e;
    }
    for (const EntryPtr& e : raw) {
      const std::string valid_to = field_text(*e, "valid_to");
      if (valid_to.empty()) {
        // The stamps are compared as text, and one equal to the cutoff counts as inside the
        // window.
        if (field_text(*e, "created_at") >= cutoff) added.push_back(e);
      } else if (valid_to >= cutoff) {
        const auto it = successor.find(field_text(*e, "id"));
        retired.push_back({e, it == successor.end() ? nullptr : it->second});
      }
    }
  });
  stable_sort_desc(added, [](const EntryPtr& e) { return field_text(*e, "created_at"); });
  stable_sort_desc(retired, [](const Retired& r) { return field_text(*r.entry, "valid_to"); });

  std::vector<std::string> lines = {"## Memory recap since " + text::head(cutoff, 10)};
  if (!added.empty()) {
    lines.push_back("### New (" + std::to_string(added.size()) + ")");
    for (size_t i = 0; i < added.size() && i < kRecapNewMax; ++i) {
      lines.push_back(scoring::fmt_retrieval_entry(*added[i], now));
    }
    // With 34 new entries, 30 are printed and this line reports the other 4. The retired list is
    // cut too, but only its heading tells the full count.
    if (added.size() > kRecapNewMax) {
      lines.push_back("\u2026 and " + std::to_string(added.size() - kRecapNewMax) +
                      " more (use search)");
    }
  }
  if (!retired.empty()) {
    lines.push_back("### Updated or retired (" + std::to_string(retired.size()) + ")");
    for (size_t i = 0; i < retired.size() && i < kRecapRetiredMax; ++i) {
      lines.push_back(retired_line(retired[i]));
    }
  }
  if (added.empty() && retired.empty()) lines.push_back("(no memory changes in this window)");
  return Json{{"block", text::join(lines, "\n")}, {"new", added.size()},
              {"retired", retired.size()}};
}

// ---- Subject history --------------------------------------------------------------------------

namespace {

// The subject key: trimmed and case-folded. A stored subject that is not text reads as none, so
// one such entry never fails the view.
std::string subject_key(const Json& subject) {
  if (!subject.is_string()) return "";
  return text::casefold(text::strip(subject.get_ref<const std::string&>()));
}

// An empty `valid_to` means the version still holds: its range ends in "now" and the line is
// marked CURRENT. Otherwise both ends show the first ten characters of their stamps.
std::string version_line(const Json& e) {
  const std::string valid_to = field_text(e, "valid_to");
  std::string line = "\u25b8 [" + text::head(field_text(e, "valid_from"), 10) + " \u2192 " +
                     (valid_to.empty() ? "now" : text::head(valid_to, 10)) + "] " +
                     text::strip(field_text(e, "text")) + " [m:" + field_text(e, "id") + "]";
  if (valid_to.empty()) line += "  \u2190 CURRENT";
  return line;
}

// The versions in time order, each after the one it replaced: versions of one second (the stamps'
// resolution), or a log compacted with the current versions first, keep the order of their line.
// Versions that replace each other in a ring, which no writer makes, go last in time order.
std::vector<Json> in_version_order(std::vector<Json> chain) {
  // The keys are taken once and share the index of their version. The steps below move only
  // indices, so `chain` must keep its order until the final move.
  std::vector<std::string> keys;
  keys.reserve(chain.size());
  for (const Json& e : chain) keys.push_back(fact_vault::_sort_key(e));
  // The index breaks ties between equal keys. Without it the `ready` set would take two versions
  // of the same second for one and drop the second.
  const auto earlier = [&keys](size_t a, size_t b) { return keys[a] != keys[b] ? keys[a] < keys[b] : a < b; };
  // When an id occurs twice, its first place in the chain is the one that links resolve to.
  std::unordered_map<std::string, size_t> by_id;
  for (size_t i = 0; i < chain.size(); ++i) by_id.try_emplace(field_text(chain[i], "id"), i);
  std::vector<std::vector<size_t>> next(chain.size());
  std::vector<bool> waits(chain.size(), false);
  for (size_t i = 0; i < chain.size(); ++i) {
    const auto it = by_id.find(field_text(chain[i], "supersedes"));
    // A version whose predecessor is not in the chain, or that names itself, waits for nothing and
    // is placed by time alone.
    if (it == by_id.end() || it->second == i) continue;
    next[it->second].push_back(i);
    waits[i] = true;
  }
  // Ready versions by time: a set ordered as `earlier`.
  std::set<size_t, decltype(earlier)> ready(earlier);
  // If B replaces A in the same second but stands first in the log, a plain sort gives B, A. Here
  // B waits, A alone is ready, and placing A releases B.
  for (size_t i = 0; i < chain.size(); ++i) {
    if (!waits[i]) ready.insert(i);
  }
  std::vector<size_t> order;
  std::vector<bool> placed(chain.size(), false);
  while (!ready.empty()) {
    const size_t i = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(i);
    placed[i] = true;
    // A version names at most one predecessor, so placing that one is enough to make it ready,
    // with no count of open links.
    for (const size_t j : next[i]) ready.insert(j);
  }
  // What is left belongs to a ring or follows from one, and so never became ready. Adding it here
  // keeps the number of versions unchanged.
  std::vector<size_t> rest;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (!placed[i]) rest.push_back(i);
  }
  std::sort(rest.begin(), rest.end(), earlier);
  order.insert(order.end(), rest.begin(), rest.end());
  std::vector<Json> out;
  out.reserve(chain.size());
  // Each index stands in `order` exactly once, so no version is moved from twice.
  for (const size_t i : order) out.push_back(std::move(chain[i]));
  return out;
}

}  // namespace

Json subject_history(MemoryEngine& engine, const std::string& ws, const std::string& root,
                     const std::optional<std::string>& subject,
                     const std::optional<std::string>& agent) {
  const std::string given = subject.value_or("");
  // The argument goes through the same function as the stored subjects, so both sides are trimmed
  // and folded alike. Blank text ends as an empty key and is refused, since that key would match
  // the entries without a subject.
  const std::string key = subject_key(Json(given));
  if (key.empty()) return Json{{"error", "empty subject"}};
  const std::string reader = engine._reader_ref(root, ws, agent);

  std::vector<Json> chain;
  for_each_source_entry(root, reader, [&](const EntryList& raw) {
    for (const EntryPtr& e : raw) {
      if (subject_key(json::get(*e, "subject")) == key) chain.push_back(public_entry(*e));
    }
  });
  chain = in_version_order(std::move(chain));

  if (chain.empty()) {
    return Json{{"block", "(no entries with subject " + util::quoted(given) + ")"},
                {"n", 0},
                {"entries", Json::array()}};
  }
  std::vector<std::string> lines = {"## Evolution of " + util::quoted(given)};
  for (const Json& e : chain) lines.push_back(version_line(e));
  // Read before the chain is moved into the reply.
  const size_t n = chain.size();
  return Json{{"block", text::join(lines, "\n")}, {"n", n}, {"entries", std::move(chain)}};
}

// ---- Related entries --------------------------------------------------------------------------

Json related(MemoryEngine& engine, const std::string& ws, const std::string& root,
             const std::string& query, int64_t limit, const std::optional<std::string>& agent) {
  const std::string reader = engine._reader_ref(root, ws, agent);
  const daemon::GraphNeighbours hops = engine._graph_related_ids(root, reader, query);
  Json result = Json::array();
  // Without neighbours the reply is ready before any entry is loaded.
  if (hops.near.empty() && hops.far.empty()) return Json{{"entries", result}, {"n", 0}};

  const fact_vault::EntryListPtr loaded = engine._load_all(root, reader).entries;
  std::vector<std::pair<double, EntryPtr>> ranked;
  ranked.reserve(loaded->size());
  for (const EntryPtr& e : *loaded) ranked.emplace_back(util::salience_of(*e), e);
  // All entries are ranked before the neighbours are picked, so the result runs by salience and
  // not by hop: a second-hop entry at 0.9 comes before a first-hop one at 0.4.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return arith::ranks_above(a.first, b.first); });

  for (const auto& [salience, e] : ranked) {
    const std::string id = field_text(*e, "id");
    // An id found in both sets counts as the nearer hop; 0 marks an entry that is no neighbour.
    const int hop = hops.near.contains(id) ? 1 : hops.far.contains(id) ? 2 : 0;
    if (hop != 0) {
      // "hop" is added to a copy, so the loaded entry stays unchanged.
      Json item = public_entry(*e);
      item["hop"] = hop;
      result.push_back(std::move(item));
    }
    if (static_cast<int64_t>(result.size()) >= limit) break;
  }
  const size_t n = result.size();
  return Json{{"entries", std::move(result)}, {"n", n}};
}

}  // namespace talvoreen::fact_views
