#include "store/embedding_shelf.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/deferred_free.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/grouped_writer.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/work_split.hpp"
#include "store/packed_rows.hpp"

namespace talvoreen::embedding_shelf {

// ---- VectorMap ------------------------------------------------------------------------------

size_t VecRef::size() const { return own ? own->size() : block->dim(); }
Vector VecRef::values() const { return own ? *own : block->raw(row); }

VectorMap::VectorMap(VectorMap&& other) noexcept
    : items_(std::move(other.items_)),
      slots_(std::move(other.slots_)),
      serial_(other.serial_),
      whole_block_(std::move(other.whole_block_)),
      grown_from_(std::move(other.grown_from_)) {
  other.forget_all();
}

VectorMap& VectorMap::operator=(VectorMap&& other) noexcept {
  if (this == &other) return *this;
  items_ = std::move(other.items_);
  slots_ = std::move(other.slots_);
  serial_ = other.serial_;
  whole_block_ = std::move(other.whole_block_);
  grown_from_ = std::move(other.grown_from_);
  other.forget_all();
  return *this;
}

VectorMap::VectorMap(const VectorMap& other, size_t more)
    : slots_(other.slots_), serial_(other.serial_), whole_block_(other.whole_block_), grown_from_(other.grown_from_) {
  items_.reserve(other.items_.size() + more);
  items_.insert(items_.end(), other.items_.begin(), other.items_.end());
  if (2 * (items_.size() + more) > slots_.size()) rehash(2 * (items_.size() + more));
}

VectorMap VectorMap::packed_after(const VectorMap& earlier, std::vector<std::string> more,
                                  std::shared_ptr<const packed_rows::PackedRows> block) {
  VectorMap out;
  out.items_.reserve(earlier.size() + more.size() + (earlier.size() + more.size()) / 8);
  for (size_t i = 0; i < earlier.items_.size(); ++i) {
    out.items_.emplace_back(earlier.items_[i].first, VecRef{block, static_cast<uint32_t>(i), {}});
  }
  out.slots_ = earlier.slots_;
  const size_t n = earlier.size() + more.size();
  if (2 * n > out.slots_.size()) {
    out.rehash(2 * n);
  }
  for (std::string& id : more) {
    const size_t s = out.slot_of(id);
    out.items_.emplace_back(std::move(id), VecRef{block, static_cast<uint32_t>(out.items_.size()), {}});
    out.slots_[s] = static_cast<uint32_t>(out.items_.size());
  }
  out.whole_block_ = std::move(block);
  return out;
}

void VectorMap::forget_all() noexcept {
  items_.clear();
  slots_.clear();
  changed();
}

void VectorMap::changed() noexcept {
  serial_ = next_serial();
  whole_block_.reset();
  grown_from_.clear();
}

size_t VectorMap::position(std::string_view id) const {
  if (slots_.empty()) return npos;
  const uint32_t at = slots_[slot_of(id)];
  return at == 0 ? npos : at - 1;
}

bool VectorMap::keeps_places_of(uint64_t serial, size_t size) const {
  if (serial == serial_) return size == items_.size();
  return std::any_of(grown_from_.begin(), grown_from_.end(),
                     [&](const auto& earlier) { return earlier.first == serial && earlier.second == size; });
}

void VectorMap::grew_from(const VectorMap& earlier) {
  // Enough for every append of a busy second: a cache made for a map that many appends ago
  // still knows its pairs in place.
  constexpr size_t kEarlierKept = 256;
  std::vector<std::pair<uint64_t, size_t>> line{{earlier.serial_, earlier.items_.size()}};
  for (const auto& e : earlier.grown_from_) {
    if (line.size() == kEarlierKept) break;
    line.push_back(e);
  }
  grown_from_ = std::move(line);
}

uint64_t VectorMap::next_serial() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

size_t VectorMap::slot_of(std::string_view id) const {
  const size_t mask = slots_.size() - 1;
  for (size_t s = std::hash<std::string_view>{}(id) & mask;; s = (s + 1) & mask) {
    if (slots_[s] == 0 || items_[slots_[s] - 1].first == id) return s;
  }
}

void VectorMap::rehash(size_t at_least) {
  size_t n = 16;
  while (n < at_least) n *= 2;
  slots_.assign(n, 0);
  for (size_t i = 0; i < items_.size(); ++i) slots_[slot_of(items_[i].first)] = static_cast<uint32_t>(i + 1);
}

void VectorMap::reserve(size_t n) {
  items_.reserve(n);
  if (2 * n > slots_.size()) rehash(2 * n);
}

const VecRef* VectorMap::ref(std::string_view id) const {
  if (slots_.empty()) return nullptr;
  const uint32_t at = slots_[slot_of(id)];
  return at == 0 ? nullptr : &items_[at - 1].second;
}

std::optional<Vector> VectorMap::find(std::string_view id) const {
  const VecRef* r = ref(id);
  return r ? std::optional<Vector>(r->values()) : std::nullopt;
}

void VectorMap::set(std::string id, VecRef vec) {
  changed();
  if (2 * (items_.size() + 1) > slots_.size()) rehash(2 * (items_.size() + 1));
  const size_t s = slot_of(id);
  if (slots_[s] != 0) {
    items_[slots_[s] - 1].second = std::move(vec);
    return;
  }
  items_.emplace_back(std::move(id), std::move(vec));
  slots_[s] = static_cast<uint32_t>(items_.size());
}

void VectorMap::pack_all_in(std::shared_ptr<const packed_rows::PackedRows> block) {
  changed();
  for (size_t i = 0; i < items_.size(); ++i) items_[i].second = VecRef{block, static_cast<uint32_t>(i), {}};
  whole_block_ = std::move(block);
}

void VectorMap::set_at(size_t pos, VecRef vec) {
  changed();
  items_.at(pos).second = std::move(vec);
}

bool VectorMap::erase(std::string_view id) {
  if (slots_.empty() || slots_[slot_of(id)] == 0) return false;
  changed();
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(slots_[slot_of(id)] - 1));
  rehash(2 * items_.size());
  return true;
}

