// The product shared out among threads against the single product over the whole matrix: the
// same float in every row, bit for bit, whatever the shape and the number of threads.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/row_product.hpp"

namespace talvoreen::row_product {
namespace {

// Values of mixed signs and magnitudes, so that a change in the order of a row's sum shows in
// its last bits.
packed_rows::RowMatrix mixed(Eigen::Index rows, Eigen::Index cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> scale(-20, 20);
  packed_rows::RowMatrix m(rows, cols);
  for (Eigen::Index i = 0; i < rows; ++i) {
    for (Eigen::Index j = 0; j < cols; ++j) m(i, j) = std::ldexp(unit(gen), scale(gen));
  }
  return m;
}

TEST(RowProduct, SharedOutGivesTheSingleProductBitForBit) {
  struct Shape {
    Eigen::Index rows, cols;
  };
  // Rows around the groups of eight, four and two; lengths with and without a tail after the
  // packets; a row of more than 32,000 bytes, where the kernel stops grouping by eight.
  const Shape shapes[] = {{16, 4},   {17, 3},   {23, 64}, {31, 768}, {100, 770},
                          {1001, 5}, {257, 768}, {40, 9000}, {129, 1}};
  for (const Shape& sh : shapes) {
    const packed_rows::RowMatrix m = mixed(sh.rows, sh.cols, static_cast<unsigned>(sh.rows * 31 + sh.cols));
    const packed_rows::RowMatrix q2 = mixed(sh.cols, 1, 7);
    const Eigen::VectorXf q = q2.col(0);
    const Eigen::VectorXf single = m * q;
    for (const unsigned threads : {2u, 3u, 4u, 7u}) {
      const Eigen::VectorXf shared = times(m, q, threads);
      ASSERT_EQ(shared.size(), single.size());
      EXPECT_EQ(std::memcmp(shared.data(), single.data(), sizeof(float) * static_cast<size_t>(single.size())), 0)
          << sh.rows << "x" << sh.cols << " over " << threads << " threads";
    }
  }
}

TEST(RowProduct, EmptyAndSmallMatricesStayOnOneThread) {
  EXPECT_EQ(times(packed_rows::RowMatrix(0, 8), Eigen::VectorXf::Ones(8), 4).size(), 0);
  const packed_rows::RowMatrix m = mixed(3, 8, 1);
  const Eigen::VectorXf q = Eigen::VectorXf::Ones(8);
  const Eigen::VectorXf single = m * q;
  EXPECT_EQ(std::memcmp(times(m, q, 4).data(), single.data(), 3 * sizeof(float)), 0);
}

}  // namespace
}  // namespace talvoreen::row_product
