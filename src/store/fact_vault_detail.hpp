#pragma once
// Internals shared by the memory store's source files: padded reads, line splitting and
// decoding, use-line rules, count arithmetic and the record of folded use lines.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/arith.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "store/fact_vault.hpp"

namespace simdjson::dom {
class element;
class parser;
}  // namespace simdjson::dom

namespace talvoreen::fact_vault::detail {

using UsesBatch = LogSnapshot::UsesBatch;
using files::Fd;

inline constexpr std::string_view kLogName = "memory.jsonl";
inline constexpr mode_t kLogMode = 0644;      // files made by appends (and the cut of uses.jsonl)
inline constexpr mode_t kRewriteMode = 0666;  // the compacted log and the merged roll-up log

// Creates the folder of `path` with its missing parents; true when it exists afterwards.
bool ensure_parent(const std::string& path);

// ---- Reading

// Bytes read from a file descriptor, followed by padding that the fast decoder may read past
// the end of a line.
class Bytes {
 public:
  std::string_view view() const { return {data_.get(), size_}; }
  // Reads from `offset` to the end of the file (which may have grown since `expected` was
  // measured), or at most `limit` bytes. False, with errno set, on a read error.
  bool read(int fd, uint64_t offset, uint64_t expected,
            std::optional<uint64_t> limit = std::nullopt);

 private:
  void grow(size_t want);
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;  // usable bytes, padding excluded
};

// Opens `path`, a file of a memory folder, read-only; -1 (errno kept) when it cannot be opened
// or is refused.
int open_read(const std::string& path);
// Whether an open failed for want of the file: missing, or refused for where it leads (a link,
// a folder of another user), which reads as missing.
bool absent(int err);
// The whole file through a descriptor, or at `path`; false (errno kept) on an error.
bool read_fd(int fd, Bytes& out);
bool read_path(const std::string& path, Bytes& out);

// Calls f(line, next, terminated) for each line of `text` in order, as text-mode reading splits
// them (at LF, CR LF or a lone CR): `line` without its end, `next` the offset just after it, and
// whether an end followed it (false only for a last line without one).
template <class F>
void for_each_line(std::string_view text, F&& f) {
  const char* base = text.data();
  const size_t n = text.size();
  size_t pos = 0;
  while (pos < n) {
    const auto* lf = static_cast<const char*>(std::memchr(base + pos, '\n', n - pos));
    const size_t seg_end = lf ? static_cast<size_t>(lf - base) : n;
    // Our own lines never hold a raw CR, so the search for one is short and almost always fails.
    const auto* cr = static_cast<const char*>(std::memchr(base + pos, '\r', seg_end - pos));
    if (!cr) {
      const size_t next = lf ? seg_end + 1 : n;
      f(text.substr(pos, seg_end - pos), next, lf != nullptr);
      pos = next;
      continue;
    }
    const size_t at = static_cast<size_t>(cr - base);
    const size_t next = (lf && at + 1 == seg_end) ? seg_end + 1 : at + 1;  // CR LF, or a lone CR
    f(text.substr(pos, at - pos), next, true);
    pos = next;
  }
}

// ---- Grown files

// Marks `resume` as where the last read of `fd` stopped; false (errno kept) on a read error.
bool set_mark(int fd, uint64_t resume, ReadMark& mark);
// Whether the bytes a mark recorded are still where they were: the file only grew since.
bool still_there(int fd, const ReadMark& mark);

// White space stripped at both ends (Unicode white space, as the store's readers strip lines);
// the common all-ASCII case needs no copy.
std::string_view trim_line(std::string_view s, std::string& scratch);

// Decodes single lines exactly as json::parse does (nullopt where it refuses one), through
// simdjson when the line is followed by padding and the two give the same value.
class LineDecoder {
 public:
  LineDecoder();
  ~LineDecoder();
  LineDecoder(const LineDecoder&) = delete;
  LineDecoder& operator=(const LineDecoder&) = delete;
  // `padded`: the line lies in a Bytes buffer, so bytes past its end may be read.
  std::optional<Json> decode(std::string_view line, bool padded);
  // simdjson's parse of a padded line, valid until the next call; false where simdjson refuses
  // the line (the strict reader then decides).
  bool parse_fast(std::string_view line, simdjson::dom::element& root);
  // Our value of a parsed element; false where the strict reader would read the text otherwise
  // (a repeated key, nesting past its cap).
  static bool to_json(const simdjson::dom::element& el, Json& out);

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
};

// ---- Ids and counts

inline bool is_text(const Json& v, std::string_view s) {
  return v.is_string() && v.get_ref<const std::string&>() == s;
}

// Ids match as equal JSON values: texts by their characters, numbers by value (1, 1.0 and true
// are one id). Lists and maps cannot be ids: nullopt.
std::optional<std::string> id_key(const Json& v);

// A stored count as the base of a sum: empty, negative or non-numeric values count 0, values
// beyond the integer range the largest integer; a fraction is cut toward zero.
int64_t count_base(const Json& v);
using arith::add_saturated;

// The current time, read once per pass for lines that carry none.
class LazyNow {
 public:
  const std::string& get();

 private:
  std::string value_;
};

// A use line that counts: its entry's id key and its time (the line's `at`, or now when it has
// none). Lines that are not objects, whose `use` is empty, a list or a map, or whose `at` is set
// but not text, count for nothing, in the fold and the roll-up alike.
std::optional<std::pair<std::string, Json>> counted_use(const Json& line, LazyNow& now);

// ---- The record of folded use lines

inline constexpr std::string_view kUsesFoldedKey = "uses_folded";

Json batch_json(const UsesBatch& batch);
std::optional<UsesBatch> batch_from(const Json& v);
// Whether `batch` describes the first bytes of `uses`, the content of the uses.jsonl with inode
// `inode`.
bool batch_applies(const UsesBatch& batch, uint64_t inode, std::string_view uses);
// The record a log line carries (its first key is "uses_folded"), or nullopt.
std::optional<UsesBatch> marker_of(const Json& line);

// ---- Compaction's read

// The entries of the log whose descriptors the caller holds locked, read from those very files
// and not taken from the memo: a rewrite writes back what these bytes hold, and a file renamed
// over the log can bring back the identity (inode number, size, time) of one the memo read.
struct LockedRead {
  EntryListPtr entries;
  uint64_t log_size = 0;
};
LockedRead read_locked(const std::string& path, const files::LockedFile* log,
                       const files::LockedFile* uses);

}  // namespace talvoreen::fact_vault::detail
