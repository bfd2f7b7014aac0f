// MemoryEngine: ingestion of candidate facts into a memory directory, and the journal-derived
// edges of the fact graph kept in step with the journal.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/crash_points.hpp"
#include "common/errors.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "engine/daemon_constants.hpp"
#include "engine/daemon_settings.hpp"
#include "engine/entry_positions.hpp"
#include "engine/log_lines.hpp"
#include "engine/entry_words.hpp"
#include "engine/memory_engine.hpp"
#include "engine/budget.hpp"
#include "journal/event_journal.hpp"
#include "journal/event_links.hpp"
#include "journal/fact_links.hpp"
#include "provenance/provenance.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

using fact_vault::EntryList;
using fact_vault::EntryListPtr;
using fact_vault::EntryPtr;

// Most characters stored of a candidate's detail and command.
constexpr size_t kDetailMax = 240;
constexpr size_t kCommandMax = 200;
// Most ids in the co-retrieval line of one call's additions.
constexpr size_t kAssocIdsMax = 16;
// Salience of a candidate that gives none, or one that is no number.
constexpr double kDefaultSalience = 0.6;
constexpr double kSalienceFloor = 0.05;

// The string value of a field; "" for a missing field or one of another kind.
std::string str_field(const Json& m, std::string_view key) {
  const Json& v = json::get(m, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The same without a copy, for lookups.
std::string_view str_view(const Json& m, std::string_view key) {
  const Json& v = json::get(m, key);
  return v.is_string() ? std::string_view(v.get_ref<const std::string&>()) : std::string_view();
}

// The text form of a value, "" for an empty one (null, false, 0, "", [] or {}).
std::string text_form(const Json& v) { return json::is_empty(v) ? std::string() : json::to_text(v); }

// Candidate fields that may hold absolute paths, rewritten to their stored forms.
constexpr std::array<std::string_view, 4> kPathFields = {"text", "detail", "command", "subject"};

void normalise_paths(std::vector<Json>& candidates, const event_journal::RootPairs& roots) {
  for (Json& c : candidates) {
    if (!c.is_object()) continue;
    for (const std::string_view key : kPathFields) {
      const auto it = c.find(key);
      if (it == c.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
      *it = event_journal::norm_text(it->get<std::string>(), roots);
    }
  }
}

// A (low, high) pair of journal steps a fact speaks of.
using StepSpan = std::optional<std::pair<int64_t, int64_t>>;

// The first two runs of decimal digits in the text form of provenance "steps".
StepSpan _span(const Json& x) {
  const Json& steps = json::get(json::get(x, "provenance"), "steps");
  if (json::is_empty(steps)) return std::nullopt;
  static const Regex digits(R"(\d+)");
  std::vector<int64_t> nums;
  for (const std::string& run : digits.findall(json::to_text(steps))) {
    nums.push_back(text::parse_int(run).value_or(INT64_MAX));  // a run too long to hold: the top
    if (nums.size() == 2) break;
  }
  if (nums.empty()) return std::nullopt;
  const auto [lo, hi] = std::minmax_element(nums.begin(), nums.end());
  return std::make_pair(*lo, *hi);
}

bool disjoint(const StepSpan& a, const StepSpan& b) {
  return a && b && (a->second < b->first || b->second < a->first);
}

// Salience as stored: the given value (0.6 when absent or no number), at most
// SCAFFOLD_NOTE_SALIENCE for a scaffold note, then held between 0.05 and 1.0; NaN ends as 1.0.
double stored_salience(const Json& c, const std::string& text) {
  double s = kDefaultSalience;
  if (c.contains("salience")) s = json::to_double(c.at("salience")).value_or(kDefaultSalience);
  if (_is_scaffold_note(text) && SCAFFOLD_NOTE_SALIENCE < s) s = SCAFFOLD_NOTE_SALIENCE;
  const double t = s < 1.0 ? s : 1.0;
  return t > kSalienceFloor ? t : kSalienceFloor;
}

Json stored_provenance(const Json& c) {
  const Json& given = json::get(c, "provenance");
  Json prov = (given.is_object() && !given.empty()) ? given : Json{{"source", "auto-local"}};
  const std::string speaker = text::lower(text::strip(text_form(json::get(c, "speaker"))));
  if (speaker == "user" || speaker == "assistant") prov["speaker"] = speaker;
  return prov;
}

// The candidate's text tags, with its subject added unless a tag equals it apart from case.
Json stored_tags(const Json& c, const std::string& subj) {
  Json tags = Json::array();
  const Json& given = json::get(c, "tags");
  if (given.is_array()) {
    for (const Json& t : given) {
      if (t.is_string()) tags.push_back(t);
    }
  }
  if (subj.empty()) return tags;
  const std::string key = text::casefold(subj);
  const bool held = std::any_of(tags.begin(), tags.end(), [&key](const Json& t) {
    return text::casefold(t.get_ref<const std::string&>()) == key;
  });
  if (!held) tags.push_back(subj);
  return tags;
}

// The optional fields, in their order: polarity (only "avoid"), detail, command, subject.
void set_optional_fields(Json& entry, const Json& c, const std::string& subj) {
  if (json::get(c, "polarity") == "avoid") entry["polarity"] = "avoid";
  const std::string dt = text::strip(text_form(json::get(c, "detail")));
  if (!dt.empty()) entry["detail"] = text::head(dt, kDetailMax);
  const std::string cm = text::strip(text_form(json::get(c, "command")));
  if (!cm.empty()) entry["command"] = text::head(cm, kCommandMax);
  if (!subj.empty()) entry["subject"] = subj;
}

// The material's own time, to the second, in the offset it carries.
void date_entry(Json& entry, const timeutil::DateTime& now) {
  timeutil::DateTime whole = now;
  whole.local = std::chrono::floor<std::chrono::seconds>(now.local);
  const std::string ts = timeutil::format_iso(whole);
  entry["created_at"] = ts;
  entry["valid_from"] = ts;
}

// The distinct non-empty relation ends of a candidate, in first-met order.
std::vector<std::string> relation_entities(const Json& relations) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const Json& r : relations) {
    for (const char* end : {"src", "dst"}) {
      std::string name = str_field(r, end);
      if (!name.empty() && seen.insert(name).second) out.push_back(std::move(name));
    }
  }
  return out;
}

}  // namespace

