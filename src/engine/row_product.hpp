#pragma once
// The product of a row-major matrix with a vector, its rows shared out among a few threads: each
// row's dot product is summed exactly as one single product sums it, so the values are the same.
#include <Eigen/Core>

#include <cstddef>

#include "common/work_split.hpp"
#include "store/packed_rows.hpp"

namespace talvoreen::row_product {

// Below this many matrix values (4 MB of floats) the product runs on the calling thread alone.
inline constexpr std::size_t kSplitFrom = work_split::kSplitFrom;

// How many threads a product of `values` matrix values takes: 1 below `split_from`, else up to
// four, and never more than half the processors.
inline unsigned threads_for(std::size_t values, std::size_t split_from = kSplitFrom) {
  return work_split::threads_for(values, split_from);
}

// `m * q`, bit for bit: the rows go out in runs whose lengths are multiples of eight, so the
// product kernel groups every row with the same neighbours as it does over the whole matrix.
// `q.size()` must equal `m.cols()`.
using Rows = Eigen::Ref<const packed_rows::RowMatrix::Base>;
Eigen::VectorXf times(const Rows& m, const Eigen::VectorXf& q, unsigned threads);
inline Eigen::VectorXf times(const Rows& m, const Eigen::VectorXf& q) {
  return times(m, q, threads_for(static_cast<std::size_t>(m.size())));
}

}  // namespace talvoreen::row_product