namespace {

// ---- paths ----------------------------------------------------------------------------------

std::string legacy_path(std::string_view scope_dir) { return files::join(scope_dir, "embeddings.jsonl"); }
std::string tmp_of(const std::string& path) { return path + ".tmp"; }

// The identity of a store file; `failed` is set when the file is there but cannot be used (a
// stat error, or a link or other refused file).
std::optional<files::FileIdent> ident_or_fault(const std::string& path, bool& failed) {
  std::optional<files::FileIdent> id = files::confined::ident(path);
  failed = !id && errno != ENOENT && errno != ENOTDIR;
  return id;
}

// ---- locks and memo -------------------------------------------------------------------------

using MemoSlots = std::vector<std::pair<std::string, MemoEntry>>;

// Directory -> (validity key, snapshot), for at most EMBED_MEMO_LIMIT directories. Keys are the
// directory arguments exactly as given.
struct Memo {
  std::mutex mutex;  // guards `entries`
  MemoSlots entries;  // earliest stored first
};

Memo& memo() {
  static Memo m;
  return m;
}

MemoSlots::iterator memo_find(MemoSlots& slots, const std::string& dir) {
  return std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return s.first == dir; });
}

// Stores what a load read: evicts the earliest entry once the memo is full (even when `dir`
// has an entry of its own), then replaces `dir`'s entry in place or adds it at the end.
// The maps the memo lets go of are dropped off the caller's thread, after its lock is released.
class Replaced {
 public:
  void add(SharedMap map) { maps_.push_back(std::move(map)); }
  ~Replaced() {
    for (SharedMap& map : maps_) deferred_free::release(std::move(map));
  }

 private:
  std::vector<SharedMap> maps_;
};

void memo_store_loaded(const std::string& dir, MemoEntry entry) {
  Memo& m = memo();
  Replaced replaced;
  std::lock_guard lock(m.mutex);
  if (m.entries.size() >= EMBED_MEMO_LIMIT) {
    replaced.add(std::move(m.entries.front().second.map));
    m.entries.erase(m.entries.begin());
  }
  if (auto it = memo_find(m.entries, dir); it != m.entries.end()) {
    replaced.add(std::exchange(it->second, std::move(entry)).map);
    return;
  }
  m.entries.emplace_back(dir, std::move(entry));
}

// Installs a new snapshot for an entry that still holds `expected`, keeping its position.
void memo_replace(const std::string& dir, const SharedMap& expected, MemoEntry entry) {
  Memo& m = memo();
  Replaced replaced;
  std::lock_guard lock(m.mutex);
  auto it = memo_find(m.entries, dir);
  if (it != m.entries.end() && it->second.map == expected) replaced.add(std::exchange(it->second, std::move(entry)).map);
}

void memo_drop(const std::string& dir) {
  Memo& m = memo();
  Replaced replaced;
  std::lock_guard lock(m.mutex);
  if (auto it = memo_find(m.entries, dir); it != m.entries.end()) {
    replaced.add(std::move(it->second.map));
    m.entries.erase(it);
  }
}

// ---- records and ids ------------------------------------------------------------------------

void put_le_float(std::string& out, float f) {
  const auto bits = std::bit_cast<uint32_t>(f);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((bits >> shift) & 0xff));
}

// Rounds to the nearest float32 as a binary32 pack does; a finite value that would round to
// infinity cannot be stored.
float to_float32(double v) {
  static const double kOverflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
  if (std::isfinite(v) && std::fabs(v) >= kOverflow) {
    throw ValueError(fmt::format("vector value {} is outside the float32 range", json::format_double(v)));
  }
  return static_cast<float>(v);
}

// An id must read back as itself and take exactly one line, or the pairing by position breaks.
// Returns what is wrong with it, or nullopt.
std::optional<std::string> id_problem(const std::string& id) {
  if (!text::is_valid_utf8(id)) return "embedding id is not valid UTF-8";
  if (id.find_first_of("\r\n") != std::string::npos) {
    return fmt::format("embedding id {:?} holds a line break", id);
  }
  if (id.empty() || text::strip(id) != id) {
    return fmt::format("embedding id {:?} is empty or padded with white space", id);
  }
  return std::nullopt;
}

// What one append writes: whole records and whole id lines, built before any file is touched.
struct Batch {
  size_t dim = 0;
  std::string records;
  std::string ids;
  std::vector<std::pair<std::string, std::shared_ptr<const Vector>>> pairs;
};

Batch encode_batch(const IdVectors& id_vecs) {
  Batch batch;
  batch.dim = id_vecs.front().second.size();
  if (batch.dim == 0) throw ValueError("an embedding vector is empty");
  for (const auto& [id, values] : id_vecs) {
    if (const auto problem = id_problem(id)) throw ValueError(*problem);
    if (values.size() != batch.dim) {
      throw ValueError(fmt::format("vector of {} has {} values, the others of this call {}", id,
                                   values.size(), batch.dim));
    }
    Vector vec;
    vec.reserve(values.size());
    for (const double v : values) {
      vec.push_back(to_float32(v));
      put_le_float(batch.records, vec.back());
    }
    batch.ids += id;
    batch.ids += '\n';
    batch.pairs.emplace_back(id, std::make_shared<const Vector>(std::move(vec)));
  }
  return batch;
}

