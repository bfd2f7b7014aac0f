// Similarity of one query to 100,000 entries of 768-value vectors with the directory's matrix
// cached, beside a plain read of the same matrix's bytes in the same run (the memory-bandwidth
// bound) and the matrix-vector product alone, on one thread and shared out among threads; the
// same over a list that grows by one entry a call; then the hybrid ranking of 10,000 entries with
// whole arrays beside the scoring module's entry-by-entry ranking. Prints medians of interleaved
// runs.
#include <Eigen/Core>

#include <chrono>
#include <cstdio>
#include <random>

#include "common/clock.hpp"
#include "common/work_split.hpp"
#include "engine/memory_engine.hpp"
#include "engine/retrieval_matrix.hpp"
#include "engine/row_product.hpp"
#include "retrieval_bench_support.hpp"
#include "store/packed_rows.hpp"
#include "store/scoring.hpp"

namespace {

using talvoreen::Json;
using talvoreen::daemon::MemoryEngine;
using talvoreen::daemon::ListLineage;
using talvoreen::daemon::ListMatch;
using talvoreen::daemon::SimMap;
namespace fv = talvoreen::fact_vault;
namespace shelf = talvoreen::embedding_shelf;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 100000;
constexpr size_t kDim = 768;
constexpr int kRankEntries = 10000;
constexpr int kRuns = 21;

template <class F>
double millis(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Entries of one directory with random vectors.
struct Corpus {
  fv::EntryList entries;
  shelf::VectorMap vecs;
};

Corpus make_corpus(int n, size_t dim) {
  Corpus c;
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  for (int i = 0; i < n; ++i) {
    const std::string id = "e" + std::to_string(i);
    c.entries.push_back(std::make_shared<const Json>(
        Json{{"id", id}, {"type", "semantic"}, {"text", "entry"}, {"created_at", retrieval_bench::stamp(i)},
             {"valid_from", retrieval_bench::stamp(i)}, {"salience", 0.5}, {"_scope", "self"},
             {"_dir", "/nonexistent/bench-memory"}}));
    shelf::Vector v(dim);
    for (float& x : v) x = g(rng);
    c.vecs.set(id, std::move(v));
  }
  return c;
}

void similarity() {
  const Corpus c = make_corpus(kEntries, kDim);
  MemoryEngine engine;
  std::mt19937 rng(3);
  std::normal_distribution<double> g;
  talvoreen::model_runtime::Embedding q(kDim);
  for (double& x : q) x = g(rng);
  engine._bulk_sims(q, c.entries, c.vecs);  // fills the matrix cache
  const auto record = *engine._matcache.get("/nonexistent/bench-memory");
  const auto m = record->matrix();
  Eigen::VectorXf qf = Eigen::Map<const Eigen::VectorXd>(q.data(), static_cast<Eigen::Index>(kDim)).cast<float>();

  std::vector<double> sims_ms, read_ms, product_ms, shared_ms;
  const unsigned threads = talvoreen::work_split::threads_for(static_cast<size_t>(m.size()));
  volatile float sink = 0;
  for (int r = 0; r < kRuns; ++r) {
    sims_ms.push_back(millis([&] { sink = sink + static_cast<float>(engine._bulk_sims(q, c.entries, c.vecs).size()); }));
    read_ms.push_back(millis([&] { sink = sink + m.sum(); }));
    product_ms.push_back(millis([&] { sink = sink + (m * qf).sum(); }));
    shared_ms.push_back(millis([&] { sink = sink + talvoreen::row_product::times(m, qf, threads).sum(); }));
  }
  const double bytes = static_cast<double>(m.size()) * sizeof(float);
  const double s = retrieval_bench::median(sims_ms), rd = retrieval_bench::median(read_ms),
               p = retrieval_bench::median(product_ms), sh = retrieval_bench::median(shared_ms);
  std::printf("_bulk_sims %d x %zu, warm matrix (%.0f MB)\n", kEntries, kDim, bytes / 1e6);
  std::printf("  _bulk_sims             %8.2f ms\n", s);
  std::printf("  matrix-vector product  %8.2f ms\n", p);
  std::printf("  the same over %u threads %6.2f ms\n", threads, sh);
  std::printf("  plain read of the bytes %7.2f ms  (%.1f GB/s)\n", rd, bytes / rd / 1e6);
  std::printf("  ratio _bulk_sims / plain read: %.2f\n", s / rd);
}

// _bulk_sims of a list one entry longer than the last call's, noted as following from it as the
// engine notes a directory's list after an append, with its vector appended to the map as a store
// appends it: the layout kept for the last list grows rather than being built again. Short
// vectors, so that the figure is the layout's work more than the product's.
void growth() {
  constexpr size_t kShortDim = 16;
  Corpus c = make_corpus(kEntries, kShortDim);
  std::vector<float> values;
  values.reserve(kEntries * kShortDim);
  for (const auto& [id, ref] : c.vecs) {
    const shelf::Vector v = ref.values();
    values.insert(values.end(), v.begin(), v.end());
  }
  shelf::VectorMap vecs = std::move(c.vecs);
  vecs.pack_all_in(talvoreen::packed_rows::PackedRows::pack(values.data(), kEntries, kShortDim));
  fv::EntryListPtr list = std::make_shared<const fv::EntryList>(std::move(c.entries));
  ListLineage::global().note(list);

  MemoryEngine engine;
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  talvoreen::model_runtime::Embedding q(kShortDim);
  for (double& x : q) x = g(rng);
  engine._bulk_sims(q, *list, vecs);
  // A layout grown from the last one has an index that keeps the places of the last one's.
  const auto index_of = [&](const fv::EntryList& l) {
    const auto layout = talvoreen::daemon::kept_for(engine._sim_layouts, l);
    return layout ? layout->index : nullptr;
  };
  int grown = 0;
  std::vector<double> grown_ms;
  volatile size_t sink = 0;
  for (int r = 0; r < kRuns; ++r) {
    const std::string id = "n" + std::to_string(r);
    shelf::Vector v(kShortDim);
    for (float& x : v) x = g(rng);
    shelf::VectorMap next = shelf::VectorMap::packed_after(
        vecs, {id}, talvoreen::packed_rows::PackedRows::extend(*vecs.whole_block(), v.data(), 1));
    next.grew_from(vecs);
    auto longer = std::make_shared<fv::EntryList>(*list);
    longer->push_back(std::make_shared<const Json>(
        Json{{"id", id}, {"type", "semantic"}, {"text", "entry"}, {"created_at", retrieval_bench::stamp(r)},
             {"_dir", "/nonexistent/bench-memory"}}));
    auto match = std::make_shared<ListMatch>();
    match->earlier_size = list->size();
    for (uint32_t i = 0; i < list->size(); ++i) match->from.push_back(i);
    match->from.push_back(ListMatch::kFresh);
    match->fresh = 1;
    const fv::EntryListPtr now = std::move(longer);
    ListLineage::global().note(now, ListLineage::global().of(*list)->serial, std::move(match));
    const auto was = index_of(*list);
    grown_ms.push_back(millis([&] { sink = sink + engine._bulk_sims(q, *now, next).size(); }));
    const auto is = index_of(*now);
    grown += was && is && is->keeps_places_of(was->line(), was->size()) ? 1 : 0;
    list = now;
    vecs = std::move(next);
  }
  std::printf("_bulk_sims %d x %zu, one entry appended each call (the kept layout grown)\n", kEntries, kShortDim);
  std::printf("  _bulk_sims             %8.2f ms\n", retrieval_bench::median(grown_ms));
  std::printf("  layouts grown from the last one: %d of %d\n", grown, kRuns);
}

void ranking() {
  const Corpus c = make_corpus(kRankEntries, 4);
  SimMap sims;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u;
  for (int i = 0; i < kRankEntries; i += 2) sims.set("e" + std::to_string(i), u(rng));
  const auto sem = sims.as_semantic();
  const auto now = *talvoreen::timeutil::parse_iso("2025-12-31T00:00:00+00:00");
  MemoryEngine engine;
  engine._rank_fast(c.entries, sims, now);  // timestamps parsed once for the engine's life
  std::vector<double> fast_ms, plain_ms;
  for (int r = 0; r < kRuns; ++r) {
    fast_ms.push_back(millis([&] { engine._rank_fast(c.entries, sims, now); }));
    plain_ms.push_back(millis([&] { talvoreen::scoring::rank_entries(c.entries, sem, now); }));
  }
  const double f = retrieval_bench::median(fast_ms), pl = retrieval_bench::median(plain_ms);
  std::printf("ranking %d entries\n", kRankEntries);
  std::printf("  _rank_fast    %8.2f ms\n", f);
  std::printf("  rank_entries  %8.2f ms  (%.1fx)\n", pl, pl / f);
}

}  // namespace

int main() {
  similarity();
  growth();
  ranking();
}
