// MemoryEngine: the consolidation pass over a memory directory: salience decay and reinforcement,
// staleness flags, duplicate merging, pruning, log compaction, the view, core reflection, insight
// synthesis and the journal compaction.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/crash_points.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "engine/daemon_constants.hpp"
#include "engine/log_lines.hpp"
#include "engine/memory_engine.hpp"
#include "journal/event_journal.hpp"
#include "provenance/provenance.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

using fact_vault::EntryList;
using fact_vault::EntryPtr;

constexpr size_t kMergeOuterCap = 400;  // new entries compared per merge step
constexpr double kReinforcePerUse = 0.05;
constexpr double kReinforceCap = 0.35;
constexpr double kSalienceWriteStep = 0.02;

// The counts one pass builds, in the order its stats list them.
struct PassCounts {
  int64_t decayed = 0, reinforced = 0, merged = 0, pruned = 0;
  int64_t code_stale = 0, cmd_missing = 0, insights = 0, current = 0;

  Json to_json() const {
    return Json{{"decayed", decayed},       {"reinforced", reinforced}, {"merged", merged},
                {"pruned", pruned},         {"code_stale", code_stale}, {"cmd_missing", cmd_missing},
                {"insights", insights},     {"current", current}};
  }
};

// What one pass over a directory holds from step to step.
struct Pass {
  std::string mem_dir;
  timeutil::DateTime now;
  std::string jp;
  std::vector<Json> cur;  // the current entries as last read; the steps change these copies
  PassCounts counts;
  std::string read_at;  // when the log was first read
  const fact_vault::WriteHold* hold = nullptr;  // while the directory is held
};

Json skip_record() {
  return Json{{"decayed", 0}, {"reinforced", 0}, {"merged", 0}, {"pruned", 0}, {"skipped", 1}};
}

// A whole count; `falsy_is_zero` lets null, false, "" and 0 count 0.
int64_t count_of(const Json& v, std::string_view what, bool falsy_is_zero) {
  if (falsy_is_zero && json::is_empty(v)) return 0;
  if (const auto n = json::to_int(v)) return *n;
  throw ValueError(fmt::format("{} is not a whole number: {}", what, json::to_text(v)));
}

// A stored salience that holds no finite number reads as absent, so one such entry never stops a
// pass, nor is decayed into a value that is no number.
double salience_of(const Json& e) {
  return scoring::stored_number(json::get(e, "salience")).value_or(0.5);
}

std::string id_of(const Json& e) {
  const Json& id = json::get(e, "id");
  return id.is_string() ? id.get<std::string>() : json::to_text(id);
}

std::string text_field(const Json& e, std::string_view key) {
  const Json& v = json::get(e, key);
  if (json::is_empty(v)) return "";
  return v.is_string() ? v.get<std::string>() : json::to_text(v);
}

bool pinned(const Json& e) { return json::is_set(json::get(e, "pinned")); }
bool invalidated(const Json& e) { return json::is_set(json::get(e, "valid_to")); }

// valid_from, or created_at when valid_from is empty.
const Json& stamp_of(const Json& e) {
  const Json& from = json::get(e, "valid_from");
  return json::is_set(from) ? from : json::get(e, "created_at");
}

double half_life_of(const Json& e) {
  const Json& type = json::get(e, "type");
  const auto days = type.is_string()
                        ? scoring::table_get(scoring::TYPE_HALFLIFE_DAYS, type.get<std::string>())
                        : std::nullopt;
  return days.value_or(scoring::SALIENCE_HALFLIFE_DAYS);
}


// ---- Salience decay and reinforcement --------------------------------------------------------

// The new salience of an unpinned entry: its stored value decayed by its whole age, raised by
// its uses since the last compaction (by half when the last use is long past).
double decayed_salience(const Json& e, double old, const timeutil::DateTime& now) {
  const double age = scoring::_age_days(stamp_of(e), now);
  const double decayed = old * std::pow(0.5, age / half_life_of(e));
  const int64_t uses = count_of(json::get(e, "_uses_recent"), "_uses_recent", true);
  const Json& last_used = json::get(e, "last_used");
  const double fresh = json::is_set(last_used) ? scoring::recency_score(last_used, now) : 0.0;
  const double reinforce =
      std::min(kReinforcePerUse * static_cast<double>(uses), kReinforceCap) * (0.5 + 0.5 * fresh);
  return std::max(std::min(decayed + reinforce, 1.0), 0.0);
}