struct IdLine {
  std::string id;
  size_t end = 0;  // offset just past the line's terminator
};

// The ids of the whole lines of an ids file: split at LF, CR LF or a lone CR, trimmed, blank
// lines dropped. A last line without its terminator is a torn write and is left out.
std::vector<IdLine> whole_id_lines(std::string_view text) {
  std::vector<IdLine> out;
  for (const std::string_view line : files::split_lines_universal(text)) {
    const size_t stop = static_cast<size_t>(line.data() - text.data()) + line.size();
    if (stop >= text.size()) break;
    const size_t end = (text[stop] == '\r' && stop + 1 < text.size() && text[stop + 1] == '\n') ? stop + 2 : stop + 1;
    std::string id = text::strip(line);
    if (!id.empty()) out.push_back({std::move(id), end});
  }
  return out;
}

// ---- meta file ------------------------------------------------------------------------------

struct MetaDim {
  int64_t dim = 0;
  bool unreadable = false;  // the file exists but could not be read, or was refused
};

MetaDim read_meta_dim(const std::string& scope_dir) {
  const std::string path = _embed_meta_path(scope_dir);
  const files::ReadResult read = files::confined::read_all(path);
  if (!read.ok) return {0, !read.missing() || read.refused};
  const std::optional<Json> meta = json::parse(read.data);
  if (!meta) return {};
  if (!meta->is_object()) throw TypeError(fmt::format("{} does not hold a JSON object", path));
  const auto it = meta->find("dim");
  if (it == meta->end()) return {};
  if (it->is_null() || it->is_array() || it->is_object()) {
    throw TypeError(fmt::format("\"dim\" of {} is {}, not a number", path, it->type_name()));
  }
  return {json::to_int(*it).value_or(0), false};
}

void write_meta(const std::string& scope_dir, size_t dim) {
  const Json meta = {{"dim", dim}, {"dtype", "float32"}};
  const std::string path = _embed_meta_path(scope_dir);
  if (!files::confined::replace_atomically(path, json::render(meta))) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + path);
  }
}

// ---- reading a store ------------------------------------------------------------------------

// The whole id lines of the store's ids file; nullopt when it cannot be read. Throws DecodeError
// when it is not valid UTF-8.
std::optional<std::vector<IdLine>> read_id_lines(const std::string& scope_dir) {
  const std::string ids_path = _embed_ids_path(scope_dir);
  const files::ReadResult ids_read = files::confined::read_all(ids_path);
  if (!ids_read.ok) return std::nullopt;
  text::require_utf8(ids_read.data, ids_path);
  return whole_id_lines(ids_read.data);
}

// Reads up to `n` bytes of `fd` from `offset` on into `out`; the count read, or nullopt on an
// error.
std::optional<size_t> read_at(int fd, char* out, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    if (r == 0) break;  // the file is shorter than when it was measured
    got += static_cast<size_t>(r);
  }
  return got;
}

// The map of the store, its vector file read straight into the block that keeps the vectors: a
// large store is never held twice, not even while it loads. A large file is read and packed by a
// few threads, each a run of its records. Caller holds the store's lock.
std::optional<VectorMap> read_store(const std::string& scope_dir, int64_t dim) {
  std::optional<std::vector<IdLine>> read_ids = read_id_lines(scope_dir);
  if (!read_ids) return std::nullopt;
  std::vector<IdLine>& ids = *read_ids;

  const int fd = files::confined::open_read(_embed_cache_path(scope_dir));
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const auto d = static_cast<uint64_t>(dim);
  const uint64_t whole = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0)) / 4 / d;
  // Rows are numbered in 32 bits: a store beyond that many records is read up to there.
  const auto n = static_cast<size_t>(std::min<uint64_t>({whole, ids.size(), std::numeric_limits<uint32_t>::max()}));
  if (n == 0) {  // no whole record: nothing to hold, whatever length the meta file gives
    ::close(fd);
    return VectorMap{};
  }
  const packed_rows::PackedRows::RowFill fill = [&](float* out, size_t first, size_t count) -> std::optional<size_t> {
    const std::optional<size_t> got = read_at(fd, reinterpret_cast<char*>(out), count * d * 4, first * d * 4);
    if (!got) return std::nullopt;
    if constexpr (std::endian::native != std::endian::little) {
      auto* bytes = reinterpret_cast<char*>(out);
      for (size_t at = 0; at + 4 <= *got; at += 4) std::reverse(bytes + at, bytes + at + 4);
    }
    return *got / 4 / d;  // only whole records, as far as the file reached
  };
  const auto block = packed_rows::PackedRows::read(n, static_cast<size_t>(d), fill,
                                                   work_split::threads_for(n * static_cast<size_t>(d)));
  ::close(fd);
  if (!block) return std::nullopt;
  VectorMap map;
  map.reserve(block->rows());
  for (size_t i = 0; i < block->rows(); ++i) {
    map.set(std::move(ids[i].id), VecRef{block, static_cast<uint32_t>(i), {}});
  }
  // A repeated id keeps its first place with its last row: then items and rows part.
  if (map.size() == block->rows()) map.packed_in(block);
  return map;
}

struct Current {
  EmbedIdent key;
  SharedMap map;
  bool from_memo = false;
};