// What the ingestions of one round share: the directory held, one read of its log, and the writes
// of those before.
struct MemoryEngine::IngestRound {
  fact_vault::WriteHold hold;
  EntryListPtr all;
  std::optional<LogLines> lines;
};

namespace {

// What a candidate does to the facts of its directory.
struct Verdict {
  std::vector<std::string> replaces;  // the current versions it retires, in the order found
  std::string restates;               // the one of them whose text it says again
  bool repeat = false;                // it adds nothing: a fact said again
  // Material older than the current fact of its subject (an import): that fact stays, and the
  // candidate goes in as replaced since that fact's time.
  std::string replaced_at;
};

// One `_ingest_into` call. With no lock held, its candidates are embedded and anchored, and what
// each is near among the directory's current entries is worked out against the engine's list of
// them. Then, in its turn in a round (Turn), with the directory held for writing, each candidate is
// judged against the round's read of the log and the writes before it, and written. No writer
// judges a state that another changed meanwhile, and what the held directory costs is what
// changed since.
class IngestRun {
 public:
  IngestRun(MemoryEngine& engine, std::string mem_dir, std::optional<timeutil::DateTime> now,
            const IngestRecord& record)
      : engine_(engine),
        mem_dir_(std::move(mem_dir)),
        label_(mem_dir_ == fact_vault::user_memory_dir() ? "user" : "self"),
        now_(std::move(now)),
        record_(record),
        began_(record.began.value_or(engine._now())),
        log_path_(fact_vault::jsonl_path(mem_dir_)),
        graph_path_(fact_links::graph_path(mem_dir_)) {}

  // The candidates' vectors, a short turn at a time for as long as the call's embedding time
  // lasts, then the missing vectors of the directory's current entries, briefly. Past that time,
  // or once the embedder answers no more, the rest go without a vector.
  void embed(const std::vector<Json>& candidates);

  // Before the directory is held: what each candidate is near among the engine's list of the
  // current entries, and each candidate's files, their fingerprints and the commit.
  void prepare(const std::vector<Json>& candidates) {
    if (!earlier_) take_earlier();
    near_.assign(candidates.size(), {});
    anchors_.assign(candidates.size(), Json());
    for (size_t i = 0; i < candidates.size(); ++i) {
      const Json& c = candidates[i];
      const std::string text = text_of(c);
      if (text.empty()) continue;
      near_[i] = near_in_directory(i, c, text);
      Json proto = {{"text", text}};
      set_optional_fields(proto, c, "");
      proto["provenance"] = stored_provenance(c);
      MemoryEngine::_anchor_files(proto, mem_dir_);
      anchors_[i] = std::move(proto);
    }
  }

  // Its turn in a round (with the directory held): see Turn.
  void write_in(MemoryEngine::IngestRound& round, const std::vector<Json>& candidates);

  // Candidates none of which has a text: nothing to judge or write.
  void skip_all(const std::vector<Json>& candidates) { skipped_ += static_cast<int64_t>(candidates.size()); }

  double began() const { return began_; }

  // Stores the vectors handed over, with no lock held, so that no later request embeds their texts
  // again. Entries added without one are left to the background embedding.
  void store_vectors() {
    if (crash_points::armed() && !handed_.empty()) crash_points::reached("ingest:storing-vectors");
    engine_._store_vectors(mem_dir_, handed_);
    for (const auto& [id, vec] : handed_) engine_._vectors_underway.erase(underway_key(id));
    if (crash_points::armed() && !handed_.empty()) crash_points::reached("ingest:vectors-stored");
    if (without_vector_) engine_._want_vectors();
  }

  Json finish() {
    if (record_.co_retrieval && new_ids_.size() >= 2) {
      std::vector<std::string> ids = new_ids_;
      std::sort(ids.begin(), ids.end());
      ids.resize(std::min(ids.size(), kAssocIdsMax));
      try {
        fact_vault::append_assoc(fact_vault::assoc_path(mem_dir_), Json(ids));
      } catch (const std::exception&) {
        // The co-retrieval line only helps later rankings.
      }
    }
    Json stats = {{"added", static_cast<int64_t>(new_ids_.size())},
                  {"superseded", superseded_},
                  {"skipped", skipped_},
                  {"edges", edges_}};
    if (!new_ids_.empty()) stats["_new_ids"] = new_ids_;
    return stats;
  }

 private:
  class VectorTurns;
  class Turn;

  static std::string text_of(const Json& c) {
    return c.is_object() ? text::strip(str_field(c, "text")) : std::string();
  }

  // The engine's list of the directory's current entries and the store's entries it was made of.
  void take_earlier() {
    const LogView view = engine_._log_cached(label_, mem_dir_);
    earlier_ = view.current;
    earlier_all_ = view.all;
  }

  // ---- what is near a candidate ----

  // Whether candidate `c` may be a repeat of entry `e` at all: not a fact of another subject, nor
  // an episodic one far apart in time.
  bool comparable(const Json& c, const Json& e) {
    return !other_subject(c, e) && !MemoryEngine::_episodic_recurrence(c, e, now_);
  }

