#include "engine/row_product.hpp"

namespace talvoreen::row_product {

Eigen::VectorXf times(const Rows& m, const Eigen::VectorXf& q, unsigned threads) {
  const Eigen::Index rows = m.rows();
  Eigen::VectorXf s(rows);
  if (threads <= 1 || rows < 16) {
    s.noalias() = m * q;
    return s;
  }
  // Runs of whole groups of eight: the kernel takes rows eight (or four, two) at a time from
  // the start of what it is given, and a row's sum must not depend on which group it falls in.
  work_split::in_runs(static_cast<std::size_t>(rows), 8, threads, [&](std::size_t from, std::size_t n) {
    const auto f = static_cast<Eigen::Index>(from);
    const auto k = static_cast<Eigen::Index>(n);
    s.segment(f, k).noalias() = m.middleRows(f, k) * q;
  });
  return s;
}

}  // namespace talvoreen::row_product