// With the directory held: the saliences the pass changes, written in one append. Only a written
// change counts, and only it is seen by pruning.
void decay_and_reinforce(Pass& p) {
  std::vector<Json> lines;
  std::vector<std::pair<Json*, double>> changed;
  for (Json& e : p.cur) {
    if (pinned(e)) continue;
    const double old = salience_of(e);
    const double now_sal = decayed_salience(e, old, p.now);
    if (!(std::abs(now_sal - old) >= kSalienceWriteStep)) continue;
    lines.push_back(fact_vault::salience_line(id_of(e), now_sal));
    changed.emplace_back(&e, now_sal);
  }
  if (lines.empty() || !fact_vault::append_lines(p.jp, lines)) return;
  for (auto& [e, now_sal] : changed) {
    ++(now_sal < salience_of(*e) ? p.counts.decayed : p.counts.reinforced);
    (*e)["salience"] = now_sal;
  }
}

// ---- Duplicate merging ----------------------------------------------------------------------

// The retirements of one step, written in one append once the step has judged them all.
class Retirements {
 public:
  void add(Json& drop, const std::string& by) {
    lines_.push_back(fact_vault::invalidation_line(id_of(drop), by));
    dropped_.push_back(&drop);
  }
  // Writes them; the entries read as retired once the line that says so is in the log. How many.
  int64_t write(const std::string& jp) {
    if (lines_.empty() || !fact_vault::append_lines(jp, lines_)) return 0;
    const std::string now = scoring::_now_iso();
    for (Json* e : dropped_) (*e)["valid_to"] = now;
    return static_cast<int64_t>(lines_.size());
  }

 private:
  std::vector<Json> lines_;
  std::vector<Json*> dropped_;
};

// The comparison side of the merge step: every current entry, with what the similarity of one
// entry to the others is computed from (vectors when the embedder is up, else word sets). The
// inner loop runs new entries times all entries, so it reads flags, ids and word ids kept here
// rather than looking fields up in the entries.
class MergeSet {
 public:
  MergeSet(MemoryEngine& engine, Pass& p) : engine_(engine), p_(p) {
    embedder_ = engine_._ensure_embedder();
    by_words_ = !engine_._embedder_set_up();
    for (Json& e : p_.cur) {
      if (invalidated(e)) continue;
      alive_.push_back(&e);
      ids_.push_back(id_of(e));
    }
    if (!embedder_) return;
    // The vector lookups read only id, text and the directory an entry belongs to.
    keyed_.reserve(alive_.size());
    for (const Json* e : alive_) {
      Json k = {{"id", json::get(*e, "id")}, {"text", json::get(*e, "text")}};
      const Json& dir = json::get(*e, "_dir");
      k["_dir"] = json::is_set(dir) ? dir : Json(p_.mem_dir);
      keyed_.push_back(std::make_shared<const Json>(std::move(k)));
    }
    vecs_ = engine_._entry_vectors(embedder_, keyed_);
  }

  double threshold() const {
    return embedder_ ? scoring::DUP_SIM_SEMANTIC : scoring::DUP_SIM_LEXICAL;
  }
  size_t size() const { return alive_.size(); }
  Json& at(size_t i) { return *alive_[i]; }
  const std::string& id(size_t i) const { return ids_[i]; }

  // Whether the entries are compared at all: with an embedder set up, only by meaning. Its server
  // not answering now is no reason to merge facts that merely share most of their words ("the web
  // service listens on port 8080", "the admin service ..."): they wait for a pass that has it.
  bool comparing() const { return embedder_ || by_words_; }

  // The similarity of entry `i` to each entry: by vector when `i` has one, else by words, unless
  // an embedder is set up (empty then: `i` waits for its vector).
  std::function<double(size_t)> similarities_of(size_t i) {
    if (embedder_) {
      if (const auto v = vecs_.find(ids_[i])) {
        const model_runtime::Embedding qv(v->begin(), v->end());
        auto sims = std::make_shared<SimMap>(engine_._bulk_sims(qv, keyed_, vecs_));
        return [this, sims](size_t j) { return sims->value_or(ids_[j], 0.0); };
      }
    }
    if (!by_words_) return {};
    return [this, i](size_t j) { return word_overlap(words(i), words(j)); };
  }

 private:
  // The entry's word set (scoring::_tokens) as sorted ids of words seen in this step.
  const std::vector<int32_t>& words(size_t i) {
    if (words_.empty()) words_.resize(alive_.size());
    if (words_[i]) return *words_[i];
    std::vector<int32_t> ids;
    for (const std::string& w : scoring::_tokens(text_field(at(i), "text"))) {
      ids.push_back(vocab_.try_emplace(w, static_cast<int32_t>(vocab_.size())).first->second);
    }
    std::sort(ids.begin(), ids.end());
    return words_[i].emplace(std::move(ids));
  }
  // The share of words two sets have in common, as scoring::text_sim counts it.
  static double word_overlap(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
    if (a.empty() || b.empty()) return 0.0;
    size_t both = 0;
    for (size_t x = 0, y = 0; x < a.size() && y < b.size();) {
      if (a[x] == b[y]) ++both, ++x, ++y;
      else if (a[x] < b[y]) ++x;
      else ++y;
    }
    return static_cast<double>(both) / static_cast<double>(a.size() + b.size() - both);
  }

