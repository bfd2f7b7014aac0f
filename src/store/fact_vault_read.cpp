// Reading the store's logs: padded reads, line decoding (through simdjson where it gives what the
// strict reader gives), parsing and folding of memory.jsonl, the fold of uses.jsonl, and the memo
// that keeps each loaded log and, while its files only grow, reads just the lines added since.
#include <fcntl.h>
#include <linux/fs.h>
#include <simdjson.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "common/deferred_free.hpp"
#include "common/digest.hpp"
#include "common/text.hpp"
#include "store/fact_vault_detail.hpp"

namespace talvoreen::fact_vault {

namespace detail {

// ---- Reading

void Bytes::grow(size_t want) {
  const size_t cap = std::max(want, capacity_ * 2);
  std::unique_ptr<char[]> fresh(new char[cap + simdjson::SIMDJSON_PADDING]);
  if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_);
  data_ = std::move(fresh);
  capacity_ = cap;
}

bool Bytes::read(int fd, uint64_t offset, uint64_t expected, std::optional<uint64_t> limit) {
  size_ = 0;
  if (limit) expected = std::min(expected, *limit);
  // Room for what fstat promised and a little more, since appends may land while we read.
  const size_t slack = limit ? 0 : 4096;
  if (!data_ || capacity_ < expected + slack) grow(static_cast<size_t>(expected) + slack);
  for (;;) {
    if (limit && size_ >= *limit) break;
    if (size_ == capacity_) grow(capacity_ * 2);
    size_t want = capacity_ - size_;
    if (limit) want = std::min<size_t>(want, static_cast<size_t>(*limit - size_));
    const ssize_t n = ::pread(fd, data_.get() + size_, want, static_cast<off_t>(offset + size_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    size_ += static_cast<size_t>(n);
  }
  std::memset(data_.get() + size_, 0, simdjson::SIMDJSON_PADDING);
  return true;
}

int open_read(const std::string& path) { return files::confined::open_read(path); }

bool absent(int err) { return err == ENOENT || err == ENOTDIR || files::refused_place(err); }

bool read_fd(int fd, Bytes& out) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && out.read(fd, 0, static_cast<uint64_t>(st.st_size));
}

bool read_path(const std::string& path, Bytes& out) {
  const int fd = open_read(path);
  if (fd < 0) return false;
  const bool ok = read_fd(fd, out);
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

std::string_view trim_line(std::string_view s, std::string& scratch) {
  auto ascii_space = [](unsigned char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f);
  };
  while (!s.empty() && ascii_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && ascii_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  const bool non_ascii_end = !s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 ||
                                             static_cast<unsigned char>(s.back()) >= 0x80);
  // A line that is not UTF-8 (a torn multi-byte character) will not decode: left as it is.
  if (non_ascii_end && text::is_valid_utf8(s)) {
    scratch = text::strip(s);
    return scratch;
  }
  return s;
}

// ---- Decoding

namespace {

constexpr int kMaxDepth = 512;  // the strict reader's cap on nesting
using Members = std::vector<std::pair<const std::string, Json>>;

Members& members_of(Json& obj) { return static_cast<Members&>(obj.get_ref<Json::object_t&>()); }

// One of 64 bits for a key, so most objects prove their keys distinct without comparing them.
uint64_t key_bit(std::string_view key) {
  const size_t h = key.size() * 131 + (key.empty() ? 0 : static_cast<unsigned char>(key.front()) +
                                                           static_cast<unsigned char>(key.back()) * 7);
  return uint64_t{1} << (h & 63);
}

bool convert(simdjson::dom::element el, Json& out, int depth);

bool convert_object(simdjson::dom::object obj, Json& out, int depth) {
  if (depth > kMaxDepth) return false;
  out = Json::object();
  Members& members = members_of(out);
  // Sized to fit: most entries of a large log get no fold, and the few that do grow once.
  members.reserve(obj.size());
  uint64_t seen = 0;
  for (const simdjson::dom::key_value_pair field : obj) {
    const std::string_view key = field.key;
    const uint64_t bit = key_bit(key);
    // A repeated key keeps its first place and takes its last value: the strict reader does that.
    if ((seen & bit) != 0 && std::any_of(members.begin(), members.end(),
                                         [&](const auto& m) { return m.first == key; })) {
      return false;
    }
    seen |= bit;
    members.emplace_back(std::string(key), Json());
    if (!convert(field.value, members.back().second, depth)) return false;
  }
  return true;
}

bool convert_array(simdjson::dom::array arr, Json& out, int depth) {
  if (depth > kMaxDepth) return false;
  out = Json::array();
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(arr.size());
  for (const simdjson::dom::element item : arr) {
    items.emplace_back();
    if (!convert(item, items.back(), depth)) return false;
  }
  return true;
}

// Builds our value from simdjson's; false where the strict reader would read the text otherwise.
bool convert(simdjson::dom::element el, Json& out, int depth) {
  using Type = simdjson::dom::element_type;
  switch (el.type()) {
    case Type::OBJECT:
      return convert_object(el.get_object().value_unsafe(), out, depth + 1);
    case Type::ARRAY:
      return convert_array(el.get_array().value_unsafe(), out, depth + 1);
    case Type::STRING:
      out = std::string(el.get_string().value_unsafe());
      return true;
    case Type::INT64:
      out = el.get_int64().value_unsafe();
      return true;
    case Type::UINT64:
      out = el.get_uint64().value_unsafe();
      return true;
    case Type::DOUBLE:
      out = el.get_double().value_unsafe();
      return true;
    case Type::BOOL:
      out = el.get_bool().value_unsafe();
      return true;
    case Type::NULL_VALUE:
      out = nullptr;
      return true;
  }
  return false;
}

}  // namespace

LineDecoder::LineDecoder() : parser_(std::make_unique<simdjson::dom::parser>()) {}
LineDecoder::~LineDecoder() = default;

bool LineDecoder::parse_fast(std::string_view line, simdjson::dom::element& root) {
  // simdjson refuses what the strict reader refuses (bad UTF-8, raw control characters, lone
  // surrogates, NaN, big integers, a byte-order mark), so its refusals go to the strict reader.
  if (line.starts_with("\xEF\xBB\xBF")) return false;
  return parser_->parse(line.data(), line.size(), false).get(root) == simdjson::SUCCESS;
}

bool LineDecoder::to_json(const simdjson::dom::element& el, Json& out) { return convert(el, out, 0); }

std::optional<Json> LineDecoder::decode(std::string_view line, bool padded) {
  simdjson::dom::element root;
  if (padded && parse_fast(line, root)) {
    Json out;
    if (to_json(root, out)) return out;
  }
  return json::parse(line);
}

// ---- Ids and counts

std::optional<std::string> id_key(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "s" + v.get_ref<const std::string&>();
    case Json::value_t::number_integer:
      return "n" + std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return "n" + std::to_string(v.get<uint64_t>());
    case Json::value_t::boolean:
      return v.get<bool>() ? "n1" : "n0";
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
        return "n" + std::to_string(static_cast<int64_t>(d));
      }
      return "f" + json::format_double(d);
    }
    case Json::value_t::null:
      return "z";
    default:
      return std::nullopt;
  }
}

