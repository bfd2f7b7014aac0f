#pragma once
// Vectors of one length held once, normalised: each row as its unit vector and its norm, from
// which the stored floats come back exactly (a two-bit correction per value, checked when packed).
#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talvoreen::packed_rows {

// Row-major so that row i is contiguous.
class RowMatrix : public Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> {
 public:
  using Base = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using Base::Base;
  using Base::operator=;
};

// Divides each row of `m` by its Euclidean norm and returns the divisors: 1.0 for an all-zero
// row, which stays all zero. The one place vectors are normalised, so that rows normalised
// anywhere are the same floats.
Eigen::VectorXf normalise_rows(RowMatrix& m);

class PackedRows {
 public:
  // Packs `n` rows of `dim` floats laid one after another, in this machine's byte order at any
  // alignment (the bytes of a vector file, say).
  static std::shared_ptr<const PackedRows> pack(const void* rows, size_t n, size_t dim);
  // Fills `n` rows at `out` (rows `first` .. `first + n` of what it reads, in this machine's byte
  // order) and says how many it filled: fewer where what it reads ends, nullopt on an error.
  using RowFill = std::function<std::optional<size_t>(float* out, size_t first, size_t n)>;
  // `n` rows of `dim` floats read by `fill` straight into the block that keeps them (a vector
  // file, say) and packed where they lie, a chunk at a time, over up to `threads` threads that
  // each read and pack a run of the rows. The rows end before the first one `fill` could not
  // give; nullptr when `fill` failed.
  static std::shared_ptr<const PackedRows> read(size_t n, size_t dim, const RowFill& fill, unsigned threads);
  // The rows of `first` followed by `more` rows of `dim` floats: the rows already packed are
  // taken as they are, at the same positions. They are not copied when `first` is the last block
  // extended from its rows and there is room behind them: the new block then shares them.
  static std::shared_ptr<const PackedRows> extend(const PackedRows& first, const float* more, size_t n);

  size_t rows() const { return n_; }
  size_t dim() const { return dim_; }
  // The unit vectors, row i for the i-th row packed; valid while this block is held.
  using Rows = Eigen::Map<const RowMatrix::Base>;
  Rows unit() const;
  // The i-th row's floats as they were given, bit for bit.
  std::vector<float> raw(size_t row) const;

 private:
  struct Store;
  using Kept = std::vector<std::pair<size_t, std::vector<float>>>;
  // A block of `n` rows in a store of its own with room for `capacity`.
  static std::shared_ptr<PackedRows> with_store(size_t n, size_t dim, size_t capacity);
  // Packs rows from .. from + n where they lie, a chunk at a time, each chunk first filled by
  // `fill` when one is given. The row reached: from + n, or less where `fill` came short;
  // nullopt when it failed. Rows kept as given go to `kept`.
  std::optional<size_t> pack_run(size_t from, size_t n, const RowFill* fill, Kept& kept);
  // The corrections of rows first .. first + n, whose given floats `rows` holds.
  void fill_fixes(const unsigned char* rows, size_t first, size_t n, Kept& kept);
  void keep(Kept& kept);

  std::shared_ptr<Store> store_;
  size_t n_ = 0;
  size_t dim_ = 0;
  size_t fix_stride_ = 0;  // bytes of corrections per row: four values a byte
  // Rows that do not come back from unit vector and norm (values that are not finite, say).
  std::unordered_map<size_t, std::vector<float>> kept_;
};

}  // namespace talvoreen::packed_rows