// The store as its files hold it now: the memo's snapshot when its key is current, else read
// afresh. nullopt when the store reads as empty without being remembered (no files, no
// dimension, a read error). Caller holds the store's lock.
std::optional<Current> current_store(const std::string& scope_dir) {
  const std::optional<EmbedIdent> key = _embed_ident(scope_dir);
  if (!key) return std::nullopt;
  if (auto hit = _embed_memo_lookup(scope_dir); hit && hit->key == *key) {
    return Current{*key, hit->map, true};
  }
  const int64_t dim = _embed_dim(scope_dir);
  if (dim <= 0) return std::nullopt;
  std::optional<VectorMap> map = read_store(scope_dir, dim);
  if (!map) return std::nullopt;
  return Current{*key, std::make_shared<const VectorMap>(std::move(*map)), false};
}

SharedMap empty_map() { return std::make_shared<const VectorMap>(); }

// ---- keeping the two data files in step -----------------------------------------------------

// A removal writes both temporary files, then renames the vector file's and then the ids
// file's. "embeddings.ids.tmp" without "embeddings.f32.tmp" means it stopped between the two
// renames: finish it. Both present means it stopped before the first: drop them (ids file
// first, so a stop here never leaves the other state). False when the files stay out of step.
// Caller holds the store's locks.
bool settle_interrupted_removal(const std::string& scope_dir) {
  const std::string ids_path = _embed_ids_path(scope_dir);
  const std::string ids_tmp = tmp_of(ids_path);
  const std::string vec_tmp = tmp_of(_embed_cache_path(scope_dir));
  if (files::confined::exists(vec_tmp)) {
    if (files::confined::remove_file(ids_tmp)) files::confined::remove_file(vec_tmp);
    return true;
  }
  return files::confined::rename(ids_tmp, ids_path);
}

// The store's cross-process lock: the advisory lock of its ids file, which every append,
// removal, migration and load from the files holds while it touches either
// data file, so that records and ids are always paired by writers that see each other's work.
// A removal that stopped between its renames is finished first. With `create` a missing ids
// file is made; without it nullopt means there is no store to read.
std::optional<files::LockedFile> lock_store(const std::string& scope_dir, bool create) {
  const std::string ids_path = _embed_ids_path(scope_dir);
  for (int settled = 0;; ++settled) {
    std::optional<files::LockedFile> locked =
        files::LockedFile::open_confined(ids_path, create, 0666, false);
    if (!locked || !files::confined::exists(tmp_of(ids_path))) return locked;
    // The renames put another file under the ids file's name: lock that one instead.
    if (settled > 0 || !settle_interrupted_removal(scope_dir)) return std::nullopt;
  }
}

// Cuts both data files back to the records that have a whole id line and the id lines that
// have a whole record, so the next record and the next id land at the same position. Returns
// the vector file's length afterwards, or nullopt when a file could not be read or cut.
// Caller holds the store's lock.
std::optional<uint64_t> bring_in_step(const std::string& scope_dir, size_t dim) {
  const std::string vec_path = _embed_cache_path(scope_dir);
  const std::string ids_path = _embed_ids_path(scope_dir);
  bool failed = false;
  const std::optional<files::FileIdent> vec = ident_or_fault(vec_path, failed);
  if (failed) return std::nullopt;
  const files::ReadResult ids_read = files::confined::read_all(ids_path);
  if (!ids_read.ok && (!ids_read.missing() || ids_read.refused)) return std::nullopt;
  text::require_utf8(ids_read.data, ids_path);

  const std::vector<IdLine> ids = whole_id_lines(ids_read.data);
  const uint64_t vec_size = vec ? static_cast<uint64_t>(vec->size) : 0;
  const uint64_t n = std::min<uint64_t>(vec_size / (4 * dim), ids.size());
  const uint64_t vec_keep = n * 4 * dim;
  const uint64_t ids_keep = n == 0 ? 0 : ids[n - 1].end;
  if (vec_size != vec_keep && !files::confined::truncate_to(vec_path, vec_keep)) return std::nullopt;
  if (ids_read.ok && ids_read.data.size() != ids_keep &&
      !files::confined::truncate_to(ids_path, ids_keep)) {
    return std::nullopt;
  }
  return vec_keep;
}

// Empties both data files so a store of another dimension starts afresh; the vector file goes
// first, and a store whose ids outnumber its records reads only the pairs it has.
bool clear_data_files(const std::string& scope_dir) {
  for (const std::string& path : {_embed_cache_path(scope_dir), _embed_ids_path(scope_dir)}) {
    bool failed = false;
    const std::optional<files::FileIdent> id = ident_or_fault(path, failed);
    if (failed) return false;
    if (!id) continue;
    if (id->size != 0 && !files::confined::truncate_to(path, 0)) return false;
  }
  return true;
}

// ---- appending ------------------------------------------------------------------------------

// Packs the map into one block, when it is rows 0, 1, ... of one block (all its rows) followed
// by vectors of their own of the block's length, or only vectors of their own of one length, and
// there are some: the same ids in the same order with the same floats. False, the map unchanged,
// otherwise.
bool repack(VectorMap& map) {
  if (map.empty()) return false;
  auto it = map.begin();
  const std::shared_ptr<const packed_rows::PackedRows> block = it->second.block;
  uint32_t row = 0;
  for (; it != map.end() && block && it->second.block == block; ++it) {
    if (it->second.row != row++) return false;
  }
  if (block && block->rows() != row) return false;
  const size_t dim = block ? block->dim() : it->second.size();
  std::vector<float> values;
  values.reserve((map.size() - row) * dim);
  for (; it != map.end(); ++it) {
    const VecRef& ref = it->second;
    if (!ref.own || ref.own->size() != dim) return false;
    values.insert(values.end(), ref.own->begin(), ref.own->end());
  }
  const size_t n = map.size() - row;
  if (n == 0) return false;
  map.pack_all_in(block ? packed_rows::PackedRows::extend(*block, values.data(), n)
                        : packed_rows::PackedRows::pack(values.data(), n, dim));
  return true;
}