  // The entries of the engine's list of the directory that candidate `idx` says again. One with a
  // vector is compared by meaning with every entry that has one, in one product over the list,
  // and one by one with the few that have none yet (see near_in). One without a vector is compared
  // with each entry: by its words when no embedder is set up at all; when one is, its vector only
  // failed to come in time, and a comparison by words would lose distinct facts that share most of
  // their words ("the web service listens on port 8080", "the admin service ..."): it is then a
  // repeat only of the same text, and stored without a vector, which the background makes; the
  // consolidation's merge step compares it by meaning later.
  EntryList near_in_directory(size_t idx, const Json& c, const std::string& text) {
    if (!has_vector(idx)) return near_in(idx, c, text, *earlier_, *pool_vecs_);
    EntryList out;
    const SimMap sims = engine_._bulk_sims(cvecs_[idx], *earlier_, *pool_vecs_);
    // Few entries come near a candidate: only those are looked up.
    for (size_t i = 0; i < sims.size(); ++i) {
      if (sims.value_at(i) < scoring::DUP_SIM_SEMANTIC) continue;
      if (const EntryPtr e = earlier_entry(sims.id_at(i)); e && comparable(c, *e)) out.push_back(e);
    }
    if (!without_vector_in_directory_) {
      without_vector_in_directory_ = engine_._without_vector(*earlier_, *pool_vecs_, dim_);
    }
    for (const EntryPtr& e : near_in(idx, c, text, *without_vector_in_directory_, *pool_vecs_)) out.push_back(e);
    return out;
  }

  // The entries of a short list that candidate `idx` says again, each compared by what both have:
  // by meaning when both have a vector (the entry's stored in `vecs`, or on its way to the store),
  // else by the same text, or by words when no embedder is set up at all.
  EntryList near_in(size_t idx, const Json& c, const std::string& text, const EntryList& entries,
                    const embedding_shelf::VectorMap& vecs) {
    EntryList out;
    if (entries.empty()) return out;
    // The entries' words and keys are the engine's, worked out once per entry for every writer;
    // what their hashes find is compared by the words and keys themselves.
    const std::vector<std::shared_ptr<const EntryWords>> words = engine_._entry_words.of(entries);
    const EntryWords mine = words_of_text(text);
    if (by_words_ && !has_vector(idx)) {
      std::optional<std::set<std::string>> tokens;
      for (size_t k = 0; k < entries.size(); ++k) {
        const Json& e = *entries[k];
        if (word_overlap(mine.words, words[k]->words) < scoring::DUP_SIM_LEXICAL) continue;
        if (!tokens) tokens = scoring::_tokens(text);
        if (scoring::token_sim(*tokens, scoring::_tokens(str_field(e, "text"))) >= scoring::DUP_SIM_LEXICAL &&
            comparable(c, e)) {
          out.push_back(entries[k]);
        }
      }
      return out;
    }
    const std::string key = same_text_key(text);
    for (size_t k = 0; k < entries.size(); ++k) {
      const EntryPtr& e = entries[k];
      const auto v = has_vector(idx) ? stored_or_underway(vecs, str_view(*e, "id")) : std::nullopt;
      const bool said = v ? is_near(cvecs_[idx], *v) : words[k]->text_key == mine.text_key && text_key(*e) == key;
      if (said && comparable(c, *e)) out.push_back(e);
    }
    return out;
  }

  // The vector of entry `id`: stored, or on its way to the store from a writer before this one.
  // A writer stores its vectors before it takes them off the way, and the vectors on their way
  // were looked at before the store was read: one stored in between is in the one or the other.
  std::optional<model_runtime::Embedding> stored_or_underway(const embedding_shelf::VectorMap& vecs,
                                                             std::string_view id) {
    if (const auto v = vecs.find(id)) return model_runtime::Embedding(v->begin(), v->end());
    if (const auto it = underway_.find(std::string(id)); it != underway_.end()) return *it->second;
    if (const auto v = engine_._vectors_underway.get(underway_key(id))) return **v;
    return std::nullopt;
  }
  // Notes the vectors on their way to this directory's store; called before each read of it.
  void take_underway() {
    const std::string prefix = underway_key("");
    for (auto& [key, vec] : engine_._vectors_underway.with_prefix(prefix)) underway_[key.substr(prefix.size())] = vec;
  }
  std::string underway_key(std::string_view id) const { return MemoryEngine::_underway_key(mem_dir_, id); }

  static bool is_near(const model_runtime::Embedding& qv, const model_runtime::Embedding& v) {
    return std::max(scoring::_cosine(std::span<const double>(qv), std::span<const double>(v)), 0.0) >=
           scoring::DUP_SIM_SEMANTIC;
  }

  // Whether the candidate and the entry each name a subject, and not the same one: facts of two
  // subjects are never one fact said again.
  bool other_subject(const Json& c, const Json& e) {
    const std::string& mine = subject_keys_.of(c);
    if (mine.empty()) return false;
    const std::string& its = subject_keys_.of(e);
    return !its.empty() && its != mine;
  }

  bool has_vector(size_t idx) const { return idx < cvecs_.size() && !cvecs_[idx].empty(); }

  // The entry with this id in the engine's list (the later one of a repeated id); null when none.
  EntryPtr earlier_entry(std::string_view id) {
    if (!earlier_ids_) earlier_ids_ = entry_id_positions(engine_._entry_id_positions, *earlier_);
    const EntryPtr* e = entry_by_id(*earlier_ids_, *earlier_, id);
    return e ? *e : nullptr;
  }

  static std::string text_key(const Json& e) { return same_text_key(text::strip(str_field(e, "text"))); }

  MemoryEngine& engine_;
  const std::string mem_dir_;
  const std::string label_;  // the directory's source label, as the engine's reader lists it
  const std::optional<timeutil::DateTime> now_;
  const IngestRecord& record_;
  const double began_;  // the request's start (engine clock)
  const std::string log_path_;
  const std::string graph_path_;

