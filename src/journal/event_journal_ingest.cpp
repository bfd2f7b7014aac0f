// Journal appends: de-duplicated, one locked write per call, whole transcripts in batches.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files.hpp"
#include "journal/event_journal.hpp"
#include "journal/event_journal_json.hpp"

namespace talvoreen::event_journal {


namespace {

constexpr size_t kBatchLines = 400;
constexpr size_t kReadChunk = 1 << 20;

// Whether an event goes into the journal, judged against what the journal holds for its tid.
bool is_news(const KnownMap& known, const std::string& tid, const Json& ok) {
  const auto hit = known.find(tid);
  if (hit == known.end()) return true;
  return hit->second.is_null() && !ok.is_null();
}

// Splits text-mode lines (LF, CR LF or a lone CR end a line) off a file read in chunks.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Appends the next line to `out` with "\n" as its end (none on a last line without one);
  // false at the end of the file or on a read error (failed() tells them apart).
  bool next(std::string& out) {
    for (;;) {
      const size_t end = line_end();
      const bool cr_at_edge = end != std::string::npos && buf_[end] == '\r' &&
                              end + 1 == buf_.size() && !eof_;
      if (end != std::string::npos && !cr_at_edge) {
        out.append(buf_, pos_, end - pos_);
        out += '\n';
        pos_ = end + 1;
        if (buf_[end] == '\r' && pos_ < buf_.size() && buf_[pos_] == '\n') ++pos_;
        return true;
      }
      if (eof_) {
        if (pos_ >= buf_.size()) return false;
        out.append(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        return true;
      }
      if (!fill()) return false;
    }
  }
  bool failed() const { return failed_; }

 private:
  // The first "\n" or "\r" from pos_, found with two memchr scans rather than byte by byte.
  size_t line_end() const {
    const char* start = buf_.data() + pos_;
    const size_t left = buf_.size() - pos_;
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', left));
    const size_t span = lf ? static_cast<size_t>(lf - start) : left;
    const auto* cr = static_cast<const char*>(std::memchr(start, '\r', span));
    if (cr) return pos_ + static_cast<size_t>(cr - start);
    return lf ? pos_ + span : std::string::npos;
  }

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
  const auto id = files::confined::ident(lpath);
  if (!id) return known;
  const int64_t start = std::max<int64_t>(0, id->size - LEDGER_TAIL_CAP);
  files::ReadResult r = files::confined::read_from(lpath, static_cast<uint64_t>(start));
  if (!r.ok) return known;
  const detail::PaddedText tail(std::move(r.data));
  detail::JsonLines lines;
  // The first line is usually cut by the start offset; it does not decode and is skipped.
  for (const std::string_view line : files::split_lines_lf(tail.text())) {
    const std::optional<Json> rec = lines.parse(line);
    if (!rec || !rec->is_object()) continue;
    const Json& tid = json::get(*rec, "tid");
    if (!json::is_set(tid) || !tid.is_string()) continue;
    known[tid.get<std::string>()] = json::get(*rec, "ok");
  }
  return known;
}

namespace {

// The number of lines appended; nullopt when they could not be written.
std::optional<int64_t> ingest_text(const std::string& mem_dir, const detail::PaddedText& text,
                                   bool backfill, KnownMap* known, WaitingCalls* waiting) {
  try {
    const std::vector<Json> events =
        detail::parse_padded(text, backfill, root_for_mem_dir(mem_dir), waiting);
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
    if (!files::confined::make_dirs(mem_dir)) return std::nullopt;
    // Under the file's lock, so that no compaction renames a new journal over the one written
    // to; a torn line left by a killed writer gets its line end first, and a failed append is
    // cut back to the old end.
    if (!files::confined::append_locked(lpath, block, 0644, false)) return std::nullopt;
    return lines;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

int64_t ingest_raw(const std::string& mem_dir, std::string_view raw_text, bool backfill,
                   KnownMap* known, WaitingCalls* waiting) {
  try {
    return ingest_text(mem_dir, detail::PaddedText::copy_of(raw_text), backfill, known, waiting)
        .value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

std::optional<int64_t> ingest_raw_checked(const std::string& mem_dir, std::string_view raw_text) {
  try {
    return ingest_text(mem_dir, detail::PaddedText::copy_of(raw_text), false, nullptr, nullptr);
  } catch (const std::exception&) {
    return 0;
  }
}

int64_t ingest_file(const std::string& mem_dir, const std::string& path) {
  int64_t n = 0;
  KnownMap known = _known_tids(ledger_path(mem_dir));
  WaitingCalls waiting;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 0;
  LineReader reader(fd);
  std::string batch;
  size_t lines = 0;
  // Bytes that are not UTF-8 are replaced when the batch is parsed; lines end at ASCII bytes,
  // so a batch decodes exactly as its lines would one by one.
  // The batch's buffer is handed to the parse and taken back, so a large transcript is not
  // copied again batch by batch.
  const auto ingest_batch = [&] {
    batch.reserve(batch.size() + detail::PaddedText::kPadding);
    detail::PaddedText text(std::move(batch));
    n += ingest_text(mem_dir, text, true, &known, &waiting).value_or(0);
    batch = std::move(text).release();
    batch.clear();
    lines = 0;
  };
  while (reader.next(batch)) {
    if (++lines == kBatchLines) ingest_batch();
  }
  if (!reader.failed() && lines > 0) ingest_batch();
  ::close(fd);
  return n;
}

}  // namespace talvoreen::event_journal
