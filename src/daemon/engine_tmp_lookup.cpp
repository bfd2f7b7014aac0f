// TEMPORARY stand-ins until the entry operations land.
#include "common/text.hpp"
#include "daemon/memory_engine.hpp"
namespace talvoreen::daemon {
// One mutex per pair of kind and directory, made on first request. The newline keeps the two parts
// of the key apart.
std::shared_ptr<std::mutex> MemoryEngine::_dir_lock(std::string_view kind, const std::string& d) {
  return _dir_locks.get_or_emplace(std::string(kind) + "\n" + d, [] { return std::make_shared<std::mutex>(); });
}
static std::vector<std::string> all_ids(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& d : {fact_vault::project_memory_dir(root), fact_vault::user_memory_dir()})
    for (const auto& e : *fact_vault::load_entries(fact_vault::jsonl_path(d))) out.push_back((*e)["id"]);
  return out;
}
// An exact id wins over prefixes. A prefix needs at least 8 characters and must fit one id only;
// two different matches give nullopt, while the same id found in both directories is no conflict.
std::optional<std::string> MemoryEngine::_resolve_id(const std::string& root, const std::string&, const std::optional<std::string>& entry_id) {
  const std::string q = text::strip(entry_id.value_or(""));
  if (q.empty()) return std::nullopt;
  const auto ids = all_ids(root);
  for (const auto& id : ids) if (id == q) return id;
  if (q.size() < 8) return std::nullopt;
  std::optional<std::string> hit;
  for (const auto& id : ids) if (id.rfind(q, 0) == 0) { if (hit && *hit != id) return std::nullopt; hit = id; }
  return hit;
}
// The project directory is searched first, so it wins when both hold the id.
std::optional<std::string> MemoryEngine::_find_dir(const std::string& root, const std::string&, const std::string& id) {
  for (const auto& d : {fact_vault::project_memory_dir(root), fact_vault::user_memory_dir()})
    for (const auto& e : *fact_vault::load_entries(fact_vault::jsonl_path(d))) if ((*e)["id"] == id) return d;
  return std::nullopt;
}
}
