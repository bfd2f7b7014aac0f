// MemoryEngine: erase, the hard delete of one entry from every file of its memory directory.
// Each file is rewritten under the lock its appenders take, held from its read through its
// replacement, so a line appended meanwhile (by this process or another) is never dropped.
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/files.hpp"
#include "engine/memory_engine.hpp"
#include "journal/fact_links.hpp"
#include "store/embedding_shelf.hpp"

namespace talvoreen::daemon {

namespace {

// The keys by which a log line belongs to an entry.
constexpr std::array<std::string_view, 7> kTieKeys = {"id",           "invalidate", "pin", "use",
                                                      "set_salience", "feedback",   "supersedes"};

bool holds_id(const Json& line, std::string_view key, const std::string& id) {
  const Json& v = json::get(line, key);
  return v.is_string() && v.get_ref<const std::string&>() == id;
}

bool tied_to(const Json& line, const std::string& id) {
  for (const std::string_view key : kTieKeys) {
    if (holds_id(line, key, id)) return true;
  }
  return false;
}

// A log line without the erased entry: nullopt when the line goes. A later version keeps its
// place with the link to the erased one cut; lines that are not JSON maps go.
std::optional<std::string> log_line_kept(std::string_view line, const std::string& id) {
  std::optional<Json> value = json::parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  if (!tied_to(*value, id)) return std::string(line);
  if (!json::is_set(json::get(*value, "id")) || !holds_id(*value, "supersedes", id)) {
    return std::nullopt;
  }
  (*value)["supersedes"] = nullptr;
  return json::render(*value);
}

// A co-retrieval line without the id; nullopt when fewer than two ids remain.
std::optional<std::string> assoc_line_kept(std::string_view line, const std::string& id) {
  std::optional<Json> value = json::parse(line);
  if (!value || !value->is_object()) return std::string(line);
  const Json& co = json::get(*value, "co");
  if (co.is_null()) return std::string(line);
  if (!co.is_array()) return std::string(line);
  Json left = Json::array();
  for (const Json& x : co) {
    if (!(x.is_string() && x.get_ref<const std::string&>() == id)) left.push_back(x);
  }
  if (left.size() < 2) return std::nullopt;
  (*value)["co"] = std::move(left);
  return json::render(*value);
}

// Rewrites a store file (memory.jsonl or assoc.jsonl) through `keep`, holding the store's write
// lock and the file's own lock from the read through the rename. True when the file is missing
// or was rewritten.
template <class Keep>
bool rewrite_store_file(const std::string& path, Keep&& keep) {
  const std::lock_guard hold(fact_vault::_LOG_WRITE_LOCK);
  std::optional<files::LockedFile> file = files::LockedFile::open_confined(path, /*create=*/false);
  if (!file) return errno == ENOENT;
  const files::ReadResult r = files::confined::read_all(path);
  if (!r.ok) return false;
  std::string out;
  for (const std::string_view line : files::split_lines_universal(r.data)) {
    if (std::optional<std::string> kept = keep(line)) {
      out += *kept;
      out += '\n';
    }
  }
  return files::confined::replace_atomically(path, out, files::unique_tmp_path(path, "erase"));
}

}  // namespace

bool MemoryEngine::erase(const std::string& ws, const std::string& root,
                         const std::string& entry_id) {
  const std::optional<std::string> d = _find_dir(root, ws, entry_id);
  if (!d) return false;
  const std::string jp = fact_vault::jsonl_path(*d);
  const auto in_log = [&](std::string_view line) { return log_line_kept(line, entry_id); };
  if (!rewrite_store_file(jp, in_log)) return false;

  // The roll-up's record of the use lines the log already counts stays true through the store.
  const std::string quoted = "\"" + entry_id + "\"";
  fact_vault::rewrite_uses(jp, [&](const Json& line) {
    return json::render(line).find(quoted) == std::string::npos;
  });
  embedding_shelf::_remove_embed_vector(*d, entry_id);
  _matcache.erase(*d);
  const auto of_entry = [&](const Json& edge) { return holds_id(edge, "fact_id", entry_id); };
  fact_links::edit_graph(fact_links::graph_path(*d), {.drop = of_entry, .add = {}});
  const auto in_assoc = [&](std::string_view line) { return assoc_line_kept(line, entry_id); };
  rewrite_store_file(fact_vault::assoc_path(*d), in_assoc);

  try {
    const auto entries = fact_vault::load_entries(jp);
    const std::string view = fact_vault::render_view(fact_vault::current_entries(*entries));
    const std::string vp = fact_vault::view_path(*d);
    files::confined::replace_atomically(vp, view, files::unique_tmp_path(vp, "erase"));
  } catch (const fact_vault::LogReadError&) {
    // The view is refreshed by the next consolidation pass.
  }
  return true;
}

}  // namespace talvoreen::daemon
