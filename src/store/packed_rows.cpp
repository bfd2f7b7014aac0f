#include "store/packed_rows.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace talvoreen::packed_rows {

namespace {

// The float `steps` representations away from `f` (one ulp for finite values of one sign).
float stepped(float f, int steps) {
  return std::bit_cast<float>(std::bit_cast<uint32_t>(f) + static_cast<uint32_t>(steps));
}

// What unit value times norm gives back, before its correction.
float rebuilt(float unit, float norm) { return unit * norm; }

// Rows packed in place at a time: their given floats are kept aside while they are normalised.
constexpr Eigen::Index kChunkRows = 1024;

// Each row is normalised on its own where it lies, so a block of a matrix's rows gets the very
// floats the whole matrix would.
template <class Rows>
Eigen::VectorXf normalise(Rows&& m) {
  Eigen::VectorXf norms = m.rowwise().norm();
  norms = (norms.array() == 0.0f).select(1.0f, norms);  // an all-zero row stays all zero
  m.array().colwise() /= norms.array();
  return norms;
}

}  // namespace

Eigen::VectorXf normalise_rows(RowMatrix& m) { return normalise(m); }

std::shared_ptr<const PackedRows> PackedRows::pack_rows(RowMatrix rows) {
  auto p = std::make_shared<PackedRows>();
  p->unit_ = std::move(rows);  // the rows stay where they were read
  const auto n = p->unit_.rows();
  const auto d = p->unit_.cols();
  p->norms_.resize(n);
  p->fix_stride_ = (static_cast<size_t>(d) + 3) / 4;
  p->fixes_.assign(static_cast<size_t>(n) * p->fix_stride_, 0);
  std::vector<float> given;
  for (Eigen::Index at = 0; at < n; at += kChunkRows) {
    const Eigen::Index k = std::min(kChunkRows, n - at);
    const float* first = p->unit_.data() + at * d;
    given.assign(first, first + k * d);
    p->norms_.segment(at, k) = normalise(p->unit_.middleRows(at, k));
    p->fill_fixes(reinterpret_cast<const unsigned char*>(given.data()), static_cast<size_t>(at),
                  static_cast<size_t>(k));
  }
  return p;
}

std::shared_ptr<const PackedRows> PackedRows::pack(const void* rows, size_t n, size_t dim) {
  auto p = std::make_shared<PackedRows>();
  p->unit_.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(dim));
  if (n * dim != 0) std::memcpy(p->unit_.data(), rows, n * dim * sizeof(float));
  p->norms_ = normalise_rows(p->unit_);
  p->fix_stride_ = (dim + 3) / 4;
  p->fixes_.assign(n * p->fix_stride_, 0);
  p->fill_fixes(static_cast<const unsigned char*>(rows), 0, n);
  return p;
}

std::shared_ptr<const PackedRows> PackedRows::extend(const PackedRows& first, const float* more, size_t n) {
  const size_t dim = first.dim();
  const size_t before = first.rows();
  // A row's norm is summed from its first aligned value on: the new rows are normalised in a
  // block where each sits at the alignment it will have, behind rows of zeros.
  const size_t lead = before % 4;
  std::vector<float> padded((lead + n) * dim, 0.0f);
  std::copy(more, more + n * dim, padded.begin() + static_cast<std::ptrdiff_t>(lead * dim));
  const auto added = pack(padded.data(), lead + n, dim);
  const auto en = static_cast<Eigen::Index>(n);
  auto p = std::make_shared<PackedRows>();
  p->unit_.resize(static_cast<Eigen::Index>(before + n), static_cast<Eigen::Index>(dim));
  p->unit_.topRows(static_cast<Eigen::Index>(before)) = first.unit_;
  p->unit_.bottomRows(en) = added->unit_.bottomRows(en);
  p->norms_.resize(static_cast<Eigen::Index>(before + n));
  p->norms_ << first.norms_, added->norms_.tail(en);
  p->fix_stride_ = first.fix_stride_;
  p->fixes_ = first.fixes_;
  p->fixes_.insert(p->fixes_.end(), added->fixes_.begin() + static_cast<std::ptrdiff_t>(lead * added->fix_stride_),
                   added->fixes_.end());
  p->kept_ = first.kept_;
  for (const auto& [row, values] : added->kept_) {
    if (row >= lead) p->kept_.emplace(before + row - lead, values);
  }
  return p;
}

void PackedRows::fill_fixes(const unsigned char* rows, size_t first, size_t n) {
  const size_t d = dim();
  std::vector<float> given(d);
  std::vector<uint32_t> delta(d);
  for (size_t i = first; i < first + n; ++i) {
    std::memcpy(given.data(), rows + (i - first) * d * sizeof(float), d * sizeof(float));
    const float norm = norms_[static_cast<Eigen::Index>(i)];
    const float* unit = unit_.data() + i * d;
    // How many representations each given float lies from its rebuilt one: 0, or one step up
    // (1) or down (all ones) comes back through a code; anything else keeps the row's floats.
    // One flat pass over the row, which the compiler can vectorise.
    uint32_t far = 0;
    for (size_t j = 0; j < d; ++j) {
      delta[j] = std::bit_cast<uint32_t>(given[j]) - std::bit_cast<uint32_t>(rebuilt(unit[j], norm));
      far |= static_cast<uint32_t>(delta[j] + 1u > 2u);
    }
    if (far != 0) {
      kept_.emplace(i, given);
      continue;
    }
    uint8_t* fix = fixes_.data() + i * fix_stride_;
    for (size_t j = 0; j < d; ++j) {
      const auto code = static_cast<uint8_t>(delta[j] == 1u ? 1 : delta[j] == 0u ? 0 : 2);
      fix[j / 4] = static_cast<uint8_t>(fix[j / 4] | (code << (2 * (j % 4))));
    }
  }
}

std::vector<float> PackedRows::raw(size_t row) const {
  if (const auto it = kept_.find(row); it != kept_.end()) return it->second;
  const size_t d = dim();
  const float norm = norms_[static_cast<Eigen::Index>(row)];
  const uint8_t* fix = fixes_.data() + row * fix_stride_;
  std::vector<float> out(d);
  for (size_t j = 0; j < d; ++j) {
    const float back = rebuilt(unit_(static_cast<Eigen::Index>(row), static_cast<Eigen::Index>(j)), norm);
    const int code = (fix[j / 4] >> (2 * (j % 4))) & 3;
    out[j] = code == 1 ? stepped(back, 1) : code == 2 ? stepped(back, -1) : back;
  }
  return out;
}

}  // namespace talvoreen::packed_rows
