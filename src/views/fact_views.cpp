// The shared pieces of the views and the three that work on single entries or the session start:
// briefing, entry detail and revise.
#include "views/fact_views.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "common/crash_points.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "models/llm_templates.hpp"
#include "provenance/provenance.hpp"
#include "store/fact_vault.hpp"
#include "store/scoring.hpp"
#include "views/briefing_picks.hpp"
#include "views/fact_views_util.hpp"

namespace talvoreen::fact_views {

namespace util {

std::string field_text(const Json& e, std::string_view key) {
  const Json& v = json::get(e, key);
  if (json::is_empty(v)) return "";
  if (v.is_string()) return v.get<std::string>();
  return json::to_text(v);
}

bool pinned(const Json& e) { return json::is_set(json::get(e, "pinned")); }

double salience_of(const Json& e, double fallback) {
  if (!e.is_object()) return fallback;
  const auto it = e.find("salience");
  if (it == e.end() || it->is_null()) return fallback;
  // One entry with an unusable value (no finite number) must not fail or skew a whole view: it
  // reads as absent.
  return scoring::stored_number(*it).value_or(fallback);
}

std::string quoted(std::string_view s) {
  // The text form of a one-item list quotes its item: strip the brackets.
  const std::string list = json::to_text(Json::array({std::string(s)}));
  return list.substr(1, list.size() - 2);
}

std::string field_head(const Json& e, std::string_view key, size_t n) {
  return text::head(field_text(e, key), n);
}

}  // namespace util

using util::field_text;
using util::salience_of;

Json public_entry(const Json& e) {
  Json out = Json::object();
  for (const auto& [k, v] : e.items()) {
    if (!k.empty() && k[0] == '_') continue;
    out[k] = v;
  }
  return out;
}

// ---- Briefing ---------------------------------------------------------------------------------

namespace {

using fact_vault::EntryList;
using fact_vault::EntryPtr;

using util::pinned;

constexpr double kRecentDays = 14;

// The briefing's running state: the parts of the block, the characters counted so far and the
// ids shown.
struct BriefingBuild {
  int64_t budget;
  timeutil::DateTime now;
  std::vector<std::string> parts;
  std::vector<std::string> injected;
  EntryList shown;  // the entries of `injected`, in order
  int64_t used = 0;

  // A heading and the lines that fit; a line that does not fit ends the section.
  void section(std::string_view title, const EntryList& items) {
    std::vector<std::string> lines;
    for (const EntryPtr& e : items) {
      std::string line = scoring::fmt_retrieval_entry(*e, now);
      const auto len = static_cast<int64_t>(text::length(line));
      if (used + len > budget) break;
      used += len + 1;
      lines.push_back(std::move(line));
      injected.push_back(field_text(*e, "id"));
      shown.push_back(e);
    }
    if (!lines.empty()) parts.push_back(std::string(title) + "\n" + text::join(lines, "\n"));
  }
};

}  // namespace

Json briefing(MemoryEngine& engine, const std::string& ws, const std::string& root,
              const std::optional<std::string>& agent, std::optional<int64_t> budget) {
  const int64_t limit =
      budget.value_or(0) != 0 ? *budget : 2 * fact_vault::DEFAULT_BUDGET;
  const std::string reader = engine._reader_ref(root, ws, agent);
  const daemon::LoadedMemory loaded = engine._load_all(root, reader);
  const EntryList& entries = *loaded.entries;
  const timeutil::DateTime now = scoring::_now_dt();
  const std::string cutoff = scoring::_iso_days_ago(now, kRecentDays);

  const BriefingPicks picks = briefing_picks(entries, cutoff);
  BriefingBuild b{limit, now, {}, {}, {}, 0};
  if (!loaded.core.empty()) {
    b.parts.push_back(text::strip(loaded.core));
    b.used += static_cast<int64_t>(text::length(loaded.core));
  }
  b.section("## Always-true rules (pinned)", picks.rules);
  b.section("## Active warnings \u2014 do NOT repeat these", picks.avoid);
  b.section("## Recent (last 14 days, most important first)", picks.recent);

  const std::string block = text::strip(text::join(b.parts, "\n\n"));
  if (!b.injected.empty()) {
    // Only the shown entries: the same records, without a search through the whole memory.
    engine._record_uses(b.shown, b.injected);
    engine._record_injected(root, ws, b.injected);
  }
  return Json{{"block", block}, {"n", b.injected.size()}};
}

// ---- Entry detail -----------------------------------------------------------------------------

namespace {

constexpr size_t kHistoryMax = 8;
constexpr size_t kPartnersMax = 3;

// One log's entries looked up by the text form of their id or of the id they replace, through
// the key hashes the engine keeps for the log's list: no look-up copies or hashes every id.
class LogLookup {
 public:
  LogLookup(MemoryEngine& engine, const fact_vault::EntryListPtr& raw)
      : raw_(*raw), keys_(engine._key_hashes_of(raw)) {}

