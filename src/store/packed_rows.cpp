#include "store/packed_rows.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "common/work_split.hpp"

namespace talvoreen::packed_rows {

namespace {

// The float `steps` representations away from `f` (one ulp for finite values of one sign).
float stepped(float f, int steps) {
  return std::bit_cast<float>(std::bit_cast<uint32_t>(f) + static_cast<uint32_t>(steps));
}

// What unit value times norm gives back, before its correction.
float rebuilt(float unit, float norm) { return unit * norm; }

// Rows packed in place at a time: their given floats are kept aside while they are normalised,
// few enough that they and their unit rows stay in the processor's cache.
constexpr size_t kChunkRows = 64;
// Values compared at a time when the corrections are found: a fixed count the compiler turns
// into vector instructions.
constexpr size_t kBlock = 16;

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

std::optional<size_t> PackedRows::pack_run(size_t from, size_t n, const RowFill* fill, Kept& kept) {
  const size_t d = dim();
  std::vector<float> given;
  for (size_t at = from; at < from + n; at += kChunkRows) {
    size_t k = std::min(kChunkRows, from + n - at);
    float* first = unit_.data() + at * d;
    bool came_short = false;
    if (fill != nullptr) {
      const std::optional<size_t> got = (*fill)(first, at, k);
      if (!got) return std::nullopt;
      came_short = *got < k;
      k = std::min(*got, k);
    }
    given.assign(first, first + k * d);
    const auto ea = static_cast<Eigen::Index>(at);
    const auto ek = static_cast<Eigen::Index>(k);
    norms_.segment(ea, ek) = normalise(unit_.middleRows(ea, ek));
    fill_fixes(reinterpret_cast<const unsigned char*>(given.data()), at, k, kept);
    if (came_short) return at + k;
  }
  return from + n;
}

std::shared_ptr<const PackedRows> PackedRows::pack_rows(RowMatrix rows) {
  auto p = std::make_shared<PackedRows>();
  p->unit_ = std::move(rows);  // the rows stay where they were read
  const size_t n = p->rows();
  p->norms_.resize(static_cast<Eigen::Index>(n));
  p->fix_stride_ = (p->dim() + 3) / 4;
  p->fixes_.assign(n * p->fix_stride_, 0);
  Kept kept;
  p->pack_run(0, n, nullptr, kept);
  for (auto& [row, values] : kept) p->kept_.emplace(row, std::move(values));
  return p;
}

std::shared_ptr<const PackedRows> PackedRows::read(size_t n, size_t dim, const RowFill& fill, unsigned threads) {
  auto p = std::make_shared<PackedRows>();
  p->unit_.resize(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(dim));
  p->norms_.resize(static_cast<Eigen::Index>(n));
  p->fix_stride_ = (dim + 3) / 4;
  p->fixes_.assign(n * p->fix_stride_, 0);
  std::mutex merging;
  bool failed = false;
  size_t reached = n;
  // Each run reads and packs rows of its own; only the rows kept as given are merged.
  work_split::in_runs(n, kChunkRows, threads, [&](size_t from, size_t k) {
    Kept kept;
    const std::optional<size_t> end = p->pack_run(from, k, &fill, kept);
    const std::scoped_lock lock(merging);
    if (!end) failed = true;
    if (end && *end < from + k) reached = std::min(reached, *end);
    for (auto& [row, values] : kept) p->kept_.emplace(row, std::move(values));
  });
  if (failed) return nullptr;
  if (reached < n) {  // only the rows before the first one that could not be read
    p->unit_.conservativeResize(static_cast<Eigen::Index>(reached), Eigen::NoChange);
    p->norms_.conservativeResize(static_cast<Eigen::Index>(reached));
    p->fixes_.resize(reached * p->fix_stride_);
    std::erase_if(p->kept_, [&](const auto& row) { return row.first >= reached; });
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
  Kept kept;
  p->fill_fixes(static_cast<const unsigned char*>(rows), 0, n, kept);
  for (auto& [row, values] : kept) p->kept_.emplace(row, std::move(values));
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

void PackedRows::fill_fixes(const unsigned char* rows, size_t first, size_t n, Kept& kept) {
  const size_t d = dim();
  std::vector<uint32_t> delta(d);
  for (size_t i = first; i < first + n; ++i) {
    const unsigned char* given = rows + (i - first) * d * sizeof(float);
    const float norm = norms_[static_cast<Eigen::Index>(i)];
    const float* unit = unit_.data() + i * d;
    // How many representations each given float lies from its rebuilt one: 0, or one step up
    // (1) or down (all ones) comes back through a code; anything else keeps the row's floats.
    uint32_t far = 0;
    size_t j = 0;
    for (; j + kBlock <= d; j += kBlock) {
      uint32_t had[kBlock];
      float back[kBlock];
      uint32_t back_bits[kBlock];
      std::memcpy(had, given + j * sizeof(float), sizeof had);
      for (size_t k = 0; k < kBlock; ++k) back[k] = rebuilt(unit[j + k], norm);
      std::memcpy(back_bits, back, sizeof back_bits);
      for (size_t k = 0; k < kBlock; ++k) {
        const uint32_t step = had[k] - back_bits[k];
        delta[j + k] = step;
        far |= static_cast<uint32_t>(step + 1u > 2u);
      }
    }
    for (; j < d; ++j) {
      uint32_t had = 0;
      std::memcpy(&had, given + j * sizeof(float), sizeof had);
      delta[j] = had - std::bit_cast<uint32_t>(rebuilt(unit[j], norm));
      far |= static_cast<uint32_t>(delta[j] + 1u > 2u);
    }
    if (far != 0) {
      std::vector<float> values(d);
      std::memcpy(values.data(), given, d * sizeof(float));
      kept.emplace_back(i, std::move(values));
      continue;
    }
    // The code of a step is its low two bits c as c ^ (c >> 1): 0 for 0, 1 for 1, 2 for -1.
    const auto code = [&](size_t at) {
      const uint32_t c = delta[at] & 3u;
      return static_cast<uint8_t>((c ^ (c >> 1)) << (2 * (at % 4)));
    };
    uint8_t* fix = fixes_.data() + i * fix_stride_;
    for (size_t q = 0; q < d / 4; ++q) {
      fix[q] = static_cast<uint8_t>(code(4 * q) | code(4 * q + 1) | code(4 * q + 2) | code(4 * q + 3));
    }
    if (d % 4 != 0) {
      uint8_t last = 0;
      for (size_t at = d / 4 * 4; at < d; ++at) last = static_cast<uint8_t>(last | code(at));
      fix[d / 4] = last;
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
