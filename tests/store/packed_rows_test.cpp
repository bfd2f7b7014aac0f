// Vectors packed as unit rows and norms: the stored floats come back bit for bit, the unit rows
// are the floats a normalisation of the same rows gives, and rows added later are packed as if
// they had been there from the start.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <optional>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "store/packed_rows.hpp"

namespace talvoreen::packed_rows {
namespace {

std::vector<uint32_t> bits_of(const float* v, size_t n) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::bit_cast<uint32_t>(v[i]));
  return out;
}

// Rows of `dim` values: the awkward ones first (zeros, signed zeros, values that are not finite,
// denormals, the extremes of the range), then random values of mixed signs and magnitudes.
std::vector<float> awkward_rows(size_t n, size_t dim, unsigned seed) {
  const float nan_payload = std::bit_cast<float>(0x7fc01234u);
  const std::vector<std::vector<float>> special = {
      {0.0f}, {-0.0f}, {nan_payload}, {std::numeric_limits<float>::infinity()}, {-FLT_MAX, FLT_MAX},
      {FLT_TRUE_MIN, -FLT_MIN}, {1e-30f, 3e-39f}, {1e30f, -1e-30f}};
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> scale(-30, 30);
  std::vector<float> out(n * dim);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < dim; ++j) {
      float v = std::ldexp(unit(gen), scale(gen));
      if (i < special.size()) v = j < special[i].size() ? special[i][j] : (i == 0 || i == 1 ? special[i][0] : v);
      out[i * dim + j] = v;
    }
  }
  return out;
}

// The unit rows as a normalisation of a matrix of all the rows gives them.
RowMatrix normalised(const std::vector<float>& rows, size_t dim) {
  RowMatrix m = Eigen::Map<const RowMatrix::Base>(rows.data(), static_cast<Eigen::Index>(rows.size() / dim),
                                                  static_cast<Eigen::Index>(dim));
  normalise_rows(m);
  return m;
}

void expect_packs(const PackedRows& p, const std::vector<float>& rows, size_t dim, const std::string& what) {
  const size_t n = rows.size() / dim;
  ASSERT_EQ(p.rows(), n) << what;
  ASSERT_EQ(p.dim(), dim) << what;
  const RowMatrix want = normalised(rows, dim);
  EXPECT_EQ(bits_of(p.unit().data(), n * dim), bits_of(want.data(), n * dim)) << what;
  for (size_t i = 0; i < n; ++i) {
    const std::vector<float> back = p.raw(i);
    ASSERT_EQ(back.size(), dim);
    EXPECT_EQ(bits_of(back.data(), dim), bits_of(rows.data() + i * dim, dim)) << what << ", row " << i;
  }
}

TEST(PackedRows, StoredFloatsComeBackBitForBitAndUnitRowsAreTheNormalisedOnes) {
  for (const size_t dim : {1u, 2u, 3u, 5u, 64u, 770u}) {
    const std::vector<float> rows = awkward_rows(40, dim, static_cast<unsigned>(dim));
    expect_packs(*PackedRows::pack(rows.data(), 40, dim), rows, dim, "dim " + std::to_string(dim));
  }
}

// Appended rows sit at every alignment a row can have after the rows before them.
TEST(PackedRows, RowsAddedLaterArePackedAsIfPackedWithTheFirst) {
  for (const size_t dim : {3u, 7u, 64u, 769u}) {
    for (const size_t before : {0u, 1u, 2u, 3u, 9u}) {
      const std::vector<float> rows = awkward_rows(before + 13, dim, static_cast<unsigned>(dim + before));
      const auto first = PackedRows::pack(rows.data(), before, dim);
      const auto both = PackedRows::extend(*first, rows.data() + before * dim, 13);
      expect_packs(*both, rows, dim, "dim " + std::to_string(dim) + " after " + std::to_string(before));
      expect_packs(*first, std::vector<float>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(before * dim)),
                   dim, "the first block unchanged");
    }
  }
}

// A reader over `rows` that gives only the first `have` of them, or fails from row `fails_from` on.
PackedRows::RowFill reader_of(const std::vector<float>& rows, size_t dim, size_t have,
                              size_t fails_from = SIZE_MAX) {
  return [&rows, dim, have, fails_from](float* out, size_t first, size_t n) -> std::optional<size_t> {
    if (first + n > fails_from) return std::nullopt;
    const size_t got = first >= have ? 0 : std::min(n, have - first);
    std::copy(rows.begin() + static_cast<std::ptrdiff_t>(first * dim),
              rows.begin() + static_cast<std::ptrdiff_t>((first + got) * dim), out);
    return got;
  };
}