  MemoryEngine& engine_;
  Pass& p_;
  Embedder embedder_;
  bool by_words_ = true;  // no embedder is set up: entries are compared by words
  std::vector<Json*> alive_;
  std::vector<std::string> ids_;
  EntryList keyed_;
  embedding_shelf::VectorMap vecs_;
  std::unordered_map<std::string, int32_t> vocab_;
  std::vector<std::optional<std::vector<int32_t>>> words_;
};

// The positions (in `set`) of the entries created at or after the last merge step, at most the
// 400 newest, oldest first.
std::vector<size_t> new_since(MergeSet& set, const std::string& last_merge) {
  std::vector<size_t> recent;
  for (size_t i = 0; i < set.size(); ++i) {
    if (last_merge.empty() || text_field(set.at(i), "created_at") >= last_merge) recent.push_back(i);
  }
  if (recent.size() <= kMergeOuterCap) return recent;
  std::stable_sort(recent.begin(), recent.end(), [&](size_t a, size_t b) {
    return text_field(set.at(a), "created_at") < text_field(set.at(b), "created_at");
  });
  recent.erase(recent.begin(), recent.end() - kMergeOuterCap);
  return recent;
}

// What the merge step compared before the directory was held: each new entry with the entries
// near enough to be its duplicates (ids, in the order compared), and the earliest creation of a
// new entry left uncompared for want of its vector.
struct MergePlan {
  bool compared = false;  // none at all: the marker stays, and the next pass compares them
  std::vector<std::pair<std::string, std::vector<std::string>>> near;
  std::optional<std::string> waits_from;
};

// Compares each new entry (at most the 400 newest since the marker, the pinned ones aside) with
// every current one. Model calls and similarities are made here, with nothing held.
MergePlan plan_merges(MemoryEngine& engine, Pass& p) {
  MergePlan plan;
  MergeSet set(engine, p);
  if (!set.comparing()) return plan;
  plan.compared = true;
  const double thr = set.threshold();
  const files::ReadResult marker = files::confined::read_all(files::join(p.mem_dir, ".merged-at"));
  const std::string last_merge = marker.ok ? text::strip(marker.data) : "";
  for (const size_t i : new_since(set, last_merge)) {
    if (pinned(set.at(i))) continue;
    const auto sim = set.similarities_of(i);
    if (!sim) {
      const std::string created = text_field(set.at(i), "created_at");
      if (!plan.waits_from || created < *plan.waits_from) plan.waits_from = created;
      continue;
    }
    std::vector<std::string> near;
    for (size_t j = 0; j < set.size(); ++j) {
      if (j != i && sim(j) >= thr) near.push_back(set.id(j));
    }
    if (!near.empty()) plan.near.emplace_back(set.id(i), std::move(near));
  }
  return plan;
}

// Whether the entry is part of a line of versions: it has a subject, or names the version it
// replaced.
bool in_a_line(const Json& e) {
  return !subject_key(text_field(e, "subject")).empty() || json::is_set(json::get(e, "supersedes"));
}

// Which of two near duplicates stays: true for `a`, false for `b`; none when both stay. Facts of
// two subjects are never one fact, nor are the heads of two lines: a merge never ends a line
// (whose next version would otherwise start a fact of its own). Two current versions of one line
// (one subject, or one version they both replace) are one fact. Of a line and a plain fact the one
// of the line stays, unless the plain one is pinned (then both stay); else the one that ranks
// higher (pin, salience, time), `a` on a tie.
std::optional<bool> keeps_first(const Json& a, const Json& b) {
  const std::string ka = subject_key(text_field(a, "subject"));
  const std::string kb = subject_key(text_field(b, "subject"));
  if (!ka.empty() && !kb.empty() && ka != kb) return std::nullopt;
  const bool la = in_a_line(a), lb = in_a_line(b);
  if (la && lb) {
    const Json& sa = json::get(a, "supersedes");
    const bool one_line = (!ka.empty() && ka == kb) || (json::is_set(sa) && sa == json::get(b, "supersedes"));
    if (!one_line) return std::nullopt;
  }
  if (la != lb) {
    const Json& plain = la ? b : a;
    const Json& lined = la ? a : b;
    if (pinned(plain) && !pinned(lined)) return std::nullopt;  // a pin and a line: both stay
    return la;
  }
  return scoring::_rank_key(a) >= scoring::_rank_key(b);
}

