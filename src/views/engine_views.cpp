// MemoryEngine: the entry points of the memory views, each handing the view this engine.
#include "engine/memory_engine.hpp"
#include "views/fact_views.hpp"

namespace talvoreen::daemon {

// Not a pure read: entries that make it into the block are recorded as used and as injected. A
// missing or zero budget becomes twice DEFAULT_BUDGET. The core text goes in whole and is counted
// first, so a long one can leave no room for entries.
Json MemoryEngine::briefing(const std::string& ws, const std::string& root,
                            const std::optional<std::string>& agent,
                            std::optional<int64_t> budget) {
  return fact_views::briefing(*this, ws, root, agent, budget);
}

// Failures come back as a Json object with an "error" text. When several log lines share the id,
// the last one is the entry shown.
Json MemoryEngine::get_entry(const std::string& ws, const std::string& root,
                             const std::string& entry_id) {
  return fact_views::get_entry(*this, ws, root, entry_id);
}

// An absent detail or command keeps the old entry's value, while an empty one drops it. The reason
// joins the text: "Use X." with why "it is faster." is stored as "Use X — because it is faster".
// Repeating a revision with the same resulting text returns the id already written.
Json MemoryEngine::revise(const std::string& ws, const std::string& root,
                          const std::string& entry_id, const std::string& text,
                          const std::optional<std::string>& detail,
                          const std::optional<std::string>& command,
                          const std::optional<std::string>& why) {
  return fact_views::revise(*this, ws, root, entry_id, text, detail, command, why);
}

Json MemoryEngine::recap(const std::string& ws, const std::string& root,
                         const std::optional<std::string>& since,
                         const std::optional<std::string>& agent) {
  return fact_views::recap(*this, ws, root, since, agent);
}

Json MemoryEngine::related(const std::string& ws, const std::string& root,
                           const std::string& query, int64_t limit,
                           const std::optional<std::string>& agent) {
  return fact_views::related(*this, ws, root, query, limit, agent);
}

Json MemoryEngine::subject_history(const std::string& ws, const std::string& root,
                                   const std::optional<std::string>& subject,
                                   const std::optional<std::string>& agent) {
  return fact_views::subject_history(*this, ws, root, subject, agent);
}

Json MemoryEngine::file_brief(const std::string& ws, const std::string& root,
                              const std::optional<std::string>& path,
                              const std::optional<std::string>& agent) {
  return fact_views::file_brief(*this, ws, root, path, agent);
}

Json MemoryEngine::timeline(const std::string& ws, const std::string& root,
                            const std::optional<std::string>& query,
                            const std::optional<std::string>& file,
                            const std::optional<std::string>& since, int64_t limit,
                            const std::optional<std::string>& agent) {
  // The braced values are matched by position; query, file and since share one type, so swapping
  // them would still compile.
  return fact_views::timeline(*this, ws, root, {query, file, since, limit, agent});
}

}  // namespace talvoreen::daemon
