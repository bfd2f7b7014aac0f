#pragma once
// The claims of the calls that embed missing vectors: which entries each call's batches hold, so
// that calls at the same time embed each text once, and what a request that waits takes from the
// batches of others.
#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/budget.hpp"
#include "engine/memory_engine.hpp"
#include "store/embedding_shelf.hpp"

namespace talvoreen::daemon {

using MissingBatch = std::vector<const MissingVector*>;

// The key of an entry's claim: its directory and id.
std::string claim_key(const std::string& dir, const std::string& id);

// The claims of one call, taken a batch at a time, each when its turn at the lane comes: entries
// that no batch being sent holds, none given up, none of a store that refuses vectors now, and
// none stored meanwhile. Entries without a directory are never stored, so any call embeds them
// unclaimed. A batch's claims end once it is sent and stored, or sent and failed: a call holds
// claims only while it sends (a batch it leaves at the server takes its claims along). A call that
// `waits` (a request, which ranks with the vectors it gets) keeps the entries a batch being sent
// held, and takes their vectors from the store once that batch lets them go, or claims them
// itself when it stored none.
class BatchClaims {
 public:
  BatchClaims(MemoryEngine& engine, const std::vector<MissingVector>& missing, size_t dim,
              embedding_shelf::VectorMap* out, bool waits);
  ~BatchClaims();
  BatchClaims(const BatchClaims&) = delete;
  BatchClaims& operator=(const BatchClaims&) = delete;

  // The directories whose store refuses vectors, now and for the rest of this call.
  std::unordered_set<std::string>& refusing() { return refusing_; }
  // The next batch, claimed: entries whose units together fit `units`, at most `cap` of them, and
  // one however large when `one_at_least`. They come from the front of `retry` (the halves of a
  // batch the server refused) when there is one, else the list in order, else the entries a batch
  // being sent held that it has let go since. Empty when none of them can be had now.
  MissingBatch take(double units, size_t cap, bool one_at_least, std::deque<MissingBatch>& retry);
  void release(const MissingBatch& batch);
  // The batch's claims, taken out of this call's: they go with a batch left at the server.
  std::vector<std::string> hand_over(const MissingBatch& batch);
  // Ends claims that a batch left at the server took along.
  static void release_handed(MemoryEngine& engine, const std::vector<std::string>& keys);
  // Whether entries of the list wait for a batch being sent to let them go.
  bool held_elsewhere() const { return !elsewhere_.empty(); }
  // Waits a slice of `budget` for a batch being sent to let entries go.
  void await_release(const Budget& budget);
  // Entries of the list not yet embedded here nor found stored: those not looked at yet and
  // those a batch being sent held, by directory.
  void count_unseen(std::map<std::string, size_t>& by_dir) const;

 private:
  struct Fill;
  enum class Claim { taken, held_elsewhere, given_up };

  void release_keys(const std::vector<std::string>& keys);
  // Claims the entry for this call's batch unless a batch being sent holds it or it was given up.
  // Caller holds _embedding_mu.
  Claim try_claim(const MissingVector& m);
  MissingBatch claim(Fill& fill);
  // Claims what fits of `from`, taking it out; those still held by a batch being sent stay there
  // (a call that waits keeps them) for the next look.
  MissingBatch claim_from(std::vector<const MissingVector*>& from, Fill& fill);
  // Takes out of the batch the entries another call stored since this one's list was made: that
  // call stored them before it released them, so a claim taken after finds them in the store.
  void drop_stored(MissingBatch& batch);

  MemoryEngine& engine_;
  const std::vector<MissingVector>& missing_;
  const size_t dim_;
  embedding_shelf::VectorMap* const out_;
  const bool waits_;
  std::unordered_set<std::string> refusing_;  // directories whose store refuses vectors now
  size_t cursor_ = 0;
  std::unordered_set<std::string> held_;  // keys this call claimed and still holds
  std::vector<const MissingVector*> deferred_;   // their batch got no answer before
  std::vector<const MissingVector*> elsewhere_;  // met while a batch being sent held them
};

}  // namespace talvoreen::daemon