// The map of one whole block `map` with the batch's ids, all new to it and of the block's
// length, appended: their vectors packed behind the block's rows, and every pair made a row of the
// new block as the map is copied, in one pass. nullopt when the map or the batch is not so.
std::optional<VectorMap> grown_block(const VectorMap& map, const Batch& batch) {
  const auto& block = map.whole_block();
  if (!block || block->rows() != map.size() || block->dim() != batch.dim || batch.pairs.empty()) return std::nullopt;
  std::vector<float> values;
  values.reserve(batch.pairs.size() * batch.dim);
  std::vector<std::string> ids;
  std::unordered_set<std::string_view> seen;
  for (const auto& [id, vec] : batch.pairs) {
    if (map.contains(id) || !seen.insert(id).second) return std::nullopt;
    ids.push_back(id);
    values.insert(values.end(), vec->begin(), vec->end());
  }
  return VectorMap::packed_after(map, std::move(ids),
                                 packed_rows::PackedRows::extend(*block, values.data(), batch.pairs.size()));
}

// The memo entry gets the new pairs only when it matched the files before the append (or the
// store was started afresh): stamping a stale map with the new key would hide whatever changed.
// The extended map is a new snapshot installed under the memo's mutex; callers still holding the
// previous one keep reading it unchanged. New vectors go into the map's block (in place behind
// its rows, as a rule), so the memo holds each vector once and a reader never meets the map with
// vectors of their own beside the block.
void extend_memo(const std::string& scope_dir, const Batch& batch,
                 const std::optional<EmbedIdent>& key_before, bool fresh_store) {
  const std::optional<MemoEntry> entry = _embed_memo_lookup(scope_dir);
  if (!entry) return;
  if (!fresh_store && !(key_before && entry->key == *key_before)) return;
  std::optional<VectorMap> grown = fresh_store ? std::nullopt : grown_block(*entry->map, batch);
  bool only_new = !fresh_store;
  VectorMap next;
  if (grown) {
    next = std::move(*grown);
  } else {
    next = fresh_store ? VectorMap{} : VectorMap(*entry->map, batch.pairs.size());
    for (const auto& [id, vec] : batch.pairs) {
      only_new = only_new && !next.contains(id);
      next.set(id, vec);
    }
    repack(next);
  }
  // Ids new to the map go after its pairs, which keep their places and floats.
  if (only_new) next.grew_from(*entry->map);
  const std::optional<EmbedIdent> key = _embed_ident(scope_dir);
  if (!key) {
    memo_drop(scope_dir);
    return;
  }
  memo_replace(scope_dir, entry->map, MemoEntry{*key, std::make_shared<const VectorMap>(std::move(next))});
}

// Stores whose two data files this process last left in step, with what they were then: a store
// whose files are still exactly so needs no read to be brought in step before an append.
struct InStep {
  EmbedIdent key;
  size_t dim = 0;
  uint64_t vec_size = 0;
};
// Guarded by in_step_mutex(); changed under the store's lock, as every append is.
std::vector<std::pair<std::string, InStep>>& in_step_stores() {
  static auto* const stores = new std::vector<std::pair<std::string, InStep>>();
  return *stores;
}

// Guards in_step_stores(); held only while it is read or changed.
std::mutex& in_step_mutex() {
  static std::mutex m;
  return m;
}

std::optional<uint64_t> known_in_step(const std::string& scope_dir, const std::optional<EmbedIdent>& key,
                                      size_t dim) {
  const std::lock_guard lock(in_step_mutex());
  for (const auto& [dir, known] : in_step_stores()) {
    if (dir == scope_dir && key && known.key == *key && known.dim == dim) return known.vec_size;
  }
  return std::nullopt;
}

void note_in_step(const std::string& scope_dir, const std::optional<EmbedIdent>& key, size_t dim,
                  uint64_t vec_size) {
  const std::lock_guard lock(in_step_mutex());
  auto& stores = in_step_stores();
  std::erase_if(stores, [&](const auto& s) { return s.first == scope_dir; });
  if (!key) return;
  if (stores.size() >= EMBED_MEMO_LIMIT) stores.erase(stores.begin());
  stores.emplace_back(scope_dir, InStep{*key, dim, vec_size});
}

// The ids the store holds a whole record of, when its records are `dim` long (none otherwise: an
// append of that length starts the store afresh). Caller holds the store's locks.
std::unordered_set<std::string> stored_ids(const std::string& scope_dir, size_t dim) {
  std::unordered_set<std::string> out;
  if (read_meta_dim(scope_dir).dim != static_cast<int64_t>(dim)) return out;
  const std::optional<files::FileIdent> vec = files::confined::ident(_embed_cache_path(scope_dir));
  std::optional<std::vector<IdLine>> ids = read_id_lines(scope_dir);
  if (!vec || !ids) return out;
  const uint64_t records = static_cast<uint64_t>(vec->size) / (4 * dim);
  for (size_t i = 0; i < ids->size() && i < records; ++i) out.insert(std::move((*ids)[i].id));
  return out;
}