int64_t count_base(const Json& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  switch (v.type()) {
    case Json::value_t::number_integer:
      return std::max<int64_t>(0, v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>() > static_cast<uint64_t>(kMax) ? kMax
                                                              : static_cast<int64_t>(v.get<uint64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!(d > 0)) return 0;  // NaN included
      return d >= 9223372036854775807.0 ? kMax : static_cast<int64_t>(d);
    }
    case Json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Json::value_t::string:
      return std::max<int64_t>(0, text::parse_int(v.get_ref<const std::string&>()).value_or(0));
    default:
      return 0;
  }
}

const std::string& LazyNow::get() {
  if (value_.empty()) value_ = _now();
  return value_;
}

std::optional<std::pair<std::string, Json>> counted_use(const Json& line, LazyNow& now) {
  if (!line.is_object()) return std::nullopt;
  const Json& use = json::get(line, "use");
  if (json::is_empty(use)) return std::nullopt;
  std::optional<std::string> key = id_key(use);
  if (!key) return std::nullopt;
  const Json& at = json::get(line, "at");
  if (json::is_empty(at)) return std::pair(std::move(*key), Json(now.get()));
  if (!at.is_string()) return std::nullopt;
  return std::pair(std::move(*key), at);
}

// ---- The record of folded use lines

Json batch_json(const UsesBatch& batch) {
  Json out = Json::object();
  out["file"] = batch.file;
  out["upto"] = batch.upto;
  out["sha256"] = batch.sha256;
  return out;
}

std::optional<UsesBatch> batch_from(const Json& v) {
  const Json& file = json::get(v, "file");
  const Json& upto = json::get(v, "upto");
  const Json& sha = json::get(v, "sha256");
  if (!file.is_number_unsigned() && !file.is_number_integer()) return std::nullopt;
  if (!upto.is_number_unsigned() && !upto.is_number_integer()) return std::nullopt;
  if (!sha.is_string() || file.get<int64_t>() < 0 || upto.get<int64_t>() < 0) return std::nullopt;
  return UsesBatch{file.get<uint64_t>(), upto.get<uint64_t>(), sha.get<std::string>()};
}

bool batch_applies(const UsesBatch& batch, uint64_t inode, std::string_view uses) {
  return batch.upto > 0 && inode == batch.file && uses.size() >= batch.upto &&
         digest::sha256_hex(uses.substr(0, batch.upto)) == batch.sha256;
}

std::optional<UsesBatch> marker_of(const Json& line) {
  if (!line.is_object() || line.empty() || line.begin().key() != kUsesFoldedKey) {
    return std::nullopt;
  }
  return batch_from(line.begin().value());
}

// ---- Grown files

constexpr size_t kCheckBytes = 64;

bool set_mark(int fd, uint64_t resume, ReadMark& mark) {
  const uint64_t from = resume > kCheckBytes ? resume - kCheckBytes : 0;
  const uint64_t head = std::min<uint64_t>(resume, kCheckBytes);
  Bytes before;
  Bytes first;
  if (!before.read(fd, from, resume - from, resume - from) || !first.read(fd, 0, head, head)) {
    return false;
  }
  mark.resume = resume;
  mark.before.assign(before.view());
  mark.head.assign(first.view());
  return true;
}

bool still_there(int fd, const ReadMark& mark) {
  const uint64_t n = mark.before.size();
  const uint64_t h = mark.head.size();
  Bytes before;
  Bytes first;
  return before.read(fd, mark.resume - n, n, n) && before.view() == mark.before &&
         first.read(fd, 0, h, h) && first.view() == mark.head;
}

}  // namespace detail

LogReadError::LogReadError(const std::string& path, int e)
    : std::runtime_error("cannot read " + path + ": " + std::strerror(e)), err(e) {}

std::optional<files::FileIdent> _file_ident(const std::string& path) {
  return files::confined::ident(path);
}

bool _log_refused(const std::string& path) { return !files::confined::ident(path) && files::refused_place(errno); }

namespace {

using namespace detail;

// ---- Operation lines and their folds

// The operation a line names by the first of these keys it holds.
enum class Op { invalidate, pin, set_salience, use, flag, feedback, none };
constexpr std::array<std::string_view, 6> kOpNames = {"invalidate", "pin",  "set_salience",
                                                      "use",        "flag", "feedback"};

Op op_of(const Json& obj) {
  size_t best = kOpNames.size();
  for (const auto& item : obj.items()) {
    const std::string& key = item.key();
    for (size_t i = 0; i < best; ++i) {
      if (key == kOpNames[i]) {
        best = i;
        break;
      }
    }
    if (best == 0) break;
  }
  return static_cast<Op>(best);
}

struct UseTally {
  int64_t count = 0;
  Json last;
  bool operator==(const UseTally&) const = default;
};
using UseTallies = std::unordered_map<std::string, UseTally>;

// What the operation lines of one log say about one id.
struct IdFolds {
  std::optional<bool> pinned;
  std::optional<double> salience;
  UseTally uses;
  std::vector<std::pair<std::string, Json>> flags;  // in order of first appearance
  int64_t helpful = 0;
  int64_t stale = 0;
  std::optional<Json> invalidated;
};

// A bit filter of id keys. Most entries of a large log have no operation line and no use, and a
// miss in a node-based map costs a walk through scattered memory: the filter answers most misses
// from one small array.
class KeyFilter {
 public:
  void add(const std::string& key) {
    const size_t h = std::hash<std::string>{}(key);
    bits_[(h >> 6) % kWords] |= uint64_t{1} << (h & 63);
  }
  bool may_hold(const std::string& key) const {
    const size_t h = std::hash<std::string>{}(key);
    return (bits_[(h >> 6) % kWords] & (uint64_t{1} << (h & 63))) != 0;
  }

 private:
  static constexpr size_t kWords = 4096;  // 2^18 bits: few false hits below some 30,000 keys
  std::vector<uint64_t> bits_ = std::vector<uint64_t>(kWords);
};

// The folds of a log by id key, in one flat table: a large log's entries sit all over the heap,
// and a node-based map walks that scattered memory on every lookup, hit or miss.
class Folds {
 public:
  IdFolds& operator[](const std::string& key) {
    const size_t h = std::hash<std::string>{}(key);
    if (!slots_.empty()) {
      if (const size_t i = slots_[position(key, h)]; i != 0) return items_[i - 1].folds;
    }
    if ((items_.size() + 1) * 2 > slots_.size()) grow();
    items_.push_back(Item{key, h, IdFolds()});
    slots_[position(key, h)] = items_.size();
    return items_.back().folds;
  }
  const IdFolds* find(const std::string& key) const {
    if (items_.empty()) return nullptr;
    const size_t i = slots_[position(key, std::hash<std::string>{}(key))];
    return i == 0 ? nullptr : &items_[i - 1].folds;
  }

