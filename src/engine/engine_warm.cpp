// MemoryEngine: loading a project's retrieval data ahead of its first retrieval.
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/entry_origin.hpp"
#include "engine/entry_positions.hpp"
#include "engine/memory_engine.hpp"
#include "store/embedding_shelf.hpp"
#include "store/fact_vault.hpp"

namespace talvoreen::daemon {

namespace {

// Longer vectors than any embedding model gives are taken for a damaged meta file.
constexpr int64_t kMaxWarmDim = 65536;

// The vector length stored for the first entry that has a directory; 0 when none is known.
size_t stored_dim(const fact_vault::EntryList& entries) {
  for (const auto& e : entries) {
    const std::string_view dir = entry_dir_text(e);
    if (dir.empty()) continue;
    try {
      const int64_t dim = embedding_shelf::_embed_dim(std::string(dir));
      return dim > 0 && dim <= kMaxWarmDim ? static_cast<size_t>(dim) : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// A thread that is waited for when it goes out of scope.
struct ThreadJoined {
  explicit ThreadJoined(std::optional<std::thread> t) : thread(std::move(t)) {}
  ~ThreadJoined() {
    if (thread && thread->joinable()) thread->join();
  }
  ThreadJoined(const ThreadJoined&) = delete;
  ThreadJoined& operator=(const ThreadJoined&) = delete;
  std::optional<std::thread> thread;
};

// Reads the embedding stores of the sources on a thread of its own; none when it cannot start (a
// store is then read where its vectors are first asked for).
std::optional<std::thread> read_vector_stores(const std::vector<std::pair<std::string, std::string>>& sources) {
  std::vector<std::string> dirs;
  for (const auto& [label, dir] : sources) dirs.push_back(dir);
  try {
    return std::thread([dirs = std::move(dirs)] {
      for (const std::string& dir : dirs) {
        try {
          embedding_shelf::_load_embed_cache(dir);
        } catch (const std::exception&) {
          // Reported where the vectors are asked for.
        }
      }
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

}  // namespace

bool MemoryEngine::embedder_starting() { return _model_state("embed")->get().loading; }

void MemoryEngine::_await_warm(const std::string& root) {
  std::unique_lock lock(_warm_mu);
  _warm_done.wait(lock, [&] { return !_warming.contains(root); });
}

void MemoryEngine::warm_retrieval(const std::string& ws, const std::string& root,
                                  const std::optional<std::string>& agent) {
  {
    std::lock_guard lock(_warm_mu);
    _warming.insert(root);
  }
  struct Done {
    MemoryEngine& engine;
    const std::string& root;
    ~Done() {
      {
        std::lock_guard lock(engine._warm_mu);
        engine._warming.erase(engine._warming.find(root));
      }
      engine._warm_done.notify_all();
    }
  } done{*this, root};
  const std::string ref = _reader_ref(root, ws, agent);
  // The stores' vectors are read beside the entries: neither needs the other before the matrices.
  ThreadJoined vectors(read_vector_stores(fact_vault::resolve_sources(root, ref)));
  const LoadedMemory loaded = _load_all(root, ref);
  const fact_vault::EntryList& entries = *loaded.entries;
  if (entries.empty()) return;
  entry_id_positions(_entry_id_positions, entries);
  _lexical_index_of(entries);
  const size_t dim = stored_dim(entries);
  if (dim == 0) return;
  // Without a model only stored vectors are found; the matrices of their directories are built by
  // a product with any query of their length.
  const auto vecs = _stored_vectors(Embedder(), entries, dim);
  model_runtime::Embedding probe(dim, 0.0);
  probe.front() = 1.0;
  _bulk_sims(probe, entries, *vecs);
}

}  // namespace talvoreen::daemon