// Whether the store holds a whole record of an id, when its records are `dim` long (stored_ids):
// answered from the remembered map while the files are as that map was made from them, so an
// append reads no ids file; else from the files. Caller holds the store's locks.
std::function<bool(const std::string&)> stored_id_test(const std::string& scope_dir, size_t dim) {
  if (read_meta_dim(scope_dir).dim != static_cast<int64_t>(dim)) return [](const std::string&) { return false; };
  const std::optional<MemoEntry> entry = _embed_memo_lookup(scope_dir);
  const std::optional<EmbedIdent> key = _embed_ident(scope_dir);
  if (entry && key && entry->key == *key) {
    return [map = entry->map](const std::string& id) { return map->contains(id); };
  }
  auto ids = std::make_shared<const std::unordered_set<std::string>>(stored_ids(scope_dir, dim));
  return [ids](const std::string& id) { return ids->contains(id); };
}

// Appends a validated batch; true when both files got it. Caller holds the store's lock
// `locked`.
bool append_batch(const std::string& scope_dir, const files::LockedFile& locked, const Batch& batch) {
  const std::optional<EmbedIdent> key_before = _embed_ident(scope_dir);
  const MetaDim meta = read_meta_dim(scope_dir);
  if (meta.unreadable) return false;

  const bool fresh_store = meta.dim != static_cast<int64_t>(batch.dim);
  uint64_t base = 0;
  if (fresh_store) {
    if (!clear_data_files(scope_dir)) return false;
    write_meta(scope_dir, batch.dim);
  } else if (const std::optional<uint64_t> known = known_in_step(scope_dir, key_before, batch.dim)) {
    base = *known;
  } else {
    const std::optional<uint64_t> kept = bring_in_step(scope_dir, batch.dim);
    if (!kept) return false;
    base = *kept;
  }

  const std::string vec_path = _embed_cache_path(scope_dir);
  note_in_step(scope_dir, std::nullopt, 0, 0);  // until both files are written
  if (!files::confined::append_whole(vec_path, batch.records, 0666, false)) return false;
  if (!files::confined::append_whole(locked.path(), batch.ids, 0666, false)) {
    // Take back the records whose ids did not land, so later ids cannot pair with them.
    files::confined::truncate_to(vec_path, base);
    return false;
  }
  note_in_step(scope_dir, _embed_ident(scope_dir), batch.dim, base + batch.records.size());
  extend_memo(scope_dir, batch, key_before, fresh_store);
  return true;
}

// ---- the older one-file form ----------------------------------------------------------------

std::vector<double> legacy_values(const Json& vec) {
  std::vector<double> values;
  values.reserve(vec.size());
  for (const Json& v : vec) {
    if (v.is_boolean()) {
      values.push_back(v.get<bool>() ? 1.0 : 0.0);
    } else if (v.is_number()) {
      values.push_back(v.get<double>());
    } else {
      throw TypeError(fmt::format("vector value {} is not a number", json::render(v)));
    }
  }
  return values;
}

// The usable pairs of an "embeddings.jsonl" text, in file order. Ids that cannot take one line
// of the ids file, and vectors that are empty or whose length differs from the first usable one
// are left out: one store holds one dimension.
IdVectors legacy_pairs(std::string_view text) {
  IdVectors pairs;
  for (const std::string_view line : files::split_lines_universal(text)) {
    const std::optional<Json> obj = json::parse(line);
    if (!obj) continue;
    if (!obj->is_object()) throw TypeError("a line of embeddings.jsonl is not a JSON object");
    const Json& id = json::get(*obj, "id");
    const Json& vec = json::get(*obj, "vec");
    if (json::is_empty(id) || !vec.is_array()) continue;
    if (!id.is_string()) throw TypeError(fmt::format("embedding id {} is not text", json::render(id)));
    std::vector<double> values = legacy_values(vec);
    if (id_problem(id.get<std::string>())) continue;
    if (values.empty() || (!pairs.empty() && values.size() != pairs.front().second.size())) continue;
    pairs.emplace_back(id.get<std::string>(), std::move(values));
  }
  return pairs;
}

// Appends the converted pairs; false on any file-system error, the meta file's included. An
// empty vector file left by a failed attempt goes too, so the next load tries again.
bool migrate_pairs(const std::string& scope_dir, const files::LockedFile& locked, const Batch& batch) {
  bool written = false;
  try {
    written = append_batch(scope_dir, locked, batch);
  } catch (const std::system_error&) {
    written = false;
  }
  if (written) return true;
  const std::string vec_path = _embed_cache_path(scope_dir);
  if (const auto vec = files::confined::ident(vec_path); vec && vec->size == 0) {
    files::confined::remove_file(vec_path);
  }
  return false;
}

}  // namespace

// ---- interface ------------------------------------------------------------------------------

std::string _embed_cache_path(std::string_view scope_dir) { return files::join(scope_dir, "embeddings.f32"); }
std::string _embed_ids_path(std::string_view scope_dir) { return files::join(scope_dir, "embeddings.ids"); }
std::string _embed_meta_path(std::string_view scope_dir) { return files::join(scope_dir, "embeddings.meta.json"); }

int64_t _embed_dim(const std::string& scope_dir) { return read_meta_dim(scope_dir).dim; }

std::optional<EmbedIdent> _embed_ident(const std::string& scope_dir) {
  const std::optional<files::FileIdent> vec = files::confined::ident(_embed_cache_path(scope_dir));
  if (!vec) return std::nullopt;
  const std::optional<files::FileIdent> ids = files::confined::ident(_embed_ids_path(scope_dir));
  if (!ids) return std::nullopt;
  return EmbedIdent{vec->mtime_ns, vec->size, ids->mtime_ns, ids->size};
}

