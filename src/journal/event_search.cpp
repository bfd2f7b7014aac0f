#include "journal/event_search.hpp"

#include <simdjson.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <span>
#include <system_error>

#include "common/digest.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "journal/event_digests_util.hpp"

namespace talvoreen::event_search {

namespace {

using event_journal::EventPtr;
using event_journal::digest_util::first_set_text;

constexpr size_t kBodyChars = 700;
constexpr size_t kSigTextChars = 200;
constexpr size_t kSigHexDigits = 16;
constexpr int kRoundDigits = 5;

// ---------------------------------------------------------------------------------------------
// Reading the index

struct IndexLine {
  std::string sig;
  Vector v;
};

bool keep_component(double x, Vector& v) {
  const auto f = static_cast<float>(x);
  if (!std::isfinite(f)) return false;
  v.push_back(f);
  return true;
}

// Our own lines, fast: simdjson checks the UTF-8 and the syntax. A repeated key takes its last
// value, as the store's reader has it.
std::optional<IndexLine> parse_fast(simdjson::dom::parser& parser, std::string_view raw) {
  simdjson::dom::object obj;
  if (parser.parse(raw.data(), raw.size()).get_object().get(obj) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::string_view> sig;
  simdjson::dom::array v;
  bool have_v = false;
  for (const simdjson::dom::key_value_pair field : obj) {
    if (field.key == "sig") {
      std::string_view s;
      sig = field.value.get_string().get(s) == simdjson::SUCCESS ? std::optional(s) : std::nullopt;
    } else if (field.key == "v") {
      have_v = field.value.get_array().get(v) == simdjson::SUCCESS;
    }
  }
  if (!sig || !have_v || v.size() == 0) return std::nullopt;
  IndexLine line{std::string(*sig), {}};
  line.v.reserve(v.size());
  for (const simdjson::dom::element x : v) {
    double d = 0.0;
    if (x.get_double().get(d) != simdjson::SUCCESS || !keep_component(d, line.v)) {
      return std::nullopt;
    }
  }
  return line;
}

// Lines simdjson refuses (NaN and the like, which our strict reader takes) are read again by the
// store's reader; every rule of a good line holds the same.
std::optional<IndexLine> parse_strict(std::string_view raw) {
  const std::optional<Json> obj = json::parse(raw);
  if (!obj || !obj->is_object()) return std::nullopt;
  const Json& sig = json::get(*obj, "sig");
  const Json& v = json::get(*obj, "v");
  if (!sig.is_string() || !v.is_array() || v.empty()) return std::nullopt;
  IndexLine line{sig.get<std::string>(), {}};
  for (const Json& x : v) {
    if (!x.is_number() || !keep_component(x.get<double>(), line.v)) return std::nullopt;
  }
  return line;
}

void read_lines(std::string_view data, SigMap& into) {
  simdjson::dom::parser parser;
  for (const std::string_view raw : files::split_lines_lf(data)) {
    std::optional<IndexLine> line = parse_fast(parser, raw);
    if (!line) line = parse_strict(raw);
    if (!line) continue;
    into[std::move(line->sig)] = std::make_shared<const Vector>(std::move(line->v));
  }
}

// A parse of the index, immutable once published; the next parse of the same file, grown, starts
// after the last complete line of this one. It keeps the file it read open, so that a file met at
// the path later with the same number is that very file, never one renamed over it.
struct Snapshot {
  std::optional<files::PinnedFile> file;  // the file read, as its status began the parse
  uint64_t resume = 0;
  std::shared_ptr<const SigMap> map;
};

constexpr size_t kMemoCap = 8;
// Guards g_memo (the map only; the snapshots are immutable).
std::mutex g_memo_mutex;
std::unordered_map<std::string, std::shared_ptr<const Snapshot>> g_memo;

std::shared_ptr<const Snapshot> memo_lookup(const std::string& path) {
  const std::lock_guard<std::mutex> hold(g_memo_mutex);
  const auto hit = g_memo.find(path);
  return hit == g_memo.end() ? nullptr : hit->second;
}

void memo_store(const std::string& path, std::shared_ptr<const Snapshot> snap) {
  const std::lock_guard<std::mutex> hold(g_memo_mutex);
  if (g_memo.size() >= kMemoCap && !g_memo.contains(path)) g_memo.clear();
  g_memo[path] = std::move(snap);
}

// The index as the file holds it now: a missing or unreadable file is an empty index.
std::shared_ptr<const SigMap> load_index(const std::string& path) {
  std::optional<files::PinnedFile> file = files::PinnedFile::open_confined(path);
  if (!file) return std::make_shared<const SigMap>();
  const files::FileIdent& ident = file->ident();
  const std::shared_ptr<const Snapshot> prev = memo_lookup(path);
  const bool same = prev && prev->file && prev->file->same_file(ident);
  if (same && prev->file->ident() == ident) return prev->map;
  // Appends only ever add whole lines; anything else (another file, a shorter or rewritten one)
  // is read from the start.
  const bool grew = same && ident.size > prev->file->ident().size &&
                    static_cast<uint64_t>(ident.size) >= prev->resume;
  const uint64_t start = grew ? prev->resume : 0;
  std::string data;
  if (!files::read_open(file->fd(), start, data)) return std::make_shared<const SigMap>();
  const size_t last_nl = data.rfind('\n');
  const size_t complete = last_nl == std::string::npos ? 0 : last_nl + 1;
  auto map = grew ? std::make_shared<SigMap>(*prev->map) : std::make_shared<SigMap>();
  read_lines(std::string_view(data).substr(0, complete), *map);
  auto snap = std::make_shared<Snapshot>(Snapshot{std::move(file), start + complete, map});
  memo_store(path, snap);
  return map;
}

// ---------------------------------------------------------------------------------------------
// Embedding

// The first `n` characters; a text of at most `n` bytes has at most `n` of them and is kept whole
// without decoding it (every event of a retrieval passes here).
std::string cut(std::string s, size_t n) { return s.size() <= n ? s : text::head(s, n); }

std::string sig_of(const Json& e, std::string_view event_text) {
  const std::string basis = json::to_text(json::get(e, "step")) + "|" +
                            json::to_text(json::get(e, "ev")) + "|" +
                            cut(std::string(event_text), kSigTextChars);
  return digest::sha1_hex(basis).substr(0, kSigHexDigits);
}

struct Pending {
  EventPtr event;
  std::string sig;
  std::string text;
};

// One batch: embeds it, records each vector it got in `have` and appends their lines. False when
// the embedder gave nothing, which ends the embedding.
bool embed_batch(const std::string& path, std::span<const Pending> batch, const Embedder& embed,
                 const PassageFn& e5_passage, SigMap& have) {
  std::vector<std::string> inputs;
  inputs.reserve(batch.size());
  for (const Pending& p : batch) inputs.push_back(e5_passage(p.text));
  const std::optional<std::vector<std::vector<double>>> got = embed(inputs);
  if (!got || got->empty()) return false;
  std::string lines;
  for (size_t i = 0; i < std::min(batch.size(), got->size()); ++i) {
    const Pending& p = batch[i];
    Json rounded = Json::array();
    Vector v;
    v.reserve((*got)[i].size());
    for (const double x : (*got)[i]) {
      const double r = text::round_half_even(x, kRoundDigits);
      rounded.push_back(r);
      if (!keep_component(r, v)) break;
    }
    // A vector with a non-finite component would poison every score: the event stays unindexed.
    if (v.size() != (*got)[i].size() || v.empty()) continue;
    have[p.sig] = std::make_shared<const Vector>(std::move(v));
    lines += json::render_line(
        Json{{"sig", p.sig}, {"step", json::get(*p.event, "step")}, {"v", rounded}},
        json::Ascii::escape);
  }
  if (lines.empty()) return true;
  const std::lock_guard<std::mutex> hold(_INDEX_WRITE_LOCK);
  if (!files::confined::append_locked(path, lines, 0644, /*make_parents=*/false)) {
    throw std::system_error(errno, std::generic_category(), "cannot append to " + path);
  }
  return true;
}

}  // namespace

std::mutex _INDEX_WRITE_LOCK;

std::string _event_text(const Json& e) {
  const std::string act = first_set_text(e, {"cmd", "path", "tool"});
  const std::string body = first_set_text(e, {"new", "result", "old"});
  std::string out = first_set_text(e, {"ev"}) + " " + act;
  if (!body.empty()) out += " " + cut(body, kBodyChars);
  return text::strip(out);
}

std::string _sig(const Json& e) { return sig_of(e, _event_text(e)); }

std::string index_path(const std::string& mem_dir) {
  return files::join(mem_dir, "ledger-vec.jsonl");
}

namespace {

// Whether an event's vector (null for none) serves a query of `dim` components.
bool serves(const VectorPtr& v, std::optional<size_t> dim) { return v && (!dim || v->size() == *dim); }

// The index with every event of `events` embedded that lacks a vector; `texts` and `sigs` are
// the events' own, and `vectors_of(loaded)` gives each event's vector in the loaded index.
template <typename VectorsOf>
std::shared_ptr<const SigMap> ensure_signed(const std::string& mem_dir, const EventList& events,
                                            const std::vector<std::string>& texts,
                                            const std::vector<std::string>& sigs,
                                            VectorsOf vectors_of, const Embedder& embed,
                                            const PassageFn& e5_passage, int64_t batch,
                                            std::optional<size_t> dim) {
  const std::string path = index_path(mem_dir);
  std::shared_ptr<const SigMap> loaded = load_index(path);
  const std::shared_ptr<const FoundVectors> found = vectors_of(loaded);
  std::vector<Pending> need;
  for (size_t i = 0; i < events.size(); ++i) {
    if (!texts[i].empty() && !serves(found->vectors[i], dim)) need.push_back({events[i], sigs[i], texts[i]});
  }
  if (!embed || need.empty()) return loaded;
  auto have = std::make_shared<SigMap>(*loaded);
  const size_t step = static_cast<size_t>(std::max<int64_t>(batch, 1));
  for (size_t at = 0; at < need.size(); at += step) {
    const std::span<const Pending> slice(need.data() + at, std::min(step, need.size() - at));
    if (!embed_batch(path, slice, embed, e5_passage, *have)) break;
  }
  return have;
}

// A norm that divides: 1.0 in place of 0.0.
double or_one(double norm) { return norm == 0.0 ? 1.0 : norm; }

// Each event's vector in `have` with its norm.
std::shared_ptr<const FoundVectors> look_up(const std::vector<std::string>& sigs, const SigMap& have) {
  auto out = std::make_shared<FoundVectors>();
  out->vectors.reserve(sigs.size());
  out->norms.reserve(sigs.size());
  for (const std::string& sig : sigs) {
    const auto hit = have.find(sig);
    const VectorPtr v = hit == have.end() ? nullptr : hit->second;
    const auto size = static_cast<Eigen::Index>(v ? v->size() : 0);
    out->norms.push_back(size == 0 ? 1.0 : or_one(Eigen::Map<const Eigen::VectorXf>(v->data(), size).norm()));
    out->vectors.push_back(v);
  }
  return out;
}

// The `k` best of the events with a vector of the query's length, by cosine similarity, best
// first; equal scores keep the events' order.
EventList nearest(const EventList& events, const FoundVectors& found,
                  const std::vector<double>& qvec, int64_t k) {
  if (qvec.empty()) return {};
  // Single precision, as the vectors are stored: the products run four or eight wide.
  const auto n = static_cast<Eigen::Index>(qvec.size());
  const Eigen::VectorXf q = Eigen::Map<const Eigen::VectorXd>(qvec.data(), n).cast<float>();
  const double da = or_one(q.norm());
  std::vector<std::pair<double, size_t>> scored;
  for (size_t i = 0; i < events.size(); ++i) {
    const VectorPtr& vec = found.vectors[i];
    if (!vec || vec->empty()) continue;
    // A vector of a former embedding model: its components mean something else.
    if (vec->size() != qvec.size()) continue;
    const Eigen::Map<const Eigen::VectorXf> v(vec->data(), n);
    const double score = static_cast<double>(q.dot(v)) / (da * found.norms[i]);
    if (std::isnan(score)) continue;
    scored.emplace_back(score, i);
  }
  const auto size = static_cast<int64_t>(scored.size());
  const auto take = static_cast<size_t>(k < 0 ? std::max<int64_t>(0, size + k) : std::min(k, size));
  // Only the best few are put in order; ties go to the earlier event, as a stable sort has it.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(take), scored.end(),
                    [](const auto& a, const auto& b) {
                      return a.first > b.first || (a.first == b.first && a.second < b.second);
                    });
  EventList out;
  for (size_t i = 0; i < take; ++i) out.push_back(events[scored[i].second]);
  return out;
}

std::shared_ptr<const EventWindow> build_window(const event_journal::ParsedLedger& ledger,
                                                const std::string& mem_dir, int64_t size,
                                                const EventWindow* before) {
  // Events still in view keep their text and signature.
  std::unordered_map<const Json*, size_t> known;
  if (before) {
    known.reserve(before->events.size());
    for (size_t i = 0; i < before->events.size(); ++i) known.emplace(before->events[i].get(), i);
  }
  auto w = std::make_shared<EventWindow>();
  w->events = event_journal::query_snapshot(ledger, mem_dir, {.limit = size, .drop_scaffold = true}).events;
  w->texts.reserve(w->events.size());
  w->sigs.reserve(w->events.size());
  for (const EventPtr& e : w->events) {
    if (const auto hit = known.find(e.get()); hit != known.end()) {
      w->texts.push_back(before->texts[hit->second]);
      w->sigs.push_back(before->sigs[hit->second]);
      continue;
    }
    w->texts.push_back(_event_text(*e));
    w->sigs.push_back(sig_of(*e, w->texts.back()));
  }
  return w;
}

}  // namespace

SigMap ensure_index(const std::string& mem_dir, const EventList& events, const Embedder& embed,
                    const PassageFn& e5_passage, int64_t batch, std::optional<size_t> dim) {
  std::vector<std::string> texts, sigs;
  texts.reserve(events.size());
  sigs.reserve(events.size());
  for (const EventPtr& e : events) {
    texts.push_back(_event_text(*e));
    sigs.push_back(sig_of(*e, texts.back()));
  }
  const auto vectors_of = [&sigs](const std::shared_ptr<const SigMap>& have) { return look_up(sigs, *have); };
  return *ensure_signed(mem_dir, events, texts, sigs, vectors_of, embed, e5_passage, batch, dim);
}

EventList semantic_events(const EventList& events, const std::vector<double>& qvec,
                          const SigMap& have, int64_t k) {
  if (qvec.empty()) return {};
  std::vector<std::string> sigs;
  sigs.reserve(events.size());
  for (const EventPtr& e : events) sigs.push_back(_sig(*e));
  return nearest(events, *look_up(sigs, have), qvec, k);
}

std::shared_ptr<const FoundVectors> EventWindow::vectors_in(
    const std::shared_ptr<const SigMap>& index) const {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (looked_up_in_ == index) return vectors_;
  }
  std::shared_ptr<const FoundVectors> found = look_up(sigs, *index);
  const std::lock_guard<std::mutex> hold(mutex_);
  looked_up_in_ = index;
  vectors_ = found;
  return found;
}