  // The last entry with this id that `keep` accepts (of several lines with one id the last
  // counts); null when none.
  template <class Keep>
  EntryPtr last_with_id(const std::string& id, Keep&& keep) const {
    const std::vector<uint32_t> at = keys_->id_candidates(id);
    for (auto it = at.rbegin(); it != at.rend(); ++it) {
      const EntryPtr& e = raw_[*it];
      if (field_text(*e, "id") == id && keep(*e)) return e;
    }
    return nullptr;
  }
  EntryPtr last_with_id(const std::string& id) const {
    return last_with_id(id, [](const Json&) { return true; });
  }
  // The first entry that names `id` as the version it replaces; null when none.
  EntryPtr first_replacing(const std::string& id) const {
    for (const uint32_t i : keys_->supersedes_candidates(id)) {
      if (field_text(*raw_[i], "supersedes") == id) return raw_[i];
    }
    return nullptr;
  }

 private:
  const EntryList& raw_;
  std::shared_ptr<const daemon::EntryKeyHashes> keys_;
};

Json field_or_null(const Json& e, std::string_view key) {
  const auto it = e.find(key);
  return it == e.end() ? Json(nullptr) : *it;
}

// The versions the entry replaced, nearest first; a loop or an id outside the log ends the walk.
Json earlier_versions(const EntryPtr& entry, const std::string& rid, const LogLookup& log) {
  Json history = Json::array();
  std::set<std::string> seen = {rid};
  EntryPtr cur = entry;
  while (history.size() < kHistoryMax) {
    const std::string prev = field_text(*cur, "supersedes");
    if (prev.empty() || seen.contains(prev)) break;
    cur = log.last_with_id(prev);
    if (!cur) break;
    seen.insert(prev);
    history.push_back(Json{{"id", field_or_null(*cur, "id")},
                           {"text", field_or_null(*cur, "text")},
                           {"valid_from", field_or_null(*cur, "valid_from")},
                           {"valid_to", field_or_null(*cur, "valid_to")}});
  }
  return history;
}

// The current entries most often retrieved together with `rid`, at most three.
Json partners_of(MemoryEngine& engine, const std::string& dir, const LogLookup& log,
                 const std::string& rid) {
  Json related = Json::array();
  try {
    std::vector<std::pair<std::string, int64_t>> counts;  // in first-met order
    std::unordered_map<std::string, size_t> slot;
    const auto window = engine._load_assoc_cached(fact_vault::assoc_path(dir));
    for (const auto& [pair, n] : window->counts_with({rid})) {
      const std::string partner =
          pair.first == rid ? pair.second : pair.second == rid ? pair.first : "";
      if (partner.empty()) continue;
      const auto [it, fresh] = slot.emplace(partner, counts.size());
      if (fresh) counts.emplace_back(partner, 0);
      counts[it->second].second += n;
    }
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (counts.size() > kPartnersMax) counts.resize(kPartnersMax);
    for (const auto& [partner, n] : counts) {
      const EntryPtr current = log.last_with_id(partner, fact_vault::is_current);
      if (!current) continue;
      related.push_back(Json{{"id", partner}, {"text", field_or_null(*current, "text")}});
    }
  } catch (const std::system_error&) {
    // An unreadable co-retrieval file costs the partners, never the detail.
  }
  return related;
}

// "unknown id", with the id and why.
Json unknown_id(MemoryEngine& engine, const std::string& root, const std::string& ws, const std::string& id,
                std::string_view verb) {
  return Json{{"error", engine._no_entry_text(root, ws, id, verb)}};
}

}  // namespace

Json get_entry(MemoryEngine& engine, const std::string& ws, const std::string& root,
               const std::string& entry_id) {
  const std::optional<std::string> rid = engine._resolve_id(root, ws, entry_id);
  if (!rid || rid->empty()) return unknown_id(engine, root, ws, entry_id, "get");
  const std::optional<std::string> dir = engine._find_dir(root, ws, *rid);
  if (!dir || dir->empty()) return unknown_id(engine, root, ws, *rid, "get");
  const fact_vault::EntryListPtr raw = fact_vault::load_entries(fact_vault::jsonl_path(*dir));
  const LogLookup log(engine, raw);
  const EntryPtr entry = log.last_with_id(*rid);
  if (!entry) return unknown_id(engine, root, ws, *rid, "get");
  const EntryPtr successor = log.first_replacing(*rid);
  return Json{{"entry", public_entry(*entry)},
              {"supersedes_history", earlier_versions(entry, *rid, log)},
              {"superseded_by", successor ? json::get(*successor, "id") : Json(nullptr)},
              {"related", partners_of(engine, *dir, log, *rid)}};
}

// ---- Revise -----------------------------------------------------------------------------------

namespace {

constexpr size_t kDetailMax = 240;
constexpr size_t kCommandMax = 200;
constexpr double kRevisedSalienceMin = 0.6;

// The text of the new version: trimmed, with the reason appended when one is given.
std::string revised_text(const std::string& text, const std::optional<std::string>& why) {
  std::string t = text::strip(text);
  if (t.empty() || !why || why->empty()) return t;
  return text::rstrip_chars(t, ". ") + " \u2014 because " +
         text::rstrip_chars(text::strip(*why), ".");
}

Json revised_provenance(const Json& old, const std::string& ws) {
  Json prov = {{"source", "agent-tool"}, {"domain", llm_templates::_capture_domain()}};
  const std::string channel = field_text(json::get(old, "provenance"), "channel");
  if (!channel.empty()) {
    prov["channel"] = channel;
  } else if (!ws.empty()) {
    prov["channel"] = ws;
  }
  return prov;
}

// The given value unless it is none, else the old entry's; trimmed and cut.
std::string kept_or_given(const Json& old, std::string_view key,
                          const std::optional<std::string>& given, size_t max) {
  const std::string v = given ? *given : field_text(old, key);
  return text::head(text::strip(v), max);
}

Json new_version(const Json& old, const std::string& rid, const std::string& text,
                 const std::string& ws, const std::optional<std::string>& detail,
                 const std::optional<std::string>& command) {
  const Json& old_type = json::get(old, "type");
  const Json& old_tags = json::get(old, "tags");
  const double old_salience = json::is_empty(json::get(old, "salience"))
                                  ? kRevisedSalienceMin
                                  : salience_of(old, kRevisedSalienceMin);
  Json entry = fact_vault::new_entry(
      text, json::is_empty(old_type) ? Json("semantic") : old_type,
      old_tags.is_array() ? old_tags : Json::array(), std::max(old_salience, kRevisedSalienceMin),
      pinned(old), revised_provenance(old, ws), rid);
  if (json::get(old, "polarity") == "avoid") entry["polarity"] = "avoid";
  if (json::is_set(json::get(old, "subject"))) entry["subject"] = json::get(old, "subject");
  if (std::string d = kept_or_given(old, "detail", detail, kDetailMax); !d.empty()) {
    entry["detail"] = std::move(d);
  }
  if (std::string c = kept_or_given(old, "command", command, kCommandMax); !c.empty()) {
    entry["command"] = std::move(c);
  }
  return entry;
}

// The first entry of `current` with the id.
EntryPtr current_version(const EntryList& current, const std::string& rid) {
  for (const EntryPtr& e : current) {
    if (field_text(*e, "id") == rid) return e;
  }
  return nullptr;
}

// The first current entry that names `rid` as the version it replaces: a revision of it that
// was written, whether or not the retirement of `rid` followed.
EntryPtr current_successor(const EntryList& current, const std::string& rid) {
  for (const EntryPtr& e : current) {
    if (field_text(*e, "supersedes") == rid) return e;
  }
  return nullptr;
}

// A revision that could not be appended to the log `jp`: which file, and why.
Json write_failed(const std::string& jp) {
  return Json{{"error", "cannot revise: " + jp + ": " + files::failure_text(errno)}};
}
Json not_current() { return Json{{"error", "not current \u2014 revise the latest version (see get)"}}; }
Json revised(const std::string& new_id, const std::string& rid) {
  return Json{{"ok", true}, {"id", new_id}, {"superseded", rid}};
}

// A revision of `rid` by `new_id` in one append, so that no stop between its lines leaves two
// current versions, nor a retired one without its successor: the retirement of `rid`, the new
// version `entry` (null when it is written already: a revision from before revisions were one
// append, cut off between its lines), and its pin when `rid` was pinned.
bool append_revision(const std::string& jp, const std::string& rid, const std::string& new_id,
                     const Json* entry, bool pin) {
  std::vector<Json> lines = {fact_vault::invalidation_line(rid, "revise:" + new_id)};
  if (entry != nullptr) lines.push_back(*entry);
  if (pin) lines.push_back(fact_vault::pin_line(new_id, true));
  return fact_vault::append_lines(jp, lines);
}

}  // namespace

Json revise(MemoryEngine& engine, const std::string& ws, const std::string& root,
            const std::string& entry_id, const std::string& text,
            const std::optional<std::string>& detail, const std::optional<std::string>& command,
            const std::optional<std::string>& why) {
  const std::optional<std::string> rid = engine._resolve_id(root, ws, entry_id);
  const std::optional<std::string> dir = rid && !rid->empty() ? engine._find_dir(root, ws, *rid) : std::nullopt;
  engine._refuse_unreadable(root, "revise", dir);
  if (!rid || rid->empty()) return unknown_id(engine, root, ws, entry_id, "revise");
  if (!dir || dir->empty()) return Json{{"error", "unknown id (not current)"}};
  const std::string jp = fact_vault::jsonl_path(*dir);

  // From the look-up of the current version to the append, so that a second revision of the same
  // entry finds it retired, and a correction written meanwhile is seen.
  const fact_vault::WriteHold hold = fact_vault::WriteHold::take(*dir);
  const EntryList current = fact_vault::current_entries(*fact_vault::load_entries(jp));
  const EntryPtr old = current_version(current, *rid);
  const EntryPtr successor = current_successor(current, *rid);
  const std::string new_text = revised_text(text, why);
  // A revision already written answers as it did; one whose retirement of the old version was
  // cut off is finished first, and another text then finds the old version retired.
  const bool same_text = successor && field_text(*successor, "text") == text::strip(new_text);
  if (successor && (old || same_text)) {
    const std::string succ_id = field_text(*successor, "id");
    if (old && !append_revision(jp, *rid, succ_id, nullptr, pinned(*old))) return write_failed(jp);
    engine._matcache.erase(*dir);
    return same_text ? revised(succ_id, *rid) : not_current();
  }
  if (!old) return not_current();
  if (!text::has_visible(new_text)) return Json{{"error", "empty text"}};

  Json entry = new_version(*old, *rid, new_text, ws, detail, command);
  provenance::anchor_files(entry, *dir);
  const std::string new_id = entry["id"].get<std::string>();
  if (!append_revision(jp, *rid, new_id, &entry, pinned(*old))) return write_failed(jp);
  crash_points::reached("revise:written");
  engine._want_vectors();  // the new version comes without a vector
  engine._matcache.erase(*dir);
  return revised(new_id, *rid);
}

}  // namespace talvoreen::fact_views