 private:
  struct Item {
    std::string key;
    size_t hash = 0;
    IdFolds folds;
  };

  // Where `key` sits in the slots, or the empty slot where it would go.
  size_t position(const std::string& key, size_t h) const {
    const size_t mask = slots_.size() - 1;
    for (size_t at = h & mask;; at = (at + 1) & mask) {
      const size_t slot = slots_[at];
      if (slot == 0) return at;
      const Item& item = items_[slot - 1];
      if (item.hash == h && item.key == key) return at;
    }
  }

  void grow() {
    slots_.assign(std::max<size_t>(64, slots_.size() * 2), 0);
    const size_t mask = slots_.size() - 1;
    for (size_t i = 0; i < items_.size(); ++i) {
      size_t at = items_[i].hash & mask;
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = i + 1;
    }
  }

  std::vector<Item> items_;
  std::vector<size_t> slots_;  // each an item's index plus one (0: empty); a power of two in
                               // number, at most half of them taken
};

// An operation line, reduced to the members its fold reads.
struct OpLine {
  Op op = Op::none;
  Json id;
  std::optional<Json> value;  // absent when the line has none
  Json at;
  Json key;
  Json verdict;
};

OpLine op_line(Op op, const Json& line) {
  OpLine o;
  o.op = op;
  o.id = *line.find(std::string(kOpNames[static_cast<int>(op)]));
  if (auto v = line.find("value"); v != line.end()) o.value = *v;
  o.at = json::get(line, "at");
  o.key = json::get(line, "key");
  o.verdict = json::get(line, "verdict");
  return o;
}

Json time_of(const Json& at, LazyNow& now) { return json::is_set(at) ? at : Json(now.get()); }

// Takes in one operation line and returns the id key it names, or nullopt when its shape makes
// it count for nothing: an id or flag key that is a list or a map, a salience that is no number.
std::optional<std::string> record_op(const OpLine& o, Folds& f, LazyNow& now) {
  std::optional<std::string> id = id_key(o.id);
  if (!id) return std::nullopt;
  switch (o.op) {
    case Op::invalidate:
      f[*id].invalidated = time_of(o.at, now);
      break;
    case Op::pin:
      f[*id].pinned = !o.value || json::is_set(*o.value);
      break;
    case Op::set_salience: {
      const std::optional<double> value = o.value ? json::to_double(*o.value) : 0.5;
      if (!value) return std::nullopt;
      f[*id].salience = *value;
      break;
    }
    case Op::use: {
      UseTally& t = f[*id].uses;
      t.count += 1;
      t.last = time_of(o.at, now);
      break;
    }
    case Op::flag: {
      if (o.key.is_array() || o.key.is_object()) return std::nullopt;
      const std::string field = json::is_empty(o.key) ? std::string()
                                : o.key.is_string()     ? o.key.get<std::string>()
                                                        : json::render(o.key);
      const Json value = o.value ? *o.value : Json(true);
      auto& fields = f[*id].flags;
      auto it = std::find_if(fields.begin(), fields.end(),
                             [&](const auto& p) { return p.first == field; });
      if (it == fields.end()) {
        fields.emplace_back(field, value);
      } else {
        it->second = value;
      }
      break;
    }
    case Op::feedback:
      if (is_text(o.verdict, "helpful")) f[*id].helpful += 1;
      if (is_text(o.verdict, "stale")) f[*id].stale += 1;
      break;
    case Op::none:
      return std::nullopt;
  }
  return id;
}

// The operation line of a map simdjson parsed, read without building the whole map: nullopt
// when the map names no operation, or when only the whole map can tell (a repeated key, a value
// the strict reader reads otherwise).
std::optional<OpLine> op_line_fast(simdjson::dom::object obj, bool& whole) {
  whole = true;
  constexpr size_t kMaxKeys = 32;
  std::array<std::string_view, kMaxKeys> keys;
  size_t n = 0;
  size_t best = kOpNames.size();
  std::optional<simdjson::dom::element> id, value, at, key, verdict;
  for (const simdjson::dom::key_value_pair field : obj) {
    if (n == kMaxKeys) return std::nullopt;
    const std::string_view k = field.key;
    if (std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n), k) !=
        keys.begin() + static_cast<std::ptrdiff_t>(n)) {
      return std::nullopt;  // a repeated key: the strict reader's rule applies
    }
    keys[n++] = k;
    for (size_t i = 0; i < best; ++i) {
      if (k == kOpNames[i]) {
        best = i;
        id = field.value;
        break;
      }
    }
    if (k == "value") value = field.value;
    if (k == "at") at = field.value;
    if (k == "key") key = field.value;
    if (k == "verdict") verdict = field.value;
  }
  whole = false;
  if (best == kOpNames.size()) return std::nullopt;
  OpLine o;
  o.op = static_cast<Op>(best);
  auto take = [&](const std::optional<simdjson::dom::element>& el, Json& out) {
    return !el || LineDecoder::to_json(*el, out);
  };
  Json v;
  if (!take(id, o.id) || !take(value, v) || !take(at, o.at) || !take(key, o.key) ||
      !take(verdict, o.verdict)) {
    whole = true;
    return std::nullopt;
  }
  if (value) o.value = std::move(v);
  return o;
}

// Sets a member of an entry map of our own. The members of a map keep a const key, so a member
// list that grows by itself is copied deeply; grown here by hand, only the (short) keys are
// copied and the values moved.
void set_field(Json& e, std::string_view key, Json value) {
  Members& members = members_of(e);
  for (auto& member : members) {
    if (member.first == key) {
      member.second = std::move(value);
      return;
    }
  }
  if (members.size() == members.capacity()) {
    Members bigger;
    bigger.reserve(members.size() + 4);
    for (auto& m : members) bigger.emplace_back(std::move(m));
    members.swap(bigger);
  }
  members.emplace_back(std::string(key), std::move(value));
}

void add_count(Json& e, const char* field, int64_t n) {
  if (n == 0) return;
  set_field(e, field, add_saturated(count_base(json::get(e, field)), n));
}

const IdFolds* folds_for(const std::string& key, const Folds& f) {
  return key.empty() ? nullptr : f.find(key);
}

std::string key_of(const Json& e) { return id_key(json::get(e, "id")).value_or(std::string()); }

