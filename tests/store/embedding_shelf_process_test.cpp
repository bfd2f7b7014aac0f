// The embedding store shared by real processes: writers, removers and SIGKILL at random moments
// never pair a vector with another entry's id, and every acknowledged vector stays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "store/embedding_shelf.hpp"
#include "support/ack_log.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::embedding_shelf {
namespace {

using talvoreen::testing::ChildProcess;
using talvoreen::testing::note_items;
using talvoreen::testing::noted_items;

// Both sides of each check use this length: vector_for fills this many values and mispaired
// compares this many.
constexpr size_t kDim = 64;

// The one vector an id may ever be paired with.
std::vector<double> vector_for(const std::string& id) {
  const size_t h = std::hash<std::string>{}(id);
  std::vector<double> v(kDim);
  // Each value takes 16 bits of the hash starting at bit j % 48, so the shift stays at 47 or less.
  // Dividing by 8 and adding j gives at most 65535 / 8 + 63 = 8254.875, which a float32 holds
  // exactly. Adding j also separates repeated windows: if the low 16 bits are 16, v[0] is 2 and
  // v[48] is 50.
  for (size_t j = 0; j < kDim; ++j) v[j] = static_cast<double>((h >> (j % 48)) & 0xffff) / 8.0 + static_cast<double>(j);
  return v;
}

// Every pair the store gives must be the id's own vector.
int mispaired(const VectorMap& map) {
  int bad = 0;
  for (const auto& [id, vec] : map) {
    const std::vector<double> want = vector_for(id);
    for (size_t j = 0; j < kDim; ++j) {
      if (vec.values()[j] != static_cast<float>(want[j])) {
        ++bad;
        // One wrong value condemns the whole vector, so the result counts ids, not floats.
        break;
      }
    }
  }
  return bad;
}

class ShelfProcessTest : public ::testing::Test {
 protected:
  // Appends `per_call` vectors per call, `calls` times, noting each acknowledged batch.
  int writer(const std::string& name, int calls, int per_call) const {
    for (int c = 0; c < calls; ++c) {
      IdVectors batch;
      std::vector<std::string> ids;
      for (int k = 0; k < per_call; ++k) {
        const std::string id = name + "-" + std::to_string(c) + "-" + std::to_string(k);
        batch.emplace_back(id, vector_for(id));
        ids.push_back(id);
      }
      _append_embed_vectors(dir, batch);
      // Noted only after the append returned. A kill between the two leaves a stored vector that
      // no log names, so the kill test cannot demand equal sets.
      note_items(acked, ids);
    }
    return 0;
  }

  // Removes writers' vectors one by one, noting each id before it goes.
  int remover(int rounds, unsigned seed) const {
    std::mt19937 rng(seed);
    for (int r = 0; r < rounds; ++r) {
      const SharedMap map = _load_embed_cache(dir);
      if (map->empty()) {
        ::usleep(500);
        continue;
      }
      auto it = map->begin();
      // The empty check above keeps this modulo from dividing by zero.
      std::advance(it, static_cast<std::ptrdiff_t>(rng() % map->size()));
      // The kill test expects its parent vectors to survive every round, so they are passed over;
      // the skip still uses up a round.
      if (it->first.starts_with("parent")) continue;
      // Noting first means a kill before the removal leaves an id that is logged yet still stored.
      // A logged id may therefore be gone, but need not be.
      note_items(removing, {it->first});
      _remove_embed_vector(dir, it->first);
    }
    return 0;
  }

  const talvoreen::testing::ScopedTempDir tmp_{"shelf-procs"};
  const std::string dir = tmp_.path("scope");
  const std::string acked = tmp_.path("acked.txt");
  const std::string removing = tmp_.path("removing.txt");
};

TEST_F(ShelfProcessTest, WritersAndARemoverInSeparateProcessesKeepEveryPair) {
  std::vector<ChildProcess> kids;
  for (int w = 0; w < 3; ++w) {
    // The writers store 1, 2 and 3 vectors per call, 120 * 6 = 720 in all, and the remover takes
    // at most 150.
    kids.emplace_back([this, w] { return writer("w" + std::to_string(w), 120, 1 + w); });
  }
  kids.emplace_back([this] { return remover(150, 7); });
  for (ChildProcess& k : kids) ASSERT_EQ(k.exit_code(), 0);

  const SharedMap map = _load_embed_cache(dir);
  EXPECT_EQ(mispaired(*map), 0);
  std::set<std::string> want = noted_items(acked);
  // Nobody is killed here, so each noted removal was also carried out and the sets must match
  // exactly. An id removed before its writer noted it is still subtracted, as both logs are read
  // at the end.
  for (const std::string& id : noted_items(removing)) want.erase(id);
  std::set<std::string> got;
  for (const auto& [id, vec] : *map) got.insert(id);
  EXPECT_EQ(got, want);
}

TEST_F(ShelfProcessTest, KillsAtRandomMomentsNeverMispairAndLoseNoAcknowledgedVector) {
  std::mt19937 rng(20240611);
  std::set<std::string> parents;
  for (int round = 0; round < 10; ++round) {
    std::vector<ChildProcess> kids;
    // Large batches, so that many kills land inside a write.
    kids.emplace_back([this, round] { return writer("a" + std::to_string(round), 1000, 400); });
    kids.emplace_back([this, round] { return writer("b" + std::to_string(round), 1000, 3); });
    kids.emplace_back([this, round] { return remover(1000, static_cast<unsigned>(round)); });
    for (ChildProcess& k : kids) {
      ::usleep(1000 + rng() % 15000);
      // The pauses of 1 to 16 ms add up, so later children keep working on the store while earlier
      // ones die.
      k.kill();
      k.wait();
    }
    const std::string id = "parent-" + std::to_string(round);
    // With all children gone, this append must succeed on whatever state the kills left behind.
    _append_embed_vectors(dir, {{id, vector_for(id)}});
    parents.insert(id);
    const SharedMap map = _load_embed_cache(dir);
    ASSERT_EQ(mispaired(*map), 0) << "round " << round;
    for (const std::string& p : parents) ASSERT_TRUE(map->contains(p)) << p;
  }
  const SharedMap map = _load_embed_cache(dir);
  EXPECT_EQ(mispaired(*map), 0);
  const std::set<std::string> gone = noted_items(removing);
  for (const std::string& id : noted_items(acked)) {
    // Ids the remover had noted are excused either way.
    if (!gone.contains(id)) {
      EXPECT_TRUE(map->contains(id)) << id;
    }
  }
}

}  // namespace
}  // namespace talvoreen::embedding_shelf
