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

// Room for rows appended later: an eighth more, and a few rows beyond that (64 at most, fewer
// where rows are long). Rows never written are never touched, so they take address space, not
// memory.
size_t with_room(size_t n, size_t dim) {
  constexpr size_t kFewValues = size_t{1} << 16;
  return n + n / 8 + std::clamp<size_t>(kFewValues / std::max<size_t>(dim, 1), 1, 64);
}

}  // namespace

// The rows that a block and the blocks extended from it share: a block reads its first rows()
// of them. Rows past the last block's are written only by the one extension that claims them, so
// no block ever sees a row change.
struct PackedRows::Store {
  Store(size_t capacity, size_t dim, size_t fix_stride)
      : unit(static_cast<Eigen::Index>(capacity), static_cast<Eigen::Index>(dim)),
        norms(static_cast<Eigen::Index>(capacity)),
        fixes(capacity * fix_stride, 0) {}
  size_t capacity() const { return static_cast<size_t>(unit.rows()); }

  RowMatrix unit;
  Eigen::VectorXf norms;  // 1.0 for an all-zero row, as the division took it
  std::vector<uint8_t> fixes;
  std::mutex claiming;
  size_t claimed = 0;  // rows some block holds, under `claiming`
};

std::shared_ptr<PackedRows> PackedRows::with_store(size_t n, size_t dim, size_t capacity) {
  auto p = std::make_shared<PackedRows>();
  p->dim_ = dim;
  p->fix_stride_ = (dim + 3) / 4;
  p->store_ = std::make_shared<Store>(std::max(capacity, n), dim, p->fix_stride_);
  p->store_->claimed = n;
  p->n_ = n;
  return p;
}

PackedRows::Rows PackedRows::unit() const {
  return Rows(store_ ? store_->unit.data() : nullptr, static_cast<Eigen::Index>(n_), static_cast<Eigen::Index>(dim_));
}

Eigen::VectorXf normalise_rows(RowMatrix& m) { return normalise(m); }

std::optional<size_t> PackedRows::pack_run(size_t from, size_t n, const RowFill* fill, Kept& kept) {
  const size_t d = dim_;
  std::vector<float> given;
  for (size_t at = from; at < from + n; at += kChunkRows) {
    size_t k = std::min(kChunkRows, from + n - at);
    float* first = store_->unit.data() + at * d;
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
    store_->norms.segment(ea, ek) = normalise(store_->unit.middleRows(ea, ek));
    fill_fixes(reinterpret_cast<const unsigned char*>(given.data()), at, k, kept);
    if (came_short) return at + k;
  }
  return from + n;
}

void PackedRows::keep(Kept& kept) {
  for (auto& [row, values] : kept) kept_.emplace(row, std::move(values));
}

std::shared_ptr<const PackedRows> PackedRows::read(size_t n, size_t dim, const RowFill& fill, unsigned threads) {
  auto p = with_store(n, dim, with_room(n, dim));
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
    p->keep(kept);
  });
  if (failed) return nullptr;
  if (reached < n) {  // only the rows before the first one that could not be read
    p->n_ = p->store_->claimed = reached;
    std::erase_if(p->kept_, [&](const auto& row) { return row.first >= reached; });
  }
  return p;
}

std::shared_ptr<const PackedRows> PackedRows::pack(const void* rows, size_t n, size_t dim) {
  auto p = with_store(n, dim, with_room(n, dim));
  if (n * dim != 0) std::memcpy(p->store_->unit.data(), rows, n * dim * sizeof(float));
  Kept kept;
  p->pack_run(0, n, nullptr, kept);
  p->keep(kept);
  return p;
}

std::shared_ptr<const PackedRows> PackedRows::extend(const PackedRows& first, const float* more, size_t n) {
  const size_t before = first.n_;
  auto p = std::make_shared<PackedRows>();
  p->dim_ = first.dim_;
  p->fix_stride_ = first.fix_stride_;
  p->n_ = before + n;
  p->kept_ = first.kept_;
  // The rows go in place behind the first block's when it is the last block of its store and
  // the store has room; else the rows so far are copied to a store with room for more.
  if (first.store_) {
    const std::scoped_lock lock(first.store_->claiming);
    if (first.store_->claimed == before && before + n <= first.store_->capacity()) {
      first.store_->claimed = before + n;
      p->store_ = first.store_;
    }
  }
  if (!p->store_) {
    const auto copy = with_store(before + n, p->dim_, with_room(before + n, p->dim_));
    const auto eb = static_cast<Eigen::Index>(before);
    if (before > 0) {
      copy->store_->unit.topRows(eb) = first.store_->unit.topRows(eb);
      copy->store_->norms.head(eb) = first.store_->norms.head(eb);
      std::copy_n(first.store_->fixes.begin(), before * p->fix_stride_, copy->store_->fixes.begin());
    }
    p->store_ = copy->store_;
  }
  // Each new row is normalised where it will stay, so it gets the floats it would have had had
  // it been packed with the first.
  if (n > 0) std::copy_n(more, n * p->dim_, p->store_->unit.data() + before * p->dim_);
  Kept kept;
  p->pack_run(before, n, nullptr, kept);
  p->keep(kept);
  return p;
}

void PackedRows::fill_fixes(const unsigned char* rows, size_t first, size_t n, Kept& kept) {
  const size_t d = dim_;
  std::vector<uint32_t> delta(d);
  for (size_t i = first; i < first + n; ++i) {
    const unsigned char* given = rows + (i - first) * d * sizeof(float);
    const float norm = store_->norms[static_cast<Eigen::Index>(i)];
    const float* unit = store_->unit.data() + i * d;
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
    uint8_t* fix = store_->fixes.data() + i * fix_stride_;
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
  const size_t d = dim_;
  const float norm = store_->norms[static_cast<Eigen::Index>(row)];
  const uint8_t* fix = store_->fixes.data() + row * fix_stride_;
  const float* unit = store_->unit.data() + row * d;
  std::vector<float> out(d);
  for (size_t j = 0; j < d; ++j) {
    const float back = rebuilt(unit[j], norm);
    const int code = (fix[j / 4] >> (2 * (j % 4))) & 3;
    out[j] = code == 1 ? stepped(back, 1) : code == 2 ? stepped(back, -1) : back;
  }
  return out;
}

}  // namespace talvoreen::packed_rows
