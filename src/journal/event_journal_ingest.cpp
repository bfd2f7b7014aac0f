// Journal appends: de-duplicated, one write per call under the journal's lock.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"
#include "journal/event_journal.hpp"

namespace talvoreen::event_journal {

std::mutex _LEDGER_WRITE_LOCK;

namespace {

constexpr size_t kBatchLines = 400;
constexpr size_t kReadChunk = 1 << 20;

// Whether an event goes into the journal, judged against what the journal holds for its tid.
bool is_news(const KnownMap& known, const std::string& tid, const Json& ok) {
  const auto hit = known.find(tid);
  if (hit == known.end()) return true;
  return hit->second.is_null() && !ok.is_null();
}

// Splits text-mode lines (LF, CR LF or a lone CR end a line) off a stream of chunks; each line
// is handed on with "\n" as its end.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line with its "\n" (none on a last line without one); nullopt at the end of the
  // file or on a read error (failed() tells them apart).
  std::optional<std::string> next() {
    for (;;) {
      const size_t end = buf_.find_first_of("\r\n", pos_);
      const bool cr_at_edge = end != std::string::npos && buf_[end] == '\r' &&
                              end + 1 == buf_.size() && !eof_;
      if (end != std::string::npos && !cr_at_edge) {
        std::string line = buf_.substr(pos_, end - pos_) + "\n";
        pos_ = end + 1;
        if (buf_[end] == '\r' && pos_ < buf_.size() && buf_[pos_] == '\n') ++pos_;
        return line;
      }
      if (eof_) {
        if (pos_ >= buf_.size()) return std::nullopt;
        std::string line = buf_.substr(pos_);
        pos_ = buf_.size();
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }
  bool failed() const { return failed_; }

 private:
  bool fill() {
    buf_.erase(0, pos_);
    pos_ = 0;
    const size_t old = buf_.size();
    buf_.resize(old + kReadChunk);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + old, kReadChunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      failed_ = true;
      buf_.resize(old);
      return false;
    }
    buf_.resize(old + static_cast<size_t>(n));
    if (n == 0) eof_ = true;
    return true;
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

}  // namespace

KnownMap _known_tids(const std::string& lpath) {
  KnownMap known;
  const auto id = files::ident(lpath);
  if (!id) return known;
  const int64_t start = std::max<int64_t>(0, id->size - LEDGER_TAIL_CAP);
  const files::ReadResult r = files::read_from(lpath, static_cast<uint64_t>(start));
  if (!r.ok) return known;
  const std::string tail = detail::decode_lossy(r.data);
  // The first line is usually cut by the start offset; it does not decode and is skipped.
  for (const std::string_view line : files::split_lines_lf(tail)) {
    const std::optional<Json> rec = json::parse(line);
    if (!rec || !rec->is_object()) continue;
    const Json& tid = json::get(*rec, "tid");
    if (!json::is_set(tid) || !tid.is_string()) continue;
    known[tid.get<std::string>()] = json::get(*rec, "ok");
  }
  return known;
}

int64_t ingest_raw(const std::string& mem_dir, std::string_view raw_text, bool backfill,
                   KnownMap* known) {
  try {
    const std::vector<Json> events = parse_events(raw_text, backfill, root_for_mem_dir(mem_dir));
    if (events.empty()) return 0;
    const std::string lpath = ledger_path(mem_dir);
    KnownMap own;
    if (!known) {
      own = _known_tids(lpath);
      known = &own;
    }
    std::string block;
    int64_t lines = 0;
    for (const Json& e : events) {
      const std::string& tid = e["tid"].get_ref<const std::string&>();
      const Json& ok = e["ok"];
      if (!is_news(*known, tid, ok)) continue;
      block += json::render_line(e);
      ++lines;
      // At once, so that a second event of the tid in this call is judged against this one.
      (*known)[tid] = ok;
    }
    if (lines == 0) return 0;
    if (!files::make_dirs(mem_dir)) return 0;
    const std::lock_guard<std::mutex> hold(_LEDGER_WRITE_LOCK);
    // A failed append is cut back to the old end, so nothing half-written stays.
    if (!files::append_whole(lpath, block, 0644, false)) return 0;
    return lines;
  } catch (const std::exception&) {
    return 0;
  }
}

int64_t ingest_file(const std::string& mem_dir, const std::string& path) {
  int64_t n = 0;
  KnownMap known = _known_tids(ledger_path(mem_dir));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 0;
  LineReader reader(fd);
  std::string batch;
  size_t lines = 0;
  while (const std::optional<std::string> line = reader.next()) {
    batch += detail::decode_lossy(*line);
    if (++lines < kBatchLines) continue;
    n += ingest_raw(mem_dir, batch, true, &known);
    batch.clear();
    lines = 0;
  }
  if (!reader.failed() && lines > 0) n += ingest_raw(mem_dir, batch, true, &known);
  ::close(fd);
  return n;
}

}  // namespace talvoreen::event_journal