// Rows read straight into the block are packed in place a chunk at a time: across chunk bounds,
// with awkward rows inside later chunks too, they pack as the rows packed from a copy do.
TEST(PackedRows, RowsPackedWhereTheyLieMatchRowsPackedFromACopy) {
  for (const size_t dim : {3u, 64u, 770u}) {
    for (const size_t n : {0u, 1u, 1024u, 2500u}) {
      std::vector<float> rows = awkward_rows(n, dim, static_cast<unsigned>(dim + n));
      if (n > 2000) rows[2000 * dim] = std::numeric_limits<float>::quiet_NaN();  // kept as given
      expect_packs(*PackedRows::read(n, dim, reader_of(rows, dim, n), 1), rows, dim,
                   "dim " + std::to_string(dim) + ", " + std::to_string(n) + " rows");
    }
  }
}

// Rows appended to the last block go in place behind its rows; a block that is no longer the
// last (or has no room) gets a copy. Either way no block's rows change.
TEST(PackedRows, AppendsGoInPlaceBehindTheLastBlockAndNeverChangeAnEarlierOne) {
  const size_t dim = 5;
  const std::vector<float> rows = awkward_rows(300, dim, 11);
  const auto slice = [&](size_t from, size_t to) {
    return std::vector<float>(rows.begin() + static_cast<std::ptrdiff_t>(from * dim),
                              rows.begin() + static_cast<std::ptrdiff_t>(to * dim));
  };
  const auto a = PackedRows::pack(rows.data(), 10, dim);
  const auto b = PackedRows::extend(*a, rows.data() + 10 * dim, 3);
  EXPECT_EQ(b->unit().data(), a->unit().data()) << "in place";
  expect_packs(*b, slice(0, 13), dim, "b");
  expect_packs(*a, slice(0, 10), dim, "a after b");

  // `a` is no longer the last block of its rows: extending it again copies.
  const auto c = PackedRows::extend(*a, rows.data() + 20 * dim, 2);
  EXPECT_NE(c->unit().data(), a->unit().data());
  std::vector<float> want = slice(0, 10);
  const std::vector<float> more = slice(20, 22);
  want.insert(want.end(), more.begin(), more.end());
  expect_packs(*c, want, dim, "c");
  expect_packs(*b, slice(0, 13), dim, "b after c");

  // Past the room behind the rows: a copy, with room again after it.
  std::shared_ptr<const PackedRows> last = b;
  for (size_t at = 13; at < 300; ++at) last = PackedRows::extend(*last, rows.data() + at * dim, 1);
  expect_packs(*last, slice(0, 300), dim, "one at a time");
  expect_packs(*b, slice(0, 13), dim, "b at the end");
  EXPECT_NE(last->unit().data(), b->unit().data());
}

// Readers of a block while appends go in place behind it, on another thread.
TEST(PackedRows, ABlockReadsTheSameWhileAppendsGoInPlaceBehindIt) {
  const size_t dim = 64;
  const std::vector<float> rows = awkward_rows(2000, dim, 5);
  const auto first = PackedRows::pack(rows.data() + 8 * dim, 100, dim);
  const float before = first->unit().bottomRows(90).sum();
  std::thread appender([&] {
    std::shared_ptr<const PackedRows> last = first;
    for (size_t at = 200; at + 4 <= 2000; at += 4) last = PackedRows::extend(*last, rows.data() + at * dim, 4);
  });
  for (int i = 0; i < 200; ++i) EXPECT_EQ(first->unit().bottomRows(90).sum(), before);
  appender.join();
  EXPECT_EQ(first->rows(), 100u);
}

// Rows read by several threads, each filling and packing runs of its own, pack as the rows
// packed from a copy do; reading stops before the first row that could not be read.
TEST(PackedRows, RowsReadInRunsOnSeveralThreadsMatchRowsPackedFromACopy) {
  for (const size_t dim : {3u, 770u}) {
    for (const unsigned threads : {1u, 3u, 4u}) {
      const size_t n = 1500;
      std::vector<float> rows = awkward_rows(n, dim, static_cast<unsigned>(dim + threads));
      rows[1400 * dim] = std::numeric_limits<float>::quiet_NaN();  // kept as given, in the last run
      const std::string what = "dim " + std::to_string(dim) + " on " + std::to_string(threads) + " threads";
      const auto whole = PackedRows::read(n, dim, reader_of(rows, dim, n), threads);
      ASSERT_NE(whole, nullptr) << what;
      expect_packs(*whole, rows, dim, what);

      // The file ends in the second run: the rows before its end, none of the later runs' rows.
      const auto cut = PackedRows::read(n, dim, reader_of(rows, dim, 700), threads);
      ASSERT_NE(cut, nullptr) << what;
      expect_packs(*cut, std::vector<float>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(700 * dim)), dim,
                   what + ", cut at 700");

      EXPECT_EQ(PackedRows::read(n, dim, reader_of(rows, dim, n, 1200), threads), nullptr) << what;
    }
  }
  const auto none = PackedRows::read(0, 8, [](float*, size_t, size_t) { return std::optional<size_t>(0); }, 4);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->rows(), 0u);
}

}  // namespace
}  // namespace talvoreen::packed_rows