SharedMap _load_embed_cache(const std::string& scope_dir) {
  _migrate_legacy_embed_cache(scope_dir);
  // A key that matches the memo's was taken from files in step: no lock is needed to use it.
  const std::optional<EmbedIdent> key = _embed_ident(scope_dir);
  if (!key) return empty_map();
  if (auto hit = _embed_memo_lookup(scope_dir); hit && hit->key == *key) return hit->map;
  const std::optional<files::LockedFile> locked = lock_store(scope_dir, false);
  if (!locked && errno == EWOULDBLOCK) {
    // Another process holds the store and this thread waits for none (the prompt's path): the
    // vectors last read serve until it is done.
    if (auto hit = _embed_memo_lookup(scope_dir)) return hit->map;
    return empty_map();
  }
  // A store this process may only read (another user's, a read-only mount) is read unlocked,
  // unless a removal stopped in it between its renames.
  if (!locked && ((errno != EACCES && errno != EROFS && errno != EPERM) ||
                  files::confined::exists(tmp_of(_embed_ids_path(scope_dir))))) {
    return empty_map();
  }
  std::optional<Current> current = current_store(scope_dir);
  if (!current) return empty_map();
  if (!current->from_memo) memo_store_loaded(scope_dir, MemoEntry{current->key, current->map});
  return current->map;
}

namespace {

// One caller's append, as the writer of its store takes it.
struct PendingAppend {
  const IdVectors* id_vecs;
  const std::function<bool(const std::string& id)>* still_present;
  bool once;
  size_t dim;
};
using TakenAppend = grouped_writer::Taken<PendingAppend>;
using AppendRound = grouped_writer::Round<PendingAppend>;

// What an append whose vectors did not reach the files fails with: which store, and why in words
// (taken on the thread that failed, right after the failure).
WriteError write_failed(const std::string& scope_dir, int err) {
  return WriteError(err, "cannot write the vectors of " + scope_dir + ": " + files::failure_text(err));
}

// Whether the store holds an id with a vector of one length, read the first time an append of
// the round asks: under the store's locks, so it counts what another writer stored since the
// caller found the id missing. A read that throws is tried again by the next append that asks.
class StoredIds {
 public:
  StoredIds(const std::string& scope_dir, size_t dim) : scope_dir_(scope_dir), dim_(dim) {}
  bool holds(const std::string& id) {
    if (!test_) test_ = stored_id_test(scope_dir_, dim_);
    return test_(id);
  }

 private:
  const std::string& scope_dir_;
  size_t dim_;
  std::function<bool(const std::string&)> test_;
};

// The pairs of one append that go into the round's batch, in the append's order. With `once`, a
// pair is left out when its id is stored already, was taken by an earlier append of the round,
// or came earlier in this append. With `still_present`, a pair is left out when that refuses its
// id; it is asked after the once test, so only about ids that would be stored.
IdVectors pairs_to_store(const PendingAppend& a, StoredIds& stored,
                         const std::unordered_set<std::string>& taken) {
  IdVectors out;
  std::unordered_set<std::string_view> seen;  // ids of this append that passed the once test
  for (const auto& pair : *a.id_vecs) {
    const std::string& id = pair.first;
    if (a.once) {
      if (stored.holds(id) || taken.contains(id)) continue;
      if (!seen.insert(id).second) continue;
    }
    if (*a.still_present && !(*a.still_present)(id)) continue;
    out.push_back(pair);
  }
  return out;
}

// The vector lengths of a round's appends, in the order each first came.
std::vector<size_t> dims_in_order(AppendRound appends) {
  std::vector<size_t> dims;
  for (const TakenAppend* a : appends) {
    if (std::find(dims.begin(), dims.end(), a->item.dim) == dims.end()) dims.push_back(a->item.dim);
  }
  return dims;
}

// Writes the appends of one vector length as one batch: the pairs each would have stored after
// the ones before it. An append whose own test of its ids throws gets that error and adds no
// pair; an error of the batch's write goes to every append the batch holds.
void write_appends_of_dim(const std::string& scope_dir, const files::LockedFile& locked, size_t dim,
                          AppendRound appends) {
  StoredIds stored(scope_dir, dim);
  std::unordered_set<std::string> taken;  // ids in the batch so far
  IdVectors batch;
  std::vector<TakenAppend*> in_batch;
  in_batch.reserve(appends.size());  // so that adding an append to it cannot throw
  for (TakenAppend* a : appends) {
    if (a->item.dim != dim) continue;
    try {
      IdVectors mine = pairs_to_store(a->item, stored, taken);
      for (auto& pair : mine) {
        taken.insert(pair.first);
        batch.push_back(std::move(pair));
      }
      in_batch.push_back(a);
    } catch (...) {
      a->failed = std::current_exception();
    }
  }
  if (batch.empty()) return;
  try {
    if (!append_batch(scope_dir, locked, encode_batch(batch))) {
      const WriteError failed = write_failed(scope_dir, errno != 0 ? errno : EIO);
      // One error object each: callers read their own on their own threads.
      for (TakenAppend* a : in_batch) a->failed = std::make_exception_ptr(failed);
    }
  } catch (...) {
    for (TakenAppend* a : in_batch) a->failed = std::current_exception();
  }
}

// Writes a round of appends to one store under its locks, one vector length at a time in the
// order the lengths first came. What throws here (the store's locks) fails every append.
void write_appends(const std::string& scope_dir, AppendRound appends) {
  const std::optional<files::LockedFile> locked = lock_store(scope_dir, true);
  if (!locked) {
    const WriteError failed = write_failed(scope_dir, errno != 0 ? errno : EIO);
    for (TakenAppend* a : appends) a->failed = std::make_exception_ptr(failed);
    return;
  }
  for (const size_t dim : dims_in_order(appends)) write_appends_of_dim(scope_dir, *locked, dim, appends);
}

// Appends waiting, by store. The caller that finds no writer of its store under way writes every
// append waiting for that store in one round under the store's locks, so that concurrent writers
// share the locks, the checks and the files' growth instead of queueing for them one by one.
grouped_writer::GroupedWriter<PendingAppend>& append_writer() {
  // Never destroyed: threads may append at exit.
  static auto* const w = new grouped_writer::GroupedWriter<PendingAppend>(write_appends);
  return *w;
}

}  // namespace

