#include "engine/row_product.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace talvoreen::row_product {

unsigned threads_for(std::size_t values, std::size_t split_from) {
  if (values < split_from) return 1;
  const unsigned half = std::max(1u, std::thread::hardware_concurrency() / 2);
  return std::min(4u, half);
}

Eigen::VectorXf times(const packed_rows::RowMatrix& m, const Eigen::VectorXf& q, unsigned threads) {
  const Eigen::Index rows = m.rows();
  Eigen::VectorXf s(rows);
  if (threads <= 1 || rows < 16) {
    s.noalias() = m * q;
    return s;
  }
  // Runs of whole groups of eight: the kernel takes rows eight (or four, two) at a time from
  // the start of what it is given, and a row's sum must not depend on which group it falls in.
  const Eigen::Index per = ((rows + threads - 1) / threads + 7) / 8 * 8;
  const auto run = [&](Eigen::Index from) {
    const Eigen::Index n = std::min(per, rows - from);
    s.segment(from, n).noalias() = m.middleRows(from, n) * q;
  };
  std::vector<std::jthread> helpers;
  for (Eigen::Index from = per; from < rows; from += per) {
    try {
      helpers.emplace_back(run, from);
    } catch (const std::system_error&) {
      run(from);  // no thread to be had: this one does the run, to the same values
    }
  }
  run(0);
  for (std::jthread& h : helpers) h.join();
  return s;
}

}  // namespace talvoreen::row_product
