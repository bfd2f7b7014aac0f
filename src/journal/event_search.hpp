#pragma once
// The embedding index of a memory directory's journal events (ledger-vec.jsonl): a text and a
// stable signature per event, the vectors embedded so far, and the events nearest to a query.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "journal/event_journal.hpp"

namespace talvoreen::event_search {

using event_journal::EventList;

// The index file holds one line per embedded event, appended only:
//   {"sig": <16 lowercase hex>, "step": <the event's step or null>, "v": [<numbers>]}
// with every character ASCII and each component rounded to 5 decimal places. A later line for a
// signature replaces an earlier one; a line that is torn, not UTF-8, not such an object, or whose
// "v" is not a non-empty list of numbers is skipped (its event is embedded again). No dimension is
// stored: vectors of a former embedding model have another length than the query's.
using Vector = std::vector<float>;
using VectorPtr = std::shared_ptr<const Vector>;
// Signature -> vector.
using SigMap = std::unordered_map<std::string, VectorPtr>;

// Embeds a list of texts: one vector per text in order, or an empty list / no value when it gave
// none. May throw.
using Embedder = std::function<std::optional<std::vector<std::vector<double>>>(
    const std::vector<std::string>& texts)>;
// The text to embed for an event text (model_runtime::_e5_passage fits).
using PassageFn = std::function<std::string(const std::string& text)>;

// The one line that stands for an event when it is embedded: its kind and action (command, else
// path, else tool), then the first 700 characters of its body (new text, else result, else old
// text), stripped; "" when there is nothing.
std::string _event_text(const Json& e);

// The first 16 hex digits of the SHA-1 of "<step>|<kind>|<first 200 characters of the event
// text>" (a missing step or kind written None).
std::string _sig(const Json& e);

// mem_dir joined with "ledger-vec.jsonl"; touches no file.
std::string index_path(const std::string& mem_dir);

// The index's process-wide write lock; appends also take the file's advisory lock.
extern std::mutex _INDEX_WRITE_LOCK;

// Loads the index and embeds the events it lacks: events whose signature has no vector (of length
// `dim`, when given: the query vector's, so that vectors of a former model are embedded again)
// and whose text is not empty are embedded through `embed`, `batch` texts per call, each passed
// through `e5_passage`, and appended to the file, one write per batch. An embedder that returns
// nothing ends the embedding; events it gave no vector stay unindexed. Returns signature ->
// vector: the file's vectors with those embedded now. The events are read, never changed (they
// are the journal's shared records). Without `embed` nothing is embedded and the file is not
// created. Throws std::system_error when the index cannot be written, and whatever `embed` or
// `e5_passage` throw; lines written before stay.
SigMap ensure_index(const std::string& mem_dir, const EventList& events, const Embedder& embed,
                    const PassageFn& e5_passage, int64_t batch = 64,
                    std::optional<size_t> dim = std::nullopt);

// At most `k` of the events with a vector in `have` under their signature, by cosine similarity
// with `qvec`, best first (equal scores keep their order). A vector of another length than `qvec`
// is left out, never mixed into a product. Empty for an empty `qvec`.
EventList semantic_events(const EventList& events, const std::vector<double>& qvec,
                          const SigMap& have, int64_t k = 6);

// The last `size` durable events of a journal with the text and signature of each, derived once
// per snapshot of the journal (what was derived for a record is kept while it stays in view).
// Each event's vector in one index (null when it has none) and its norm (1.0 for a zero one).
struct FoundVectors {
  std::vector<VectorPtr> vectors;
  std::vector<double> norms;
};

struct EventWindow {
  EventList events;
  std::vector<std::string> texts;  // _event_text of each
  std::vector<std::string> sigs;   // _sig of each

  // Each event's vector in `index` (null when it has none), looked up once per index snapshot.
  std::shared_ptr<const FoundVectors> vectors_in(const std::shared_ptr<const SigMap>& index) const;

 private:
  mutable std::mutex mutex_;  // guards the two below
  mutable std::shared_ptr<const SigMap> looked_up_in_;
  mutable std::shared_ptr<const FoundVectors> vectors_;
};
std::shared_ptr<const EventWindow> event_window(const std::string& mem_dir, int64_t size);

// ensure_index and semantic_events over a window, with its texts and signatures; the index is
// shared with the loader's snapshot, not copied, when nothing had to be embedded.
std::shared_ptr<const SigMap> ensure_window_index(const std::string& mem_dir,
                                                  const EventWindow& window, const Embedder& embed,
                                                  const PassageFn& e5_passage, int64_t batch = 64,
                                                  std::optional<size_t> dim = std::nullopt);
EventList semantic_events(const EventWindow& window, const std::vector<double>& qvec,
                          const std::shared_ptr<const SigMap>& have, int64_t k = 6);

}  // namespace talvoreen::event_search