// Folds the log's operation lines into an entry map of our own, in the order the reader
// specifies; returns the entry's id key afterwards (a flag may have changed it).
std::string fold_entry(Json& e, const std::string& raw_key, const Folds& f) {
  const IdFolds* folds = folds_for(raw_key, f);
  if (folds == nullptr) return raw_key;
  if (folds->pinned) set_field(e, "pinned", *folds->pinned);
  if (folds->salience) set_field(e, "salience", *folds->salience);
  if (folds->uses.count > 0) {
    set_field(e, "use_count", folds->uses.count);
    set_field(e, "last_used", folds->uses.last);
  }
  bool id_flagged = false;
  for (const auto& [field, value] : folds->flags) {
    if (field.empty()) continue;
    set_field(e, field, value);
    id_flagged = id_flagged || field == "id";
  }
  std::string key = raw_key;
  // A flag may have changed the id: feedback and invalidation follow the new one.
  if (id_flagged) {
    key = key_of(e);
    folds = folds_for(key, f);
    if (folds == nullptr) return key;
  }
  add_count(e, "helpful_count", folds->helpful);
  add_count(e, "stale_count", folds->stale);
  if (folds->invalidated && json::is_empty(json::get(e, "valid_to"))) {
    set_field(e, "valid_to", *folds->invalidated);
  }
  return key;
}

// Whether a use time is later than the stored last_used. A stored value that is not a time
// text is replaced.
bool later_than(const Json& t, const Json& last) {
  if (json::is_empty(last) || !last.is_string()) return true;
  return t.get_ref<const std::string&>() > last.get_ref<const std::string&>();
}

void apply_tally(Json& e, const UseTally& t) {
  set_field(e, "use_count", add_saturated(count_base(json::get(e, "use_count")), t.count));
  set_field(e, "_uses_recent", t.count);
  if (later_than(t.last, json::get(e, "last_used"))) set_field(e, "last_used", t.last);
}

const UseTally* tally_for(const std::string& key, const UseTallies& uses) {
  if (key.empty() || uses.empty()) return nullptr;
  auto it = uses.find(key);
  return it == uses.end() ? nullptr : &it->second;
}

// ---- Streaming a file's lines