void _append_embed_vectors(const std::string& scope_dir, const IdVectors& id_vecs,
                           const std::function<bool(const std::string& id)>& still_present, bool once) {
  if (id_vecs.empty()) return;
  const Batch batch = encode_batch(id_vecs);  // everything checked before a file is touched
  if (!files::confined::make_dirs(scope_dir)) {
    throw std::system_error(errno, std::generic_category(), "cannot create " + scope_dir);
  }
  append_writer().submit(scope_dir, PendingAppend{&id_vecs, &still_present, once, batch.dim});
}

void _remove_embed_vector(const std::string& scope_dir, const std::string& entry_id) {
  _remove_embed_vectors(scope_dir, {entry_id});
}

void _remove_embed_vectors(const std::string& scope_dir, const std::unordered_set<std::string>& entry_ids) {
  if (entry_ids.empty()) return;
  _migrate_legacy_embed_cache(scope_dir);
  const std::optional<files::LockedFile> locked = lock_store(scope_dir, false);
  if (!locked) return;
  // What the files hold now, not a remembered map: another process may have appended since.
  const int64_t dim = _embed_dim(scope_dir);
  if (dim <= 0) return;
  const std::optional<VectorMap> stored = read_store(scope_dir, dim);
  if (!stored) return;
  // The pairs kept, in their order, in one pass whatever the number of ids.
  std::string records;
  std::string ids;
  bool erased = false;
  for (const auto& [id, vec] : *stored) {
    if (entry_ids.contains(id)) {
      erased = true;
      continue;
    }
    for (const float v : vec.values()) put_le_float(records, v);
    ids += id;
    ids += '\n';
  }
  if (!erased) return;

  const std::string vec_path = _embed_cache_path(scope_dir);
  const std::string ids_path = _embed_ids_path(scope_dir);
  const std::string vec_tmp = tmp_of(vec_path);
  const std::string ids_tmp = tmp_of(ids_path);
  const auto drop_temporaries = [&] {
    files::confined::remove_file(ids_tmp);
    files::confined::remove_file(vec_tmp);
  };
  if (!files::confined::write_new(vec_tmp, records) || !files::confined::write_new(ids_tmp, ids) ||
      !files::confined::rename(vec_tmp, vec_path)) {
    drop_temporaries();
    return;
  }
  note_in_step(scope_dir, std::nullopt, 0, 0);
  // When this rename fails the ids file's temporary stays: the next locker finishes it.
  if (!files::confined::rename(ids_tmp, ids_path)) return;
  memo_drop(scope_dir);
}

std::vector<std::string> _delete_embed_store(const std::string& scope_dir) {
  // Without an ids file no writer pairs anything; the other files are deleted all the same.
  const std::optional<files::LockedFile> locked = lock_store(scope_dir, false);
  note_in_step(scope_dir, std::nullopt, 0, 0);
  std::vector<std::string> deleted;
  for (const std::string& path :
       {_embed_cache_path(scope_dir), _embed_ids_path(scope_dir), _embed_meta_path(scope_dir)}) {
    bool failed = false;
    if (!ident_or_fault(path, failed) && !failed) continue;
    if (failed || !files::confined::remove_file(path)) {
      throw std::system_error(errno, std::generic_category(), "cannot delete " + path);
    }
    deleted.push_back(files::basename(path));
  }
  memo_drop(scope_dir);
  return deleted;
}

void _migrate_legacy_embed_cache(const std::string& scope_dir) {
  const std::string legacy = legacy_path(scope_dir);
  const std::string vec_path = _embed_cache_path(scope_dir);
  if (!files::confined::exists(legacy) || files::confined::exists(vec_path)) return;
  if (!files::confined::make_dirs(scope_dir)) return;
  const std::optional<files::LockedFile> locked = lock_store(scope_dir, true);
  if (!locked) return;
  // Another thread or process may have converted it while this one waited.
  if (!files::confined::exists(legacy) || files::confined::exists(vec_path)) return;

  const files::ReadResult read = files::confined::read_all(legacy);
  if (!read.ok) return;
  text::require_utf8(read.data, legacy);
  const IdVectors pairs = legacy_pairs(read.data);
  // The older file goes only once its vectors are in the binary store.
  if (!pairs.empty() && !migrate_pairs(scope_dir, *locked, encode_batch(pairs))) return;
  if (!files::confined::remove_file(legacy)) return;
  log_line(fmt::format("migrated {} cached vectors to binary store", pairs.size()));
}

std::optional<MemoEntry> _embed_memo_lookup(const std::string& scope_dir) {
  Memo& m = memo();
  std::lock_guard lock(m.mutex);
  const auto it = memo_find(m.entries, scope_dir);
  if (it == m.entries.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> _embed_memo_dirs() {
  Memo& m = memo();
  std::lock_guard lock(m.mutex);
  std::vector<std::string> dirs;
  for (const auto& slot : m.entries) dirs.push_back(slot.first);
  return dirs;
}

}  // namespace talvoreen::embedding_shelf