  // ---- before the directory is held ----
  // No embedder is set up: candidates without a vector are compared by words.
  bool by_words_ = true;
  // One per candidate, empty for one without a vector (blank, or not embedded in time); none at
  // all when no batch was embedded.
  std::vector<model_runtime::Embedding> cvecs_;
  std::vector<std::string> passages_;  // the text each candidate was embedded as ("" for none)
  size_t dim_ = 0;                     // the length of the candidates' vectors
  std::vector<Json> anchors_;  // per candidate: the anchor fields and provenance of its entry
  // The engine's list of the directory's current entries, the store's entries of the same read
  // (null when the log could not be read), their stored vectors, the entries among them that have
  // none, and what each candidate is near among them.
  fact_vault::EntryListPtr earlier_;
  fact_vault::EntryListPtr earlier_all_;
  std::shared_ptr<const embedding_shelf::VectorMap> pool_vecs_ =
      std::make_shared<const embedding_shelf::VectorMap>();
  std::optional<EntryList> without_vector_in_directory_;
  std::shared_ptr<const EntryIdPositions> earlier_ids_;  // of earlier_
  std::vector<EntryList> near_;
  // Entry id -> the vectors on their way to the store when it was last read.
  std::unordered_map<std::string, std::shared_ptr<const model_runtime::Embedding>> underway_;

  SubjectKeys subject_keys_;

  // ---- what its turn did ----
  embedding_shelf::IdVectors handed_;  // (id, vector) of the current entries added, to store
  bool without_vector_ = false;        // an entry added and still current has none
  int64_t superseded_ = 0;
  int64_t skipped_ = 0;
  int64_t edges_ = 0;
  std::vector<std::string> new_ids_;
};

// One ingestion's turn in a round, with the directory held: the candidates judged, in order,
// against the round's read of the log (`lines`, with the writes of the turns before) and this
// turn's own writes, and written. The vectors of what it added are handed over at the end,
// whatever happened, for the turns after it to compare by.
class IngestRun::Turn {
 public:
  Turn(IngestRun& run, LogLines& lines) : run_(run), lines_(lines) {}

  void write(const EntryList& now, const std::vector<Json>& candidates) {
    try {
      catch_up(now);
      for (size_t i = 0; i < candidates.size(); ++i) ingest(i, candidates[i]);
    } catch (...) {
      hand_over_vectors();
      throw;
    }
    hand_over_vectors();
  }

 private:
  // What changed in the log since `prepare` read it, told by the store's entries themselves: a
  // log that only grew keeps each entry it held at its place, the same object while nothing changed
  // it (the store's contract, see fact_vault::load_entries). The entries changed since (retired,
  // or another line folded into them) are gone from the list `prepare` saw, and those current now,
  // with the entries added since (by other writers, the turns before this one among them), are
  // what is compared besides.
  void catch_up(const EntryList& now) {
    const EntryList* then = run_.earlier_all_.get();
    // A log rewritten since (compacted, an entry erased): nothing of what was read stands.
    const bool grew = then != nullptr && then->size() <= now.size();
    if (!grew && then != nullptr) {
      for (const EntryPtr& e : *then) gone_.insert(e.get());
    }
    EntryList since;
    const auto take = [&](const EntryPtr& e) {
      if (fact_vault::is_current(*e) && !lines_.retired(str_view(*e, "id"))) since.push_back(e);
    };
    const size_t kept = grew ? then->size() : 0;
    for (size_t i = 0; i < kept; ++i) {
      if (now[i].get() == (*then)[i].get()) continue;
      gone_.insert((*then)[i].get());
      take(now[i]);
    }
    for (size_t i = kept; i < now.size(); ++i) take(now[i]);
    for (const EntryPtr& e : lines_.added()) take(e);
    if (since.empty()) return;
    since_ = std::move(since);
    // Their vectors straight from the store: a list made for one judgement is kept by no cache.
    if (run_.cvecs_.empty()) return;
    run_.take_underway();
    since_vecs_ = stored_map();
    if (crash_points::armed()) crash_points::reached("ingest:store-read");
  }

  // The directory's store as it is now; empty when it cannot be read.
  std::shared_ptr<const embedding_shelf::VectorMap> stored_map() const {
    try {
      if (auto store = embedding_shelf::_load_embed_cache(run_.mem_dir_)) return store;
    } catch (const std::exception&) {
      // Entries without a readable vector are compared by their text.
    }
    return std::make_shared<const embedding_shelf::VectorMap>();
  }

  // Judges the candidate at `i` and writes what it adds and retires.
  void ingest(size_t i, const Json& c) {
    const std::string text = text_of(c);
    if (text.empty()) {
      ++run_.skipped_;
      return;
    }
    const std::string subj = text::strip(str_field(c, "subject"));
    const Verdict verdict = judge(i, c, text, subj);
    if (!verdict.repeat) return write(i, c, text, subj, verdict);
    ++run_.skipped_;
    // A line left with several current versions (written before writers held the directory) is
    // mended by saying one of them again: the others are retired.
    std::vector<std::string> others = verdict.replaces;
    std::erase(others, verdict.restates);
    retire(others);
  }

  // At the end of its turn: the vectors the candidates were compared by, of the entries added and
  // still current, are noted as on their way to the store, so that the writers after it compare
  // those entries by meaning before the vectors get there.
  void hand_over_vectors() {
    for (auto& [id, vec] : kept_vecs_) {
      if (lines_.retired(id)) continue;
      run_.engine_._vectors_underway.put(run_.underway_key(id), std::make_shared<const model_runtime::Embedding>(vec));
      run_.handed_.emplace_back(std::move(id), std::move(vec));
    }
    kept_vecs_.clear();
    const auto live = std::count_if(added_current_.begin(), added_current_.end(),
                                    [&](const EntryPtr& e) { return !lines_.retired(str_view(*e, "id")); });
    run_.without_vector_ = run_.handed_.size() < static_cast<size_t>(live);
  }