// Calls f(line, start, next, terminated) for each line of the file from `offset` to its end, as
// for_each_line splits them, with offsets in the file. The file goes through one chunk buffer
// rather than a buffer of its own size: a large log's fresh pages cost more than its parse.
// False (errno kept) on a read error.
template <class F>
bool stream_lines(int fd, uint64_t offset, F&& f) {
  size_t capacity = size_t{1} << 20;
  auto buffer = std::make_unique<char[]>(capacity + simdjson::SIMDJSON_PADDING);
  size_t have = 0;
  uint64_t base = offset;
  for (bool eof = false; !eof;) {
    if (have == capacity) {  // one line longer than the buffer
      auto bigger = std::make_unique<char[]>(capacity * 2 + simdjson::SIMDJSON_PADDING);
      std::memcpy(bigger.get(), buffer.get(), have);
      buffer = std::move(bigger);
      capacity *= 2;
    }
    const ssize_t n = ::pread(fd, buffer.get() + have, capacity - have, static_cast<off_t>(base + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    eof = n == 0;
    have += static_cast<size_t>(n);
    size_t cut = have;
    if (!eof) {
      const void* last_lf = ::memrchr(buffer.get(), '\n', have);
      if (last_lf == nullptr) continue;  // no whole line yet
      cut = static_cast<size_t>(static_cast<const char*>(last_lf) - buffer.get()) + 1;
    }
    const char* data = buffer.get();
    for_each_line(std::string_view(data, cut), [&](std::string_view line, size_t next, bool ended) {
      f(line, base + static_cast<uint64_t>(line.data() - data), base + next, ended);
    });
    std::memmove(buffer.get(), buffer.get() + cut, have - cut);
    have -= cut;
    base += cut;
  }
  return true;
}

// An identity taken while the file's modification time was this recent proves nothing later on
// its own: a file replaced within one tick of the kernel's clock can come back with the same
// inode, size and time. Until its time has settled, an unchanged identity is checked against
// the file's bytes.
constexpr int64_t kSettleNs = 2'000'000'000;

bool recent(const files::FileIdent& id) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return id.mtime_ns > static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec - kSettleNs;
}

// Counts the use lines of the file from `from` into `uses`; each key counted goes into
// `touched` when given. Returns how far the lines were taken (a last line without an end that
// does not decode may be half-written, and is read again next time), or nullopt on a read error.
std::optional<uint64_t> tally_lines(int fd, uint64_t from, UseTallies& uses,
                                    std::unordered_set<std::string>* touched) {
  LineDecoder decoder;
  LazyNow now;
  uint64_t taken = from;
  const bool ok = stream_lines(fd, from, [&](std::string_view line, uint64_t, uint64_t next, bool ended) {
    std::optional<Json> value = decoder.decode(line, true);
    if (!value && !ended) return;
    taken = next;
    if (!value) return;
    auto use = counted_use(*value, now);
    if (!use) return;
    UseTally& t = uses[use->first];
    t.count += 1;
    t.last = std::move(use->second);
    if (touched) touched->insert(use->first);
  });
  if (!ok) return std::nullopt;
  return taken;
}

// ---- Reading a log

// Where an entry line lies in its log, to decode it again when what folds into it changes.
struct Span {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// What is known of one log between loads.
struct LogState {
  bool valid = false;
  files::FileIdent ident;      // fstat before the read that made this state
  uint64_t generation = 0;     // of the inode read (see Source)
  bool racy = true;            // the identity was taken while the file's time was recent
  ReadMark mark;
  std::vector<Span> spans;     // one per entry, in order
  std::vector<std::string> raw_keys;  // the id key of each entry line ("" for none)
  std::vector<std::string> keys;      // the id key of each entry after its folds
  std::vector<uint32_t> key_hashes;   // of raw_keys and keys, two per entry: a quick first test
  Folds folds;
  std::optional<UsesBatch> marker;  // the log's record of the use lines it counts
};

// What is known of uses.jsonl between loads.
struct UsesState {
  bool valid = false;
  std::optional<files::FileIdent> ident;  // nullopt: missing or unreadable
  uint64_t generation = 0;                // of the inode read (see Source)
  bool racy = false;
  ReadMark mark;
  UseTallies tallies;  // of the lines past those the log counts
};

// Lines of one read of the log, taken into the state.
struct LogLines {
  std::vector<Json> entries;  // new entry lines, decoded, not yet folded
  std::unordered_set<std::string> touched;  // ids named by new operation lines
  bool marker_changed = false;
  // A whole read folds every entry afresh and needs no record of the ids operation lines named.
  bool note_touched = true;

  void touch(std::string id) {
    if (note_touched) touched.insert(std::move(id));
  }
};

// A decoded map of the log: an operation, the record of folded use lines, or an entry.
void take_record(Json value, const Span& span, LogState& st, LogLines& out, LazyNow& now) {
  const Op op = op_of(value);
  if (op != Op::none) {
    if (auto id = record_op(op_line(op, value), st.folds, now)) out.touch(std::move(*id));
    return;
  }
  if (auto marker = marker_of(value)) {
    st.marker = std::move(marker);
    out.marker_changed = true;
    return;
  }
  if (!json::is_set(json::get(value, "id")) || !json::is_set(json::get(value, "text"))) return;
  st.spans.push_back(span);
  out.entries.push_back(std::move(value));
}

// Takes the log's lines from `from` on into the state; returns how far they were taken, or
// nullopt on a read error. Operation lines are folded from simdjson's view, without building
// their maps; the strict reader decides every line simdjson does not take.
std::optional<uint64_t> take_lines(int fd, uint64_t from, LogState& st, LogLines& out) {
  LineDecoder decoder;
  LazyNow now;
  std::string scratch;
  uint64_t taken = from;
  const bool ok = stream_lines(fd, from, [&](std::string_view raw, uint64_t start, uint64_t next,
                                             bool ended) {
    const std::string_view line = trim_line(raw, scratch);
    if (line.empty()) {
      taken = next;
      return;
    }
    const Span span{start, raw.size()};
    simdjson::dom::element root;
    if (line.data() != scratch.data() && decoder.parse_fast(line, root)) {
      taken = next;
      if (!root.is_object()) return;
      bool whole = false;
      if (auto op = op_line_fast(root.get_object().value_unsafe(), whole)) {
        if (auto id = record_op(*op, st.folds, now)) out.touch(std::move(*id));
        return;
      }
      Json value;
      if (!whole && LineDecoder::to_json(root, value)) {
        take_record(std::move(value), span, st, out, now);
        return;
      }
    }
    std::optional<Json> value = json::parse(line);
    if (!value && !ended) return;  // maybe half-written: read again next time
    taken = next;
    if (value && value->is_object()) take_record(std::move(*value), span, st, out, now);
  });
  if (!ok) return std::nullopt;
  return taken;
}

// A descriptor opened for one refresh, and what fstat said of it before anything was read. A file
// renamed over another can take the inode number that one had (a log rewritten twice, say); the
// inode's generation, where the file system keeps one, tells the two apart (0 where it does not).
struct Source {
  int fd = -1;
  files::FileIdent ident;
  uint64_t generation = 0;

  // Whether the state read from a file of identity `ident` and `generation` was read from this
  // file, which may have grown since.
  bool same_file(const files::FileIdent& read, uint64_t read_generation) const {
    return read.dev == ident.dev && read.inode == ident.inode && read_generation == generation;
  }
};

// Reads the whole log into a fresh state; the new entry lines come back unfolded.
bool read_whole(const Source& src, LogState& st, LogLines& lines) {
  st = LogState();
  st.ident = src.ident;
  st.generation = src.generation;
  lines.note_touched = false;
  const std::optional<uint64_t> end = take_lines(src.fd, 0, st, lines);
  if (!end || !set_mark(src.fd, *end, st.mark)) return false;
  st.valid = true;
  return true;
}

enum class Grew { yes, no, failed };

// Reads what was appended since the state was made, when the bytes before the resume point are
// still there.
Grew read_appended(const Source& src, LogState& st, LogLines& lines) {
  if (!still_there(src.fd, st.mark)) return Grew::no;
  const std::optional<uint64_t> end = take_lines(src.fd, st.mark.resume, st, lines);
  if (!end || !set_mark(src.fd, *end, st.mark)) return Grew::failed;
  st.ident = src.ident;
  return Grew::yes;
}

// Decodes entry line `i` again from the log, for its new folds.
std::optional<Json> reread_entry(int fd, const Span& span) {
  Bytes bytes;
  if (!bytes.read(fd, span.offset, span.length, span.length) || bytes.view().size() != span.length) {
    return std::nullopt;
  }
  std::string scratch;
  const std::string_view line = trim_line(bytes.view(), scratch);
  LineDecoder decoder;
  std::optional<Json> value = decoder.decode(line, line.data() != scratch.data());
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// ---- uses.jsonl

// The id keys whose use tallies changed.
struct UsesChange {
  std::unordered_set<std::string> touched;
};

// The keys whose tallies differ between two tallies.
void tally_diff(const UseTallies& before, const UseTallies& after,
                std::unordered_set<std::string>& out) {
  for (const auto& [key, t] : before) {
    const UseTally* now = tally_for(key, after);
    if (now == nullptr || !(*now == t)) out.insert(key);
  }
  for (const auto& item : after) {
    if (before.count(item.first) == 0) out.insert(item.first);
  }
}

// The bytes of uses.jsonl that the log's counts already hold: not to be counted again.
uint64_t folded_prefix(const Source& src, const LogState& log) {
  if (!log.marker || log.marker->file != src.ident.inode ||
      static_cast<uint64_t>(src.ident.size) < log.marker->upto) {
    return 0;
  }
  Bytes head;
  const uint64_t upto = log.marker->upto;
  if (!head.read(src.fd, 0, upto, upto)) return 0;
  return batch_applies(*log.marker, src.ident.inode, head.view()) ? upto : 0;
}

// Counts uses.jsonl afresh; `change`, when given, gets the keys whose counts changed.
void read_uses_whole(const std::optional<Source>& src, const LogState& log, UsesState& st,
                     UsesChange* change) {
  UseTallies before = std::move(st.tallies);
  st = UsesState();
  st.valid = true;
  if (src) {
    st.ident = src->ident;  // a file that cannot be read is remembered as one without lines
    st.generation = src->generation;
    st.racy = recent(src->ident);
    const std::optional<uint64_t> end =
        tally_lines(src->fd, folded_prefix(*src, log), st.tallies, nullptr);
    if (!end || !set_mark(src->fd, *end, st.mark)) st.tallies.clear();
  }
  if (change) tally_diff(before, st.tallies, change->touched);
}

void refresh_uses(const std::optional<Source>& src, const LogState& log, bool log_whole,
                  UsesState& st, UsesChange& change) {
  const bool same = st.valid && st.ident == (src ? std::optional(src->ident) : std::nullopt) &&
                    (!src || src->same_file(*st.ident, st.generation));
  if (!log_whole && same && (!st.racy || (src && still_there(src->fd, st.mark)))) {
    st.racy = src && recent(src->ident);
    return;
  }
  const bool grew = !log_whole && st.valid && src && st.ident &&
                    src->same_file(*st.ident, st.generation) && src->ident.size > st.ident->size &&
                    static_cast<uint64_t>(src->ident.size) >= st.mark.resume;
  if (grew && still_there(src->fd, st.mark)) {
    UseTallies more;  // added in once the read has succeeded
    const std::optional<uint64_t> end = tally_lines(src->fd, st.mark.resume, more, &change.touched);
    if (end && set_mark(src->fd, *end, st.mark)) {
      for (auto& [key, t] : more) {
        UseTally& total = st.tallies[key];
        total.count += t.count;
        total.last = std::move(t.last);  // the last line in file order gives the time
      }
      st.ident = src->ident;
      st.racy = recent(src->ident);
      return;
    }
    change.touched.clear();
  }
  // After a whole read of the log every entry is counted afresh: no need to know which changed.
  read_uses_whole(src, log, st, log_whole ? nullptr : &change);
}

// ---- The memo of loaded logs: at most nine paths, the earliest stored evicted first.

struct Published {
  files::FileIdent log;
  std::optional<files::FileIdent> uses;
  bool racy = true;  // an identity was taken while its file's time was recent: check the bytes
  EntryListPtr entries;
};

// The current entries of one loaded list, and which of its entries they are.
struct CurrentView {
  EntryListPtr all;
  std::vector<bool> live;  // by position in `all`: whether its valid_to is empty
  EntryListPtr list;
};

struct Slot {
  std::mutex update;  // one refresh at a time; guards log, uses, current, refreshed and the pins
  LogState log;
  UsesState uses;
  EntryListPtr current;
  // The files the state was read from, kept open: while they are, no other file can have their
  // numbers, so a file met at the path with the same device and number is the one read.
  std::shared_ptr<const files::Fd> log_pin, uses_pin;
  // Refreshes begun, counted as each takes `update`; `refreshed` is the count the last one that
  // succeeded took. A load that waited for `update` while a refresh begun after it ran takes that
  // refresh's list: the files were read after the load began.
  std::atomic<uint64_t> begun{0};
  uint64_t refreshed = 0;

  std::mutex view;  // guards published
  std::optional<Published> published;

  std::mutex current_mu;  // guards current_view
  std::shared_ptr<const CurrentView> current_view;  // of the last list whose current entries were asked for

  EntryListPtr hit(const files::FileIdent& log_id, const std::optional<files::FileIdent>& uses_id) {
    std::lock_guard lock(view);
    if (published && !published->racy && published->log == log_id && published->uses == uses_id) {
      return published->entries;
    }
    return nullptr;
  }
};

constexpr size_t kMemoCapacity = 9;
std::mutex g_memo_mutex;  // guards g_memo, the slots in order of storage (each slot guards itself)
std::vector<std::pair<std::string, std::shared_ptr<Slot>>> g_memo;

// Slots of logs being read for the first time, not stored yet: loads that meet share one, so a
// log is never read whole by two threads at once (each would hold a copy of every entry).
std::map<std::string, std::weak_ptr<Slot>> g_first_reads;  // guarded by g_memo_mutex

// The stored slot of `path`, or null. Caller holds g_memo_mutex.
std::shared_ptr<Slot> stored_slot(const std::string& path) {
  for (const auto& [p, slot] : g_memo) {
    if (p == path) return slot;
  }
  return nullptr;
}

std::shared_ptr<Slot> memo_find(const std::string& path) {
  std::lock_guard lock(g_memo_mutex);
  return stored_slot(path);
}

// The stored slot of `path`, else the slot of its first read, made when none is under way.
std::shared_ptr<Slot> memo_slot(const std::string& path) {
  std::lock_guard lock(g_memo_mutex);
  if (std::shared_ptr<Slot> stored = stored_slot(path)) return stored;
  std::weak_ptr<Slot>& pending = g_first_reads[path];
  if (std::shared_ptr<Slot> slot = pending.lock()) return slot;
  auto slot = std::make_shared<Slot>();
  pending = slot;
  return slot;
}

// The first read of `path` into `slot` is over, stored or not.
void first_read_over(const std::string& path, const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(g_memo_mutex);
  const auto it = g_first_reads.find(path);
  if (it == g_first_reads.end()) return;
  const std::shared_ptr<Slot> pending = it->second.lock();
  if (!pending || pending == slot) g_first_reads.erase(it);
}

// A refreshed slot counts as stored: while the memo is full the earliest stored path goes, even
// when it is this one; a path still present keeps its place.
void memo_stored(const std::string& path, const std::shared_ptr<Slot>& slot) {
  std::shared_ptr<Slot> dropped;  // freed after the lock is released
  std::lock_guard lock(g_memo_mutex);
  if (g_memo.size() >= kMemoCapacity) {
    dropped = std::move(g_memo.front().second);
    g_memo.erase(g_memo.begin());
  }
  for (auto& entry : g_memo) {
    if (entry.first == path) {
      entry.second = slot;
      return;
    }
  }
  g_memo.emplace_back(path, slot);
}

const EntryListPtr& empty_list() {
  static const EntryListPtr empty = std::make_shared<const EntryList>();
  return empty;
}

// Entries parsed whole: folded and counted in place, then shared from one block.
uint32_t key_hash(const std::string& key) { return static_cast<uint32_t>(std::hash<std::string>{}(key)); }

// Records the keys of the entry at `i` (one past the last, or one read again).
void set_keys(LogState& log, size_t i, std::string raw, std::string key) {
  if (i == log.keys.size()) {
    log.raw_keys.emplace_back();
    log.keys.emplace_back();
    log.key_hashes.resize(log.key_hashes.size() + 2);
  }
  log.key_hashes[2 * i] = key_hash(raw);
  log.key_hashes[2 * i + 1] = key_hash(key);
  log.raw_keys[i] = std::move(raw);
  log.keys[i] = std::move(key);
}

// A bit filter of a few keys, tested by the hashes set_keys keeps.
class FewKeys {
 public:
  void add(const std::string& key) {
    const uint32_t h = key_hash(key);
    bits_[(h >> 6) % kWords] |= uint64_t{1} << (h & 63);
  }
  bool may_hold(uint32_t h) const { return ((bits_[(h >> 6) % kWords] >> (h & 63)) & 1) != 0; }

 private:
  static constexpr size_t kWords = 1024;
  std::vector<uint64_t> bits_ = std::vector<uint64_t>(kWords);
};

EntryListPtr build_whole(std::vector<Json> entries, LogState& log, const UseTallies& tallies) {
  // Room for the lines appended later, so the first of them moves no key.
  const size_t room = entries.size() + entries.size() / 8 + 64;
  log.raw_keys.reserve(room);
  log.keys.reserve(room);
  log.key_hashes.reserve(2 * room);
  KeyFilter used;
  for (const auto& item : tallies) used.add(item.first);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string raw = key_of(entries[i]);
    std::string key = fold_entry(entries[i], raw, log.folds);
    set_keys(log, i, std::move(raw), std::move(key));
    if (!used.may_hold(log.keys[i])) continue;
    if (const UseTally* t = tally_for(log.keys[i], tallies)) apply_tally(entries[i], *t);
  }
  auto block = std::make_shared<const std::vector<Json>>(std::move(entries));
  auto list = std::make_shared<EntryList>();
  list->reserve(block->size());
  for (const Json& e : *block) list->emplace_back(block, &e);
  return list;
}

// The previous list with the new entries added and the entries whose folds or use counts
// changed decoded again; nullopt when a line cannot be read back or so many changed that the log
// is better read whole.
std::optional<EntryListPtr> build_changed(const EntryList& before, std::vector<Json> fresh,
                                          LogState& log, const std::unordered_set<std::string>& ops,
                                          const UseTallies& tallies, const UsesChange& uses,
                                          int fd) {
  const size_t old_n = before.size();
  std::vector<size_t> changed;
  if (!ops.empty() || !uses.touched.empty()) {
    // Few keys are named: most entries are passed over by the hashes of their keys alone.
    FewKeys named;
    for (const std::string& key : ops) named.add(key);
    for (const std::string& key : uses.touched) named.add(key);
    for (size_t i = 0; i < old_n; ++i) {
      if (!named.may_hold(log.key_hashes[2 * i]) && !named.may_hold(log.key_hashes[2 * i + 1])) continue;
      const bool by_ops = ops.count(log.raw_keys[i]) > 0 || ops.count(log.keys[i]) > 0;
      if (by_ops || uses.touched.count(log.keys[i]) > 0) changed.push_back(i);
    }
  }
  // Reading many entries back one by one costs more than reading the log whole.
  if (changed.size() > std::max<size_t>(256, old_n / 8)) return std::nullopt;
  auto list = std::make_shared<EntryList>(before);
  for (const size_t i : changed) {
    std::optional<Json> e = reread_entry(fd, log.spans[i]);
    if (!e) return std::nullopt;
    set_keys(log, i, log.raw_keys[i], fold_entry(*e, log.raw_keys[i], log.folds));
    if (const UseTally* t = tally_for(log.keys[i], tallies)) apply_tally(*e, *t);
    (*list)[i] = std::make_shared<const Json>(std::move(*e));
  }
  for (Json& e : fresh) {
    std::string raw = key_of(e);
    std::string key = fold_entry(e, raw, log.folds);
    if (const UseTally* t = tally_for(key, tallies)) apply_tally(e, *t);
    set_keys(log, log.keys.size(), std::move(raw), std::move(key));
    list->push_back(std::make_shared<const Json>(std::move(e)));
  }
  return list;
}

// A descriptor of its own of the open file `fd`, to keep the file; null when none can be had (the
// file is then only compared by its number, as before any was kept).
std::shared_ptr<const files::Fd> pin_of(int fd) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return dup < 0 ? nullptr : std::make_shared<const files::Fd>(dup);
}

// Brings the slot up to the files behind `log` and `uses`; the caller holds slot.update. Throws
// LogReadError when the log cannot be read; the slot is then left to be read whole next time.
EntryListPtr refresh(const std::string& path, Slot& slot, const Source& log,
                     const std::optional<Source>& uses,
                     const std::optional<files::FileIdent>& uses_id) {
  LogState& st = slot.log;
  LogLines lines;
  bool whole = !st.valid || !slot.current || !log.same_file(st.ident, st.generation) ||
               log.ident.size < st.ident.size ||
               static_cast<uint64_t>(log.ident.size) < st.mark.resume ||
               (log.ident.size == st.ident.size && !(log.ident == st.ident));
  // An unchanged identity taken too recently to prove anything: the bytes must agree.
  if (!whole && log.ident == st.ident && st.racy && !still_there(log.fd, st.mark)) whole = true;
  if (!whole && !(log.ident == st.ident)) {
    const Grew grew = read_appended(log, st, lines);
    if (grew == Grew::failed) {
      st.valid = false;
      throw LogReadError(path, errno);
    }
    whole = grew == Grew::no || lines.marker_changed;
  }
  if (whole) {
    lines = LogLines();
    if (!read_whole(log, st, lines)) {
      const int err = errno;
      st.valid = false;
      throw LogReadError(path, err);
    }
  }
  st.racy = recent(log.ident);
  UsesChange uses_change;
  refresh_uses(uses, st, whole, slot.uses, uses_change);
  EntryListPtr list;
  const bool nothing_new =
      !whole && lines.entries.empty() && lines.touched.empty() && uses_change.touched.empty();
  if (nothing_new) list = slot.current;  // checked, unchanged: the same snapshot
  if (!whole && !list) {
    auto changed = build_changed(*slot.current, std::move(lines.entries), st, lines.touched,
                                 slot.uses.tallies, uses_change, log.fd);
    if (changed) list = std::move(*changed);
  }
  if (!list) {
    if (!whole) {
      // Not worth building from the previous list: start over from the whole file.
      lines = LogLines();
      if (!read_whole(log, st, lines)) {
        const int err = errno;
        st.valid = false;
        throw LogReadError(path, err);
      }
      read_uses_whole(uses, st, slot.uses, nullptr);
    }
    list = build_whole(std::move(lines.entries), st, slot.uses.tallies);
  }
  // The list it replaces is let go of off this thread: a load does not wait for its freeing. It
  // is handed over once the published view no longer holds it, so that the last hold on it is
  // the freeing thread's, never this one's.
  EntryListPtr replaced = std::exchange(slot.current, list);
  // The files read are kept open from before the list is published until the next refresh has
  // published its own: no file published as read can be replaced by one with its number.
  auto log_pin = std::exchange(slot.log_pin, pin_of(log.fd));
  auto uses_pin = std::exchange(slot.uses_pin, uses ? pin_of(uses->fd) : nullptr);
  {
    std::lock_guard lock(slot.view);
    const bool racy = st.racy || (uses_id && recent(*uses_id));
    slot.published = Published{log.ident, uses_id, racy, list};
  }
  deferred_free::release(std::move(replaced));
  return list;
}

std::optional<Source> source_of(int fd) {
  if (fd < 0) return std::nullopt;
  auto id = files::fd_ident(fd);
  if (!id) return std::nullopt;
  long generation = 0;  // the kernel fills the low 32 bits
  if (::ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) generation = 0;
  return Source{fd, *id, static_cast<uint64_t>(static_cast<uint32_t>(generation))};
}

// What a load compares uses.jsonl by: its descriptor's identity, or, when it cannot be opened,
// what stat says (a file that cannot be opened has no lines to give until it changes).
std::optional<files::FileIdent> uses_ident(const std::optional<Source>& src,
                                           const std::string& upath) {
  return src ? std::optional(src->ident) : files::confined::ident(upath);
}

std::atomic<LoadStepHook> g_load_step_hook{nullptr};

void load_step(const char* step) {
  if (LoadStepHook hook = g_load_step_hook.load()) hook(step);
}

// A loaded list and the memo slot it came from; no slot when there is no log to read.
struct Loaded {
  EntryListPtr list;
  std::shared_ptr<Slot> slot;
};

Loaded load_with_slot(const std::string& path) {
  const auto log_id = _file_ident(path);
  if (!log_id) {
    // A folder or a FIFO in the log's place cannot be read, which is no empty log.
    if (files::refused(errno) && !absent(errno)) throw LogReadError(path, errno);
    return {empty_list(), nullptr};
  }
  const std::string upath = uses_path(path);
  std::shared_ptr<Slot> slot = memo_slot(path);
  load_step("slot");
  if (EntryListPtr hit = slot->hit(*log_id, files::confined::ident(upath))) return {hit, slot};
  // A first read ends here, whichever way: a later load of the path finds the stored slot, or
  // (after a failure) makes another.
  struct FirstRead {
    const std::string& path;
    const std::shared_ptr<Slot>& slot;
    ~FirstRead() { first_read_over(path, slot); }
  } first_read{path, slot};
  const uint64_t arrived = slot->begun.load();
  std::lock_guard update(slot->update);
  if (slot->refreshed > arrived && slot->current) return {slot->current, slot};
  const uint64_t turn = ++slot->begun;
  const Fd log_fd(open_read(path));
  if (log_fd.get() < 0) {
    if (absent(errno)) return {empty_list(), nullptr};  // gone since the stat
    throw LogReadError(path, errno);
  }
  const std::optional<Source> log = source_of(log_fd.get());
  if (!log) throw LogReadError(path, errno);
  const Fd uses_fd(open_read(upath));
  const std::optional<Source> uses = source_of(uses_fd.get());
  const std::optional<files::FileIdent> uses_id = uses_ident(uses, upath);
  // Another thread may have brought the slot to these very files while we waited.
  if (EntryListPtr hit = slot->hit(log->ident, uses_id)) return {hit, slot};
  load_step("opened");
  EntryListPtr list = refresh(path, *slot, *log, uses, uses_id);
  slot->refreshed = turn;
  memo_stored(path, slot);
  load_step("stored");
  return {list, slot};
}

}  // namespace

