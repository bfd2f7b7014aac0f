// MemoryEngine: outcome feedback. After a captured turn the extractor judges the memories just
// injected into the workspace against what the turn shows; confirmed ones gain salience and a
// use, contradicted ones lose salience or, when automatic revision is on, are corrected.
#include <algorithm>
#include <exception>
#include <unordered_map>
#include <utility>

#include "common/env.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "engine/daemon_constants.hpp"
#include "engine/daemon_settings.hpp"
#include "engine/memory_engine.hpp"
#include "models/llm_templates.hpp"
#include "store/scoring.hpp"

namespace talvoreen::daemon {

namespace {

// Characters of each memory and of the transcript shown to the model.
constexpr size_t kMemoryChars = 160;
constexpr size_t kTranscriptChars = 8000;
// Salience changes of a confirmed and of a contradicted memory.
constexpr double kConfirmStep = 0.06;
constexpr double kContradictFactor = 0.5;
constexpr double kContradictFloor = 0.05;
constexpr double kDefaultSalience = 0.5;
// A revision needs this much quoted evidence, and one call makes at most this many.
constexpr size_t kEvidenceMin = 12;
constexpr int kRevisionsMax = 3;
constexpr std::string_view kRevisionReason = "auto-correction: this turn's record contradicted it";

using Memory = std::pair<std::string, fact_vault::EntryPtr>;

// Runs of white space as one blank, trimmed.
std::string collapse_ws(std::string_view s) { return text::join(text::split_ws(s), " "); }

// The text form of a value; "" for a missing or null one.
std::string text_of(const Json& v) {
  if (v.is_null()) return {};
  return v.is_string() ? v.get<std::string>() : json::to_text(v);
}

bool auto_revise_on() {
  if (env::value("TALVOREEN_AUTO_REVISE") == "1") return true;
  const std::string root = _session_dirs_root();
  return !root.empty() && files::exists(files::join(root, "memory-auto-revise"));
}

// The recent ids that name a current entry, in their order.
std::vector<Memory> memory_list(const fact_vault::EntryList& entries,
                                const std::vector<std::string>& recent) {
  std::unordered_map<std::string, fact_vault::EntryPtr> by_id;
  for (const auto& e : entries) {
    const Json& id = json::get(*e, "id");
    if (id.is_string()) by_id[id.get<std::string>()] = e;
  }
  std::vector<Memory> out;
  for (const std::string& id : recent) {
    const auto it = by_id.find(id);
    if (it != by_id.end()) out.emplace_back(id, it->second);
  }
  return out;
}

std::string feedback_prompt(const std::vector<Memory>& memories, const std::string& transcript) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < memories.size(); ++i) {
    const Json& t = json::get(*memories[i].second, "text");
    lines.push_back(std::to_string(i) + ". " +
                    text::head(t.is_string() ? t.get_ref<const std::string&>() : "", kMemoryChars));
  }
  return std::string(llm_templates::AUTO_FEEDBACK_PROMPT) + "\n\nMEMORIES:\n" +
         text::join(lines, "\n") + "\n\nTRANSCRIPT:\n" + text::head(transcript, kTranscriptChars);
}

// A verdict the model gave: the memory's position and "confirmed" or "contradicted".
struct Verdict {
  size_t index = 0;
  std::string kind;
  std::string fix;
  std::string evidence;
};

std::optional<Verdict> read_verdict(const Json& item, size_t n_memories) {
  if (!item.is_object()) return std::nullopt;
  const std::optional<int64_t> i = json::to_int(json::get(item, "i"));
  if (!i || *i < 0 || static_cast<uint64_t>(*i) >= n_memories) return std::nullopt;
  std::string kind = text::lower(text::strip(text_of(json::get(item, "v"))));
  if (kind != "confirmed" && kind != "contradicted") return std::nullopt;
  return Verdict{static_cast<size_t>(*i), std::move(kind),
                 collapse_ws(text_of(json::get(item, "fix"))),
                 collapse_ws(text_of(json::get(item, "evidence")))};
}

double loaded_salience(const Json& entry) {
  const double s = scoring::stored_number(json::get(entry, "salience")).value_or(0.0);
  return s == 0.0 ? kDefaultSalience : s;
}

// Revises a contradicted entry with the model's correction; false when the revision fails.
bool revised_by_model(MemoryEngine& engine, const std::string& ws, const std::string& root,
                      const std::string& id, const std::string& fix) {
  try {
    const Json reply = engine.revise(ws, root, id, fix, std::nullopt, std::nullopt,
                                     std::string(kRevisionReason));
    return json::get(reply, "ok") == true;
  } catch (const std::exception&) {
    return false;  // the salience cut stands in for it
  }
}

}  // namespace

int64_t MemoryEngine::_auto_outcome_feedback(const std::string& ws, const std::string& root,
                                             const std::string& transcript) {
  try {
    const std::vector<std::string> recent = _recent_injected(root, ws);
    if (recent.empty() || transcript.empty()) return 0;
    const LoadedMemory loaded = _load_all(root, _reader_ref(root, ws, std::nullopt));
    const std::vector<Memory> memories = memory_list(*loaded.entries, recent);
    if (memories.empty()) return 0;
    // Never starts the extractor: the feedback rides on a model that is up anyway.
    const std::optional<std::string> answer =
        _extractor_complete(feedback_prompt(memories, transcript), false, REFLECT_TIMEOUT_SEC);
    if (!answer || answer->empty()) return 0;

    const std::string said = text::lower(collapse_ws(transcript));
    int64_t applied = 0;
    int revisions = 0;
    for (const Json& item : llm_templates::parse_json_array(*answer)) {
      const std::optional<Verdict> v = read_verdict(item, memories.size());
      if (!v) continue;
      const auto& [id, entry] = memories[v->index];
      const std::optional<std::string> dir = _find_dir(root, ws, id);
      if (!dir) continue;
      const std::string log = fact_vault::jsonl_path(*dir);
      bool revised = false;
      if (v->kind == "contradicted") {
        // The model's correction, made with nothing held; the revision holds the memory itself.
        const bool may_revise = revisions < kRevisionsMax && !v->fix.empty() &&
                                text::length(v->evidence) >= kEvidenceMin &&
                                !json::is_set(json::get(*entry, "pinned")) &&
                                said.find(text::lower(v->evidence)) != std::string::npos &&
                                auto_revise_on();
        revised = may_revise && revised_by_model(*this, ws, root, id, v->fix);
        if (revised) ++revisions;
      }
      // Judged on the entry as the log holds it once held, so that no verdict, decay or revision
      // written since the model was asked is overwritten; an entry retired since gets none.
      bool used = false;
      _judge_held(*dir, id, [&](const Json* now) {
        std::vector<Json> lines;
        if (now == nullptr && !revised) return lines;
        if (now != nullptr && v->kind == "confirmed") {
          lines.push_back(fact_vault::salience_line(id, std::min(loaded_salience(*now) + kConfirmStep, 1.0)));
          used = true;
        } else if (now != nullptr && !revised) {
          lines.push_back(fact_vault::salience_line(
              id, std::max(loaded_salience(*now) * kContradictFactor, kContradictFloor)));
        }
        Json line = {{"feedback", id}, {"verdict", v->kind}, {"auto", true}, {"at", timeutil::now_iso()}};
        if (revised) line["revised"] = true;
        lines.push_back(std::move(line));
        return lines;
      });
      if (used) fact_vault::append_use(log, id);
      ++applied;
    }
    return applied;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace talvoreen::daemon