// With the directory held, on the entries current now: each pair the plan found near retires the
// one that does not stay, unless a writer changed either meanwhile; then the marker moves forward,
// to the read the plan compared, but not past a new entry that waits for its vector.
void merge_duplicates(Pass& p, const MergePlan& plan) {
  if (!plan.compared) return;
  std::unordered_map<std::string, Json*> current;
  for (Json& e : p.cur) current.emplace(id_of(e), &e);
  std::unordered_set<std::string> retired;
  const auto alive = [&](const std::string& id) -> Json* {
    const auto it = current.find(id);
    return it == current.end() || retired.contains(id) ? nullptr : it->second;
  };
  Retirements out;
  for (const auto& [a_id, near] : plan.near) {
    Json* a = alive(a_id);
    if (a == nullptr || pinned(*a)) continue;
    for (const std::string& b_id : near) {
      Json* b = alive(b_id);
      if (b == nullptr) continue;
      const std::optional<bool> a_stays = keeps_first(*a, *b);
      if (!a_stays) continue;
      Json& drop = *a_stays ? *b : *a;
      out.add(drop, "merge:" + (*a_stays ? a_id : b_id));
      retired.insert(*a_stays ? b_id : a_id);
      if (!*a_stays) break;  // a is gone: it absorbs nothing more
    }
  }
  p.counts.merged += out.write(p.jp);
  fact_vault::replace_held(files::join(p.mem_dir, ".merged-at"), plan.waits_from ? *plan.waits_from : p.read_at,
                           *p.hold);
}

// ---- Pruning ---------------------------------------------------------------------------------

bool prunable(const Json& e, const timeutil::DateTime& now) {
  if (invalidated(e) || pinned(e)) return false;
  const Json& type = json::get(e, "type");
  const std::string kind = json::is_set(type) ? text_field(e, "type") : "semantic";
  if (std::find(PRUNE_TYPES.begin(), PRUNE_TYPES.end(), kind) == PRUNE_TYPES.end()) return false;
  return salience_of(e) < scoring::SALIENCE_FLOOR &&
         scoring::_age_days(stamp_of(e), now) > scoring::PRUNE_MIN_AGE_DAYS &&
         json::to_int(json::get(e, "use_count")).value_or(0) == 0;
}

void prune_faded(Pass& p) {
  Retirements out;
  for (Json& e : p.cur) {
    if (prunable(e, p.now)) out.add(e, "prune");
  }
  p.counts.pruned += out.write(p.jp);
}

// ---- Log compaction and what follows ---------------------------------------------------------

// The log rewritten as one line per kept entry: the current ones, then those invalidated within
// the retention period. Both come from one read of the log taken together with its size, so a
// line appended meanwhile is copied once, as tail, and an entry invalidated meanwhile is kept.
// The directory is held from the read through the rename, so no other rewrite (an erase, another
// process's compaction) gets between them.
// The current entries come back: the log holds them now, as the view shows them. Each
// entry is rendered as it goes, so that no copy of the whole memory is kept besides the read.
EntryList compact_log(const Pass& p, const fact_vault::WriteHold& hold) {
  const std::string cutoff = scoring::_iso_days_ago(p.now, scoring::SUPERSEDED_RETAIN_DAYS);
  const fact_vault::LogSnapshot snap = fact_vault::load_for_rewrite(p.jp, hold);
  crash_points::reached("consolidate:log-read");
  std::string body;
  EntryList current;
  for (const EntryPtr& e : snap.entries) {
    if (invalidated(*e)) continue;
    body += json::render_line(scoring::_clean_entry(*e));
    current.push_back(e);
  }
  for (const EntryPtr& e : snap.entries) {
    if (invalidated(*e) && text_field(*e, "valid_to") >= cutoff) body += json::render_line(scoring::_clean_entry(*e));
  }
  bool tail_kept = false;
  if (!fact_vault::rewrite_log_rendered(p.jp, body, snap, hold, &tail_kept)) {
    throw std::runtime_error(fmt::format("could not compact {}: {}", p.jp, files::failure_text(errno)));
  }
  // Lines another writer got in after the read are in the log too: read it whole then.
  if (tail_kept) return fact_vault::current_entries(*fact_vault::load_entries(p.jp));
  return current;
}