void _set_load_step_hook(LoadStepHook hook) { g_load_step_hook = hook; }

EntryListPtr load_entries(const std::string& path) { return load_with_slot(path).list; }

namespace {

// The current entries of `all`. The entries a refresh kept from an earlier list stay where they
// were, so those of `earlier` at the same position are known without reading them again.
std::shared_ptr<const CurrentView> current_view_of(const EntryListPtr& all, const CurrentView* earlier) {
  auto view = std::make_shared<CurrentView>();
  view->all = all;
  view->live.resize(all->size());
  auto list = std::make_shared<EntryList>();
  list->reserve(earlier && earlier->list ? std::max(earlier->list->size(), all->size() / 2) : all->size());
  const EntryList* before = earlier ? earlier->all.get() : nullptr;
  const size_t same_until = before ? std::min(before->size(), all->size()) : 0;
  for (size_t i = 0; i < all->size(); ++i) {
    const EntryPtr& e = (*all)[i];
    const bool live = i < same_until && (*before)[i].get() == e.get() ? earlier->live[i] : is_current(*e);
    view->live[i] = live;
    if (live) list->push_back(e);
  }
  view->list = std::move(list);
  return view;
}

}  // namespace

EntryListPtr load_current(const std::string& path) {
  const EntryListPtr all = load_entries(path);
  const std::shared_ptr<Slot> slot = memo_find(path);
  if (!slot) return std::make_shared<const EntryList>(current_entries(*all));
  std::lock_guard lock(slot->current_mu);
  const std::shared_ptr<const CurrentView> last = slot->current_view;
  if (last && last->all == all) return last->list;
  std::shared_ptr<const CurrentView> view = current_view_of(all, last.get());
  deferred_free::release(std::exchange(slot->current_view, view));
  return view->list;
}