  // ---- the judgement ----

  Verdict judge(size_t i, const Json& c, const std::string& text, const std::string& subj) {
    Verdict v;
    v.replaces = replaced_by(c, subj, v.replaced_at);
    if (v.replaces.empty()) {
      v.repeat = says_a_fact_again(i, c, text);
      return v;
    }
    // An update is close to the fact it replaces by nature ("Node 18" -> "Node 20"), and near
    // facts it does not replace are joined later by the consolidation's merge: it is a repeat
    // only when it says one of the versions it replaces again.
    const std::string key = same_text_key(text);
    for (const std::string& id : v.replaces) {
      if (run_.text_key(*lines_.find(id)) == key) {
        v.restates = id;
        v.repeat = true;
        break;
      }
    }
    return v;
  }

  // The current versions the candidate replaces: those of the line it names by id, else, when
  // that line has none (the id is unknown, or its fact was forgotten, erased or merged since),
  // those its subject names.
  std::vector<std::string> replaced_by(const Json& c, const std::string& subj, std::string& replaced_at) {
    const std::string named = text_form(json::get(c, "supersedes"));
    if (!named.empty()) {
      std::vector<std::string> heads = lines_.heads({named}, nullptr);
      if (!heads.empty()) return heads;
    }
    if (subj.empty()) return {};
    std::vector<std::string> found = subject_versions(c, subject_key(subj));
    // A stored fact of the subject newer than the imported material keeps its place.
    replaced_at = newest_after_material(found);
    if (!replaced_at.empty()) found.clear();
    return found;
  }

  // The current entries of the subject that the candidate may replace, in log order. When none is
  // current, the line of its earlier versions is followed (an update by id that brought no
  // subject of its own stays in it) to its current versions.
  std::vector<std::string> subject_versions(const Json& c, const std::string& key) {
    std::vector<std::string> found;
    std::vector<std::string_view> earlier;
    for (const std::string_view id : lines_.of_subject(key)) {
      if (!lines_.current(id)) {
        earlier.push_back(id);
      } else if (replaceable_by(c, *lines_.find(id))) {
        found.emplace_back(id);
      }
    }
    if (!found.empty()) return found;
    found = lines_.heads(earlier, &key);
    std::erase_if(found, [&](const std::string& id) { return !replaceable_by(c, *lines_.find(id)); });
    return found;
  }

  // Whether the candidate may replace the current entry `e` of its subject: not when both are
  // episodic and far apart in time, nor when they speak of steps that do not meet.
  bool replaceable_by(const Json& c, const Json& e) {
    return !MemoryEngine::_episodic_recurrence(c, e, run_.now_) && !disjoint(_span(c), _span(e));
  }

  // With material of its own time (an import): the time of the newest of the entries `ids` when it
  // is later than the material; "" otherwise, and for a time that does not parse.
  std::string newest_after_material(const std::vector<std::string>& ids) {
    if (!run_.now_) return "";
    const auto material = std::chrono::floor<std::chrono::seconds>(run_.now_->utc());
    std::string newest;
    std::optional<timeutil::Micros> newest_at;
    for (const std::string& id : ids) {
      const EntryPtr e = lines_.find(id);
      std::string stamp = str_field(*e, "valid_from");
      if (stamp.empty()) stamp = str_field(*e, "created_at");
      const std::optional<timeutil::DateTime> at = timeutil::parse_iso(stamp);
      if (!at || !(at->utc() > material) || (newest_at && !(at->utc() > *newest_at))) continue;
      newest_at = at->utc();
      newest = std::move(stamp);
    }
    return newest;
  }

  // Whether a candidate that replaces nothing says a fact of the directory again: one it was found
  // near before the directory was held that is current still, one current now that was written
  // since, or one this call added.
  bool says_a_fact_again(size_t idx, const Json& c, const std::string& text) {
    return near_one_read(idx) || near_one_written_since(idx, c, text) || near_one_of_its_own(idx, c, text);
  }

  // Among the entries it was found near before the directory was held, one still current: not
  // changed since nor retired by another turn (compared by meaning, one this call retired still
  // counts: it said that fact).
  bool near_one_read(size_t idx) {
    const bool by_meaning = run_.has_vector(idx);
    return std::any_of(run_.near_[idx].begin(), run_.near_[idx].end(), [&](const EntryPtr& e) {
      const std::string_view id = str_view(*e, "id");
      return !gone_.contains(e.get()) && (!lines_.retired(id) || (by_meaning && retired_here_.contains(id)));
    });
  }

  // Among the entries current now that were written or changed since it was read, one near it.
  bool near_one_written_since(size_t idx, const Json& c, const std::string& text) {
    if (since_.empty()) return false;
    const EntryList near = run_.near_in(idx, c, text, since_, *since_vecs_);
    return std::any_of(near.begin(), near.end(), [&](const EntryPtr& e) { return !lines_.retired(str_view(*e, "id")); });
  }

  // Among this call's own additions, one near it: by meaning those that have a vector (those it
  // retired since included), else those still current by text or words.
  bool near_one_of_its_own(size_t idx, const Json& c, const std::string& text) {
    const bool by_meaning = run_.has_vector(idx);
    EntryList mine;
    for (const EntryPtr& e : by_meaning ? unvectored_ : added_current_) {
      if (!lines_.retired(str_view(*e, "id"))) mine.push_back(e);
    }
    if (!run_.near_in(idx, c, text, mine, embedding_shelf::VectorMap()).empty()) return true;
    if (!by_meaning) return false;
    return std::any_of(new_vecs_.begin(), new_vecs_.end(), [&](const auto& added) {
      return !run_.other_subject(c, *added.first) && is_near(run_.cvecs_[idx], *added.second);
    });
  }