std::shared_ptr<const EventWindow> event_window(const std::string& mem_dir, int64_t size) {
  static event_journal::SnapshotMemo<EventWindow> memo;
  const std::string lpath = event_journal::ledger_path(mem_dir);
  const auto ledger = event_journal::_parsed_ledger(lpath);
  // Each window size has a slot of its own.
  return memo.get(lpath + '\n' + std::to_string(size), ledger,
                  [&](const event_journal::ParsedLedger& now, const event_journal::ParsedLedger*,
                      const EventWindow* before) {
                    return build_window(now, mem_dir, size, before);
                  });
}

std::shared_ptr<const SigMap> ensure_window_index(const std::string& mem_dir,
                                                  const EventWindow& window, const Embedder& embed,
                                                  const PassageFn& e5_passage, int64_t batch,
                                                  std::optional<size_t> dim) {
  const auto vectors_of = [&window](const std::shared_ptr<const SigMap>& have) { return window.vectors_in(have); };
  return ensure_signed(mem_dir, window.events, window.texts, window.sigs, vectors_of, embed,
                       e5_passage, batch, dim);
}

EventList semantic_events(const EventWindow& window, const std::vector<double>& qvec,
                          const std::shared_ptr<const SigMap>& have, int64_t k) {
  if (qvec.empty()) return {};
  return nearest(window.events, *window.vectors_in(have), qvec, k);
}

}  // namespace talvoreen::event_search