bool holds_entry(const std::string& path, std::string_view id) {
  if (id.empty()) return false;
  const Loaded loaded = load_with_slot(path);
  const EntryList& entries = *loaded.list;
  if (entries.empty()) return false;
  const std::string key = "s" + std::string(id);
  if (loaded.slot) {
    std::lock_guard lock(loaded.slot->update);
    const LogState& st = loaded.slot->log;
    // The slot the load used holds at least what the load read: its keys are those of these
    // entries or of later ones. (The slot the memo holds for the path by now may hold less: one
    // evicted while its refresh ran is stored again when that refresh ends.) The keys' hashes
    // are one flat array, walked without touching an entry.
    if (st.valid && st.keys.size() >= entries.size()) {
      const uint32_t h = key_hash(key);
      for (size_t i = 0; i < st.keys.size(); ++i) {
        if (st.key_hashes[2 * i + 1] == h && st.keys[i] == key) return true;
      }
      return false;
    }
  }
  return std::any_of(entries.begin(), entries.end(), [&](const EntryPtr& e) {
    const Json& v = json::get(*e, "id");
    return v.is_string() && v.get_ref<const std::string&>() == id;
  });
}

namespace detail {

LockedRead read_locked(const std::string& path, const files::LockedFile* log,
                       const files::LockedFile* uses) {
  if (log == nullptr) return {empty_list(), 0};
  const std::optional<Source> log_src = source_of(log->fd());
  if (!log_src) throw LogReadError(path, errno);
  const std::optional<Source> uses_src = uses ? source_of(uses->fd()) : std::nullopt;
  Slot slot;  // of this read alone: a first read, of the whole files
  std::lock_guard update(slot.update);
  const EntryListPtr list = refresh(path, slot, *log_src, uses_src, uses_ident(uses_src, uses_path(path)));
  return {list, static_cast<uint64_t>(log_src->ident.size)};
}

}  // namespace detail

