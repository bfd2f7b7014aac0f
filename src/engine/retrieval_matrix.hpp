#pragma once
// The linear-algebra records of the engine's retrieval: a directory's normalised vectors as one
// matrix, and the per-list terms of the hybrid score as whole arrays.
#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/retrieval_types.hpp"
#include "store/packed_rows.hpp"

namespace talvoreen::daemon {

// One directory's normalised vectors: row i belongs to ids[i].
struct MatCacheRecord {
  double mtime = 0.0;  // of embeddings.f32 in seconds; 0.0 when it cannot be examined
  std::vector<std::string> ids;
  // The store's packed block when that holds these vectors; else `own`. With `block_rows` empty
  // the block holds exactly these vectors in this order; else row i is its row block_rows[i], and
  // it may hold others too.
  std::shared_ptr<const packed_rows::PackedRows> block;
  std::vector<uint32_t> block_rows;
  // When the block is the whole block of a vector map (item i its row i): that map's serial and
  // size, so that a map grown from it knows these rows again (0: not known).
  uint64_t map_serial = 0;
  size_t map_size = 0;
  RowMatrix own;

  // The matrix the rows are taken from: the whole block, or `own`.
  packed_rows::PackedRows::Rows matrix() const {
    return block ? block->unit() : packed_rows::PackedRows::Rows(own.data(), own.rows(), own.cols());
  }
  // The row of `matrix()` that row i is.
  size_t row_at(size_t i) const { return block_rows.empty() ? i : block_rows[i]; }
  bool gathered() const { return !block_rows.empty(); }
};

// The terms of the hybrid score that depend on the entry alone, for one list of entries, kept
// while the same list comes again.
struct RankTerms {
  ListIdentity entries;
  std::vector<std::string_view> ids;  // into the entries: read only while a caller holds them
  Eigen::ArrayXd salience, type_prior, pinned;
  std::vector<std::optional<int64_t>> epochs;  // as EpochCache keeps them
};

}  // namespace talvoreen::daemon
