#pragma once
// The product of a row-major matrix with a vector, its rows shared out among a few threads: each
// row's dot product is summed exactly as one single product sums it, so the values are the same.
#include <Eigen/Core>

#include <cstddef>

#include "common/work_split.hpp"
#include "store/packed_rows.hpp"

namespace talvoreen::row_product {

// `m * q`, bit for bit: the rows go out in runs whose lengths are multiples of eight, so the
// product kernel groups every row with the same neighbours as it does over the whole matrix.
// `q.size()` must equal `m.cols()`.
using Rows = Eigen::Ref<const packed_rows::RowMatrix::Base>;
Eigen::VectorXf times(const Rows& m, const Eigen::VectorXf& q, unsigned threads);
// On as many threads as work over the matrix's values takes.
inline Eigen::VectorXf times(const Rows& m, const Eigen::VectorXf& q) {
  return times(m, q, work_split::threads_for(static_cast<std::size_t>(m.size())));
}

}  // namespace talvoreen::row_product