std::vector<Json> copies_of(const EntryList& entries) {
  std::vector<Json> out;
  out.reserve(entries.size());
  for (const EntryPtr& e : entries) out.push_back(*e);
  return out;
}

}  // namespace

Json MemoryEngine::consolidate_all(const std::optional<timeutil::DateTime>& now) {
  Json agg = {{"scopes", 0}, {"merged", 0},   {"pruned", 0},
              {"reinforced", 0}, {"decayed", 0}, {"insights", 0}};
  for (const std::string& root : _seen_roots.copy()) {
    for (const char* ref : {"project", "user"}) {
      const auto d = fact_vault::dir_for_ref(root, ref);
      if (!d || d->empty() || !files::is_dir(*d)) continue;
      Json s;
      try {
        s = _consolidate_dir(*d, now);
      } catch (const std::exception&) {
        continue;  // that directory is left out; the others still run
      }
      agg["scopes"] = agg["scopes"].get<int64_t>() + 1;
      for (const char* k : {"merged", "pruned", "reinforced", "decayed", "insights"}) {
        agg[k] = agg[k].get<int64_t>() + json::to_int(json::get(s, k)).value_or(0);
      }
    }
  }
  return agg;
}

Json MemoryEngine::consolidate(const std::string& ws, const std::string& root,
                               const std::optional<timeutil::DateTime>& now, double) {
  return _consolidate_dir(fact_vault::scope_dir(root, ws, "channel"), now, true);
}

Json MemoryEngine::_consolidate_dir(const std::string& mem_dir,
                                    const std::optional<timeutil::DateTime>& now, bool force) {
  const auto held = _dir_lock("maintenance", mem_dir);
  std::lock_guard lock(*held);
  Pass p{mem_dir, now.value_or(scoring::_now_dt()), fact_vault::jsonl_path(mem_dir), {}, {}, {}};
  if (!force) {
    // Checked under the lock, so a pass that waited for another one sees that pass's memo.
    const auto seen = _consolidate_seen.get(mem_dir);
    const auto log = files::confined::ident(p.jp);
    if (seen && log && seen->log == *log && _now() - seen->pass_time < CONSOLIDATE_FORCE_SEC) {
      return skip_record();
    }
  }
  p.read_at = scoring::_now_iso();
  p.cur = copies_of(fact_vault::current_entries(*fact_vault::load_entries(p.jp)));

  // With nothing held: the files the entries name, and the vectors and similarities of the merge.
  const provenance::StaleFindings stale = provenance::find_stale(p.cur, provenance::root_for_mem_dir(mem_dir));
  const MergePlan plan = plan_merges(*this, p);
  EntryList final_cur;
  {
    // Then, with the directory held, each step judges the entries as they are now and writes,
    // and the log is compacted: no writer between them changes what they judged. A memory that
    // has no folder yet gets one, with an empty log, as it gets an empty view.
    const fact_vault::WriteHold hold = fact_vault::WriteHold::take(mem_dir, /*create=*/true);
    p.hold = &hold;
    // Read again once held; the copies of the first read go first, so two are never kept at once.
    p.cur.clear();
    p.cur.shrink_to_fit();
    p.cur = copies_of(fact_vault::current_entries(*fact_vault::load_entries(p.jp)));
    const provenance::StaleCounts flagged = provenance::write_stale(p.jp, p.cur, stale);
    p.counts.code_stale = flagged.code_stale;
    p.counts.cmd_missing = flagged.cmd_missing;
    decay_and_reinforce(p);
    merge_duplicates(p, plan);
    prune_faded(p);
    p.cur.clear();
    p.cur.shrink_to_fit();
    final_cur = compact_log(p, hold);
    // The view is written under the same hold, so an erase never has its entry put back in it.
    fact_vault::replace_held(fact_vault::view_path(mem_dir), fact_vault::render_view(final_cur), hold);
    p.hold = nullptr;
  }
  // Copies for the models' prompts only when a model is there to take them.
  const std::vector<Json> final_copies = _extractor_warm() ? copies_of(final_cur) : std::vector<Json>();
  _reflect_core(mem_dir, final_copies);
  p.counts.insights = _synthesize_insights_held(mem_dir, final_copies);
  p.counts.current = static_cast<int64_t>(final_cur.size());
  try {
    event_journal::rewrite_ledger(mem_dir);
  } catch (const std::exception&) {
    // The journal stays as it was; it is compacted again on the next pass.
  }

  // Taken after every write of the pass, so the pass never triggers the next one by itself.
  if (const auto log = files::confined::ident(p.jp)) _consolidate_seen.put(mem_dir, {*log, _now()});
  Json stats = p.counts.to_json();
  return stats;
}

}  // namespace talvoreen::daemon