  // ---- the writes ----

  void write(size_t i, const Json& c, const std::string& text, std::string subj, const Verdict& v) {
    // An update by id carries on the subject of the fact it replaces, unless it brings its own.
    for (auto it = v.replaces.begin(); subj.empty() && it != v.replaces.end(); ++it) {
      subj = text::strip(str_field(*lines_.find(*it), "subject"));
    }
    // A correction of a pinned fact stays pinned, as a revision does.
    const bool pinned = (run_.record_.pinned != nullptr && i < run_.record_.pinned->size() && (*run_.record_.pinned)[i]) ||
                        std::any_of(v.replaces.begin(), v.replaces.end(), [&](const std::string& id) {
                          return json::is_set(json::get(*lines_.find(id), "pinned"));
                        });
    const Json& anchored = run_.anchors_[i];
    Json entry = fact_vault::new_entry(text, c.contains("type") ? c.at("type") : Json("semantic"),
                                       stored_tags(c, subj), stored_salience(c, text), pinned,
                                       anchored.at("provenance"),
                                       v.replaces.empty() ? Json(nullptr) : Json(v.replaces.front()));
    set_optional_fields(entry, c, subj);
    if (run_.now_) date_entry(entry, *run_.now_);
    if (!v.replaced_at.empty()) entry["valid_to"] = v.replaced_at;
    for (const char* key : {"files", "file_state"}) {
      if (anchored.contains(key)) entry[key] = anchored.at(key);
    }
    // The new entry and the retirements of what it replaces go in one append: a failed one writes
    // neither and ends the call with the error (entries written before stay).
    if (!fact_vault::append_version(run_.log_path_, entry, v.replaces)) write_failed("store a memory entry in");
    retired(v.replaces);
    added(i, std::make_shared<const Json>(std::move(entry)), c, v.replaced_at.empty());
  }

  [[noreturn]] void write_failed(std::string_view what) const {
    const int err = errno;
    throw WriteError(err, fmt::format("could not {} {}: {}", what, run_.log_path_, files::failure_text(err)));
  }

  // Retires the entries `ids`: their invalidate lines in one append.
  void retire(const std::vector<std::string>& ids) {
    if (!fact_vault::append_invalidations(run_.log_path_, ids)) write_failed("retire a memory entry in");
    retired(ids);
  }
  void retired(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      lines_.retire(id);
      retired_here_.insert(id);
    }
    run_.superseded_ += static_cast<int64_t>(ids.size());
  }

  void added(size_t i, EntryPtr entry, const Json& c, bool current) {
    const std::string id = str_field(*entry, "id");
    if (current) added_current_.push_back(entry);
    if (run_.has_vector(i)) {
      new_vecs_.emplace_back(entry, &run_.cvecs_[i]);
      // The vector is the entry's only when its stored text embeds as the candidate's did.
      if (current && run_.passages_[i] == model_runtime::_e5_passage(str_view(*entry, "text"))) {
        kept_vecs_.emplace_back(id, run_.cvecs_[i]);
      }
    } else if (current) {
      unvectored_.push_back(entry);
    }
    if (run_.record_.ids != nullptr) (*run_.record_.ids)[i] = id;
    run_.new_ids_.push_back(id);
    lines_.add(entry);
    add_edges(*entry, c);
  }

  void add_edges(const Json& entry, const Json& c) {
    const Json& relations = json::get(c, "relations");
    if (!relations.is_array()) return;
    const Json fact_id = entry.at("id");
    for (const Json& r : relations) {
      const std::string src = str_field(r, "src");
      const std::string dst = str_field(r, "dst");
      if (src.empty() || dst.empty()) continue;
      const std::string rel = str_field(r, "rel");
      append_edge(fact_links::new_edge(src, rel.empty() ? "related_to" : rel, dst, fact_id));
    }
    std::vector<std::string> targets;
    for (const Json& f : json::get(entry, "files")) {
      if (f.is_string()) targets.push_back(f.get<std::string>());
    }
    for (const Json& edge :
         event_links::derive_bridge_edges(relation_entities(relations), targets, fact_id)) {
      append_edge(edge);
    }
  }

  void append_edge(const Json& edge) {
    if (fact_links::append_edge(run_.graph_path_, edge)) ++run_.edges_;
  }

  IngestRun& run_;
  LogLines& lines_;  // the round's
  // The entries of the read before the directory was held that changed since (in a round), and
  // the current entries written since, with their stored vectors.
  std::unordered_set<const Json*> gone_;
  EntryList since_;
  std::shared_ptr<const embedding_shelf::VectorMap> since_vecs_ =
      std::make_shared<const embedding_shelf::VectorMap>();
  std::set<std::string, std::less<>> retired_here_;  // the ids this turn retired
  // This call's current additions (those without a vector also in unvectored_), and the vectors
  // of its additions.
  EntryList added_current_;
  EntryList unvectored_;
  embedding_shelf::IdVectors kept_vecs_;  // (id, vector) of the current entries added, to hand over
  std::vector<std::pair<EntryPtr, const model_runtime::Embedding*>> new_vecs_;
};

void IngestRun::write_in(MemoryEngine::IngestRound& round, const std::vector<Json>& candidates) {
  Turn(*this, *round.lines).write(*round.all, candidates);
}