EntryList _parse_entries(const std::string& path) {
  const Fd fd(open_read(path));
  if (fd.get() < 0) {
    if (absent(errno)) return {};
    throw LogReadError(path, errno);
  }
  const std::optional<Source> src = source_of(fd.get());
  if (!src) throw LogReadError(path, errno);
  LogState st;
  LogLines lines;
  if (!read_whole(*src, st, lines)) throw LogReadError(path, errno);
  return *build_whole(std::move(lines.entries), st, {});
}

void _fold_uses(EntryList& entries, const std::string& upath) {
  const int fd = open_read(upath);
  if (fd < 0) return;
  UseTallies tallies;
  const bool ok = tally_lines(fd, 0, tallies, nullptr).has_value();
  ::close(fd);
  if (!ok) return;
  for (EntryPtr& e : entries) {
    const UseTally* t = tally_for(key_of(*e), tallies);
    if (t == nullptr) continue;
    Json copy = *e;
    apply_tally(copy, *t);
    e = std::make_shared<const Json>(std::move(copy));
  }
}

bool is_current(const Json& entry) { return json::is_empty(json::get(entry, "valid_to")); }

EntryList current_entries(const EntryList& entries) {
  EntryList out;
  for (const EntryPtr& e : entries) {
    if (is_current(*e)) out.push_back(e);
  }
  return out;
}

}  // namespace talvoreen::fact_vault