class IngestRun::VectorTurns {
 public:
  VectorTurns(IngestRun& run, const std::vector<Json>& candidates)
      : run_(run),
        // Asked on every call: it may start the embedding server in the background.
        emb_(run.engine_._ensure_embedder()),
        // Of the write's time, counted from its request's start, what is left for the embedding.
        budget_([&engine = run.engine_] { return engine._now(); },
                MemoryEngine::_WRITE_EMBED_SECONDS - std::max(0.0, run.engine_._now() - run.began_)),
        passages_(candidates.size()),
        units_(candidates.size(), 0.0) {
    // Blank candidates are skipped before any comparison, so only the others are embedded: a
    // server that refuses an empty input then still compares the rest by meaning.
    for (size_t i = 0; i < candidates.size(); ++i) {
      const std::string text = text::strip(str_field(candidates[i], "text"));
      if (text.empty()) continue;
      passages_[i] = model_runtime::_e5_passage(text);
      units_[i] = embed_units(passages_[i]);
    }
    done_ = !emb_;
  }

  // Embeds the candidates of one turn from `at`; the end of the candidates it covers (those after
  // `at` when nothing is embedded any more).
  size_t embed_from(size_t at) {
    const size_t n = passages_.size();
    if (done_ || budget_.over()) return n;
    const EmbedLane& lane = *run_.engine_._embed_lane;
    const std::span<const double> rest(units_.begin() + static_cast<std::ptrdiff_t>(at), units_.end());
    const double fits = lane.units_within(std::min(MemoryEngine::_EMBED_TURN_SECONDS, budget_.left()), 1.0);
    const size_t end = at + std::max<size_t>(1, leading_within(rest, std::max(fits, 1.0), lane.batch_cap()));
    std::vector<std::string> texts;
    std::vector<size_t> slots;
    double units = 0.0;
    for (size_t i = at; i < end; ++i) {
      if (passages_[i].empty()) continue;
      texts.push_back(passages_[i]);
      slots.push_back(i);
      units += units_[i];
    }
    if (texts.empty()) return end;
    const EmbedAsk ask{run_.record_.priority, budget_.left(), Deadline::answer, units};
    const EmbedLane::Turn turn = run_.engine_._embed_lane->take(ask, [&] { return texts; }, emb_);
    const auto& vecs = turn.outcome.vectors;
    if (turn.kind != EmbedLane::Turn::Kind::sent || (!vecs && !refuses_texts(turn.outcome.failure.value_or(Embedder::refusal())))) {
      // No turn in time, no answer in time, or none at all: the rest go without a vector.
      done_ = true;
      return end;
    }
    if (!vecs || vecs->size() != texts.size()) return end;  // refused: this turn's go without
    if (run_.cvecs_.empty()) {
      run_.cvecs_.resize(n);
      run_.passages_.resize(n);
      run_.dim_ = vecs->front().size();
    }
    for (size_t k = 0; k < slots.size(); ++k) {
      run_.cvecs_[slots[k]] = (*vecs)[k];
      run_.passages_[slots[k]] = passages_[slots[k]];
    }
    return end;
  }

  // The vectors of the directory's current entries that are not stored yet, made within what is
  // left of the embedding time (a short while at most), so that the candidates are compared with
  // every stored fact once the directory is held.
  void fill_stored() {
    if (run_.cvecs_.empty()) return;
    run_.take_earlier();
    run_.take_underway();
    run_.pool_vecs_ = run_.engine_._stored_vectors(budget_.over() ? Embedder() : emb_, *run_.earlier_, run_.dim_,
                                                   std::min(std::max(budget_.left(), 0.0), MemoryEngine::_EMBED_MISSING_SECONDS));
  }

 private:
  IngestRun& run_;
  const Embedder emb_;
  const Budget budget_;
  std::vector<std::string> passages_;  // the text each candidate is embedded as ("" for none)
  std::vector<double> units_;
  bool done_ = false;  // nothing more is embedded in this call
};

void IngestRun::embed(const std::vector<Json>& candidates) {
  by_words_ = !engine_._embedder_set_up();
  VectorTurns turns(*this, candidates);
  for (size_t at = 0; at < candidates.size();) at = turns.embed_from(at);
  turns.fill_stored();
}

// Whether a candidate has a text to write.
bool has_text(const Json& c) { return c.is_object() && text::has_visible(str_field(c, "text")); }

}  // namespace

Json MemoryEngine::ingest_candidates(const std::string& ws, const std::string& root,
                                     std::vector<Json>& candidates,
                                     const std::optional<timeutil::DateTime>& now,
                                     const std::string& scope) {
  return _ingest_into(fact_vault::scope_dir(root, ws, scope), candidates, now);
}

Json MemoryEngine::_ingest_into(const std::string& mem_dir, std::vector<Json>& candidates,
                                const std::optional<timeutil::DateTime>& now,
                                const IngestRecord& record) {
  normalise_paths(candidates,
                  event_journal::norm_roots(event_journal::root_for_mem_dir(mem_dir)));
  if (record.ids != nullptr) record.ids->assign(candidates.size(), std::string());
  IngestRun run(*this, mem_dir, now, record);
  // The model calls and the reading of files named come first, with nothing held.
  run.embed(candidates);
  if (std::none_of(candidates.begin(), candidates.end(), has_text)) {
    run.skip_all(candidates);
    return run.finish();
  }
  run.prepare(candidates);
  // No lock the writes wait for keeps them past the write's time, nor do the writes of this daemon
  // before it: the write then fails, with nothing of it written, and says who held the directory.
  const Budget write_time([this] { return _now(); }, _WRITE_SECONDS - std::max(0.0, _now() - run.began()));
  const files::LockWaitBound bound([&write_time] { return write_time.left(); });
  const auto too_late = [&](const grouped_writer::Ahead& ahead) {
    return std::make_exception_ptr(WriteError(ETIMEDOUT, "cannot write to " + mem_dir + ": " + _waited_text(mem_dir, ahead)));
  };
  // It counts as waiting for the directory from here until its turn in a round comes: once
  // fact_vault::kWaitingWritesMost writes wait, it is refused at once, with nothing written.
  std::optional<fact_vault::WaitingWrite> waiting(std::in_place, mem_dir);
  try {
    _ingest_rounds.submit(
        mem_dir,
        [&](IngestRound& round) {
          waiting.reset();
          run.write_in(round, candidates);
        },
        [&write_time] { return write_time.left(); }, too_late);
  } catch (...) {
    run.store_vectors();  // the entries written before the failure keep theirs
    throw;
  }
  run.store_vectors();
  return run.finish();
}

std::string MemoryEngine::_waited_text(const std::string& mem_dir, const grouped_writer::Ahead& ahead) {
  // Who holds the directory now: another process (the round under way waits for it), or a write
  // of this daemon.
  std::string who = files::PrivateLock::holder_text(mem_dir, fact_vault::kWriteHoldName);
  const size_t before = ahead.waiting + ahead.writing;
  const std::string behind = std::to_string(before) + " write" + (before == 1 ? "" : "s") + " of this daemon";
  if (who.empty()) return "the " + behind + " before it took all its time: try again once they are done";
  return who + " (this write waited behind " + behind + ")";
}

void MemoryEngine::_ingest_round(const std::string& mem_dir, grouped_writer::Round<IngestStep> round) {
  // A memory that cannot be held, or a log that cannot be read, fails every ingestion of the
  // round with why: each with an error object of its own, which its caller reads on its own
  // thread.
  const auto fail_all = [&](const auto& error) {
    for (grouped_writer::Taken<IngestStep>* step : round) step->failed = std::make_exception_ptr(error);
  };
  std::optional<IngestRound> held;
  try {
    std::optional<fact_vault::WriteHold> hold;
    {
      // The round waits for the directory within the earliest time of its items (and of this
      // thread's request); its items are counted already, each by its caller.
      const files::LockWaitBound earliest([&round] {
        double left = INFINITY;
        for (const auto* step : round) left = std::min(left, step->left());
        return left;
      });
      // The folder and its lock are made before the first write, so the first writes of a new
      // memory are kept apart like any other.
      hold.emplace(fact_vault::WriteHold::take(mem_dir, /*create=*/true, /*counted=*/true));
    }
    held.emplace(IngestRound{std::move(*hold), nullptr, std::nullopt});
    held->all = fact_vault::load_entries(fact_vault::jsonl_path(mem_dir));
  } catch (const WriteError& e) {
    if (e.code().value() == ETIMEDOUT) return _round_out_of_time(round, e);
    return fail_all(WriteError(e.code().value(), e.what()));
  } catch (const fact_vault::LogReadError& e) {
    return fail_all(fact_vault::LogReadError(fact_vault::jsonl_path(mem_dir), e.err));
  }
  IngestRound& r = *held;
  r.lines.emplace(r.all, _key_hashes_of(r.all));
  for (grouped_writer::Taken<IngestStep>* step : round) {
    if (!(step->left() > 0.0)) {
      // Its time went to the writes before it in this round: it writes nothing.
      step->failed = std::make_exception_ptr(WriteError(
          ETIMEDOUT, "cannot write to " + mem_dir + ": the writes of this daemon before it took all its time: "
                                                     "try again once they are done"));
      continue;
    }
    try {
      step->item(r);
    } catch (...) {
      step->failed = std::current_exception();  // that ingestion alone ends with it
    }
  }
}

void MemoryEngine::_round_out_of_time(grouped_writer::Round<IngestStep> round, const WriteError& error) {
  // The round waited within the earliest time of its items, or of this thread's request: the
  // items whose time is up fail with why, the others go back to the queue for a later round.
  const bool runner_out = !(files::lock_wait_left(files::wait_clock()) > kRoundAgainSeconds);
  for (grouped_writer::Taken<IngestStep>* step : round) {
    if (step->left() > kRoundAgainSeconds && !(step->runs_round() && runner_out)) {
      step->again = true;
    } else {
      step->failed = std::make_exception_ptr(WriteError(error.code().value(), error.what()));
    }
  }
}

bool MemoryEngine::_episodic_recurrence(const Json& a, const Json& b,
                                        const std::optional<timeutil::DateTime>& now) {
  if (json::get(a, "type") != "episodic" || json::get(b, "type") != "episodic") return false;
  std::string stamp = str_field(b, "valid_from");
  if (stamp.empty()) stamp = str_field(b, "created_at");
  const std::string d = text::head(stamp, 10);
  if (d.empty()) return false;
  const std::string today = timeutil::format(now.value_or(scoring::_now_dt()), "%Y-%m-%d");
  const auto date_of = [](const std::string& s) -> std::optional<timeutil::DateTime> {
    const std::vector<std::string> parts = text::split(s, "-");
    if (parts.size() != 3) return std::nullopt;
    const auto y = text::parse_int(parts[0]);
    const auto m = text::parse_int(parts[1]);
    const auto day = text::parse_int(parts[2]);
    if (!y || !m || !day || *y > 9999 || *m > 12 || *day > 31) return std::nullopt;
    return timeutil::make_date_time(static_cast<int>(*y), static_cast<int>(*m),
                                    static_cast<int>(*day));
  };
  const auto then = date_of(d);
  const auto ref = date_of(today);
  if (!then || !ref) return false;
  const auto gap = timeutil::diff_micros(*ref, *then);
  return gap && std::llabs(*gap) > 2 * int64_t{86400000000};
}

void MemoryEngine::_anchor_files(Json& entry, const std::string& mem_dir) {
  provenance::anchor_files(entry, mem_dir);
}

int64_t MemoryEngine::_derive_event_edges(const std::string& mem_dir) {
  try {
    const auto counts = event_links::reconcile_event_edges(mem_dir);
    return counts ? counts->added : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace talvoreen::daemon
