// Managed blocks: the marked spans the wiring owns in Markdown, TOML and JSON files of others.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/user_files.hpp"
#include "wiring/host_wiring.hpp"
#include "wiring/toml_reader.hpp"

namespace talvoreen::wiring {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  throw WiringError(what + " " + path + ": " + std::strerror(err));
}

// A folder's real path, or nullopt when it cannot be resolved.
std::optional<std::filesystem::path> real_dir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(dir.empty() ? "." : dir, ec);
  if (ec) return std::nullopt;
  return p;
}

bool lies_inside(const std::filesystem::path& p, const std::filesystem::path& dir) {
  return std::mismatch(dir.begin(), dir.end(), p.begin(), p.end()).first == dir.end();
}

// Writes `text` over the file, following a link at the path; with `confine`, only when the file
// that gets the text lies in that folder.
void write_text(const std::string& path, std::string_view text,
                const std::optional<std::string>& confine) {
  if (confine) {
    const std::optional<std::string> target = user_files::link_target(path);
    if (!target) fail("cannot follow", path, errno);
    const auto root = real_dir(*confine);
    const auto where = real_dir(files::dirname(*target));
    if (!root || !where || !lies_inside(*where, *root)) {
      throw WiringError("refusing to write " + path + ": it leads out of " + *confine);
    }
  }
  if (!user_files::replace(path, text)) fail("cannot write", path, errno);
}

// The line end a file's text uses, which the lines the wiring adds take too: CR LF when its first
// line ends so, else LF.
std::string_view line_end_of(std::string_view txt) {
  const size_t lf = txt.find('\n');
  return lf != std::string_view::npos && lf > 0 && txt[lf - 1] == '\r' ? "\r\n" : "\n";
}

// `content` with every line end (LF, CR LF or a lone CR) written as `eol`.
std::string with_line_ends(std::string_view content, std::string_view eol) {
  std::string out;
  out.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (c != '\r' && c != '\n') {
      out += c;
      continue;
    }
    out += eol;
    if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
  }
  return out;
}

// Where a block stands in a text: from its begin marker to past its end marker.
struct Span {
  size_t begin = 0;
  size_t after = 0;
};

// The first Markdown block. A begin marker that no end marker follows, or that another begin
// marker follows before the end marker, opens nothing: it is the user's text, and stays.
std::optional<Span> find_block(std::string_view txt, std::string_view begin_marker,
                               std::string_view end_marker) {
  const size_t first = txt.find(begin_marker);
  if (first == std::string_view::npos) return std::nullopt;
  // An end marker that stands before the begin marker closes nothing.
  const size_t end = txt.find(end_marker, first + begin_marker.size());
  if (end == std::string_view::npos) return std::nullopt;
  return Span{txt.rfind(begin_marker, end - begin_marker.size()), end + end_marker.size()};
}

std::string make_block(std::string_view begin_marker, std::string_view content,
                       std::string_view end_marker, std::string_view eol) {
  std::string block(begin_marker);
  block += eol;
  block += with_line_ends(text::rstrip(content), eol);
  block += eol;
  block += end_marker;
  return block;
}

// The length of the line end ("\r\n" or "\n") that starts at `at`; 0 where none does.
size_t line_end_at(std::string_view txt, size_t at) {
  if (txt.substr(at).starts_with("\r\n")) return 2;
  return at < txt.size() && txt[at] == '\n' ? 1 : 0;
}

// The length of the line end that ends just before `at`; 0 where none does.
size_t line_end_before(std::string_view txt, size_t at) {
  if (at == 0 || txt[at - 1] != '\n') return 0;
  return at >= 2 && txt[at - 2] == '\r' ? 2 : 1;
}

// `rest` with `block` on lines of its own before it: one blank line between them, none when the
// rest is empty. without_block takes exactly these line ends away again.
std::string block_before(std::string_view block, std::string_view rest, std::string_view eol) {
  std::string out(block);
  out += eol;
  if (!rest.empty()) out += std::string(eol) + std::string(rest);
  return out;
}

// `rest` with `block` on lines of its own after it. Only the one line end that starts the block's
// line is put between them, whatever the rest ends with, so that without_block can take exactly
// that away: a rest ending in a line end gets a blank line before the block, one without it none.
std::string block_after(std::string_view rest, std::string_view block, std::string_view eol) {
  std::string out(rest);
  if (!rest.empty()) out += eol;
  out += block;
  out += eol;
  return out;
}

// The line end the block at `span` was written with: the one that ends its begin marker's line.
std::string_view block_line_end(std::string_view txt, const Span& span) {
  const size_t lf = txt.find('\n', span.begin);
  if (lf == std::string_view::npos || lf >= span.after) return "\n";
  return lf > span.begin && txt[lf - 1] == '\r' ? "\r\n" : "\n";
}

// The length of `eol` where it starts at `at` (or else of whatever line end starts there).
size_t written_end_at(std::string_view txt, size_t at, std::string_view eol) {
  return txt.substr(at).starts_with(eol) ? eol.size() : line_end_at(txt, at);
}

// The length of `eol` where it ends just before `at` (or else of whatever line end ends there).
size_t written_end_before(std::string_view txt, size_t at, std::string_view eol) {
  if (at >= eol.size() && txt.substr(at - eol.size(), eol.size()) == eol) return eol.size();
  return line_end_before(txt, at);
}

// `txt` without the block at `span`. The block goes with the line ends that block_before and
// block_after put around it, in the line end the block was written with: its own line end and
// the blank line after it, or, for a block that ends the text, the line end before it. Every
// other byte stays as it was, so that a write and a removal give the user's text back byte for
// byte, a text that ends in a lone CR included.
std::string without_block(std::string_view txt, const Span& span) {
  const std::string_view eol = block_line_end(txt, span);
  size_t begin = span.begin;
  size_t after = span.after;
  const size_t own = written_end_at(txt, after, eol);
  after += own;
  if (after == txt.size()) {
    begin -= written_end_before(txt, begin, eol);
  } else if (own > 0) {
    after += written_end_at(txt, after, eol);
  }
  return std::string(txt.substr(0, begin)) + std::string(txt.substr(after));
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A marker line of a TOML text: from the line's start to its line end.
struct MarkerLine {
  size_t start = 0;
  size_t end = 0;
  bool begins = false;
};

// The TOML marker lines: a marker alone on its line (spaces and tabs around it aside) on a line
// that begins between top-level statements. A marker inside a user's multi-line string, array or
// inline table (a comment between an array's elements, say), or after other text on its line, is
// the user's text. Past a place where the text stops reading as TOML its lines are not known, and
// a whole marker line there counts: a block still comes out of a broken file.
std::vector<MarkerLine> toml_marker_lines(std::string_view txt) {
  const TomlPlaces places = toml_places(txt);
  std::vector<MarkerLine> out;
  for (size_t start = txt.starts_with(kBom) ? kBom.size() : 0; start < txt.size();) {
    const size_t lf = std::min(txt.find('\n', start), txt.size());
    const size_t end = lf > start && txt[lf - 1] == '\r' ? lf - 1 : lf;
    const std::string line = text::strip_chars(txt.substr(start, end - start), " \t");
    const bool begins = line == TOML_BEGIN;
    if ((begins || line == TOML_END) && places.top_level_line(start)) {
      out.push_back({start, end, begins});
    }
    start = lf + 1;
  }
  return out;
}

// The TOML blocks, in order (the Codex entry may stand in two): each from a begin marker line to
// the first end marker line after it. A begin marker line that another follows before the end
// marker line, or that none closes, opens nothing; an end marker line that no begin marker line
// opened closes nothing: both are the user's text, and stay.
std::vector<Span> toml_blocks(std::string_view txt) {
  std::vector<Span> out;
  std::optional<size_t> open;
  for (const MarkerLine& marker : toml_marker_lines(txt)) {
    if (marker.begins) {
      open = marker.start;
    } else if (open) {
      out.push_back(Span{*open, marker.end});
      open.reset();
    }
  }
  return out;
}

// The text without any of its TOML blocks; nullopt when it has none.
std::optional<std::string> without_toml_blocks(std::string_view txt) {
  const std::vector<Span> blocks = toml_blocks(txt);
  if (blocks.empty()) return std::nullopt;
  std::string out(txt);
  // From the last block back, so the places of those before it stay as found.
  for (auto span = blocks.rbegin(); span != blocks.rend(); ++span) out = without_block(out, *span);
  return out;
}

}  // namespace

namespace {

// The whole file, links followed; a FIFO or device is refused rather than waited on.
files::ReadResult read_whole(const std::string& path) {
  return files::read_regular(path, std::numeric_limits<uint64_t>::max());
}

}  // namespace

std::optional<std::string> _read_text(const std::string& path) {
  files::ReadResult read = read_whole(path);
  if (!read.ok) return std::nullopt;
  text::require_utf8(read.data, path);
  return std::move(read.data);
}

std::string _text_to_rewrite(const std::string& path) {
  files::ReadResult read = read_whole(path);
  if (read.missing()) return {};
  if (!read.ok) fail("cannot read", path, read.err);
  text::require_utf8(read.data, path);
  return std::move(read.data);
}

void write_md_block(const std::string& path, std::string_view content,
                    const std::optional<std::string>& confine) {
  const std::string txt = _text_to_rewrite(path);
  const std::optional<Span> span = find_block(txt, MD_BEGIN, MD_END);
  // The user's own line ends decide, not those of a block already there: writing again changes
  // nothing.
  const std::string_view eol = line_end_of(span ? without_block(txt, *span) : txt);
  const std::string block = make_block(MD_BEGIN, content, MD_END, eol);
  std::string out;
  if (span) {
    out = txt.substr(0, span->begin) + block + txt.substr(span->after);
  } else {
    out = block_after(txt, block, eol);
  }
  write_text(path, out, confine);
}

void remove_md_block(const std::string& path, const std::optional<std::string>& confine) {
  const std::optional<std::string> txt = _read_text(path);
  if (!txt) return;
  const auto span = find_block(*txt, MD_BEGIN, MD_END);
  if (!span) return;
  write_text(path, without_block(*txt, *span), confine);
}

std::string strip_toml_block(std::string_view txt) {
  return text::strip(without_toml_blocks(txt).value_or(std::string(txt)));
}

TomlText _toml_text(std::string_view txt) {
  TomlText out;
  if (txt.starts_with(kBom)) {
    out.bom = kBom;
    txt.remove_prefix(kBom.size());
  }
  out.rest = without_toml_blocks(txt).value_or(std::string(txt));
  // The user's own line ends decide, not those of the blocks already there.
  out.eol = line_end_of(out.rest);
  return out;
}

std::string _toml_layout(const TomlText& file, std::optional<std::string_view> top,
                         std::optional<std::string_view> end) {
  std::string out = file.rest;
  if (top) out = block_before(make_block(TOML_BEGIN, *top, TOML_END, file.eol), out, file.eol);
  if (end) out = block_after(out, make_block(TOML_BEGIN, *end, TOML_END, file.eol), file.eol);
  return file.bom + out;
}

std::string _toml_blank_blocks(std::string_view txt) {
  std::string out(txt);
  const std::vector<Span> blocks = toml_blocks(txt);
  // From the last block back, so the places of those before it stay as found.
  for (auto span = blocks.rbegin(); span != blocks.rend(); ++span) {
    std::string line_ends;
    for (size_t i = span->begin; i < span->after; ++i) {
      if (out[i] == '\r' || out[i] == '\n') line_ends += out[i];
    }
    out.replace(span->begin, span->after - span->begin, line_ends);
  }
  return out;
}

void _write_file(const std::string& path, std::string_view txt) {
  const std::string dir = files::dirname(path);
  if (!dir.empty() && !files::make_dirs(dir)) fail("cannot make the folder", dir, errno);
  write_text(path, txt, std::nullopt);
}

void write_toml_block(const std::string& path, std::string_view content, bool prepend) {
  const TomlText file = _toml_text(_text_to_rewrite(path));
  std::optional<std::string_view> top;
  std::optional<std::string_view> end;
  (prepend ? top : end) = content;
  _write_file(path, _toml_layout(file, top, end));
}

void remove_toml_block(const std::string& path) {
  const std::optional<std::string> txt = _read_text(path);
  if (!txt) return;
  const std::optional<std::string> rest = without_toml_blocks(*txt);
  if (!rest) return;
  write_text(path, *rest, std::nullopt);
}

void _edit_json(const std::string& path, const std::function<void(Json&)>& mutate) {
  const files::ReadResult read = read_whole(path);
  if (!read.ok && !read.missing()) fail("cannot read", path, read.err);
  Json value = Json::object();
  // A file holding nothing but white space has nothing to lose; anything else must parse.
  if (read.ok && !text::strip(text::decode_lossy(read.data)).empty()) {
    std::optional<Json> parsed = json::parse(read.data);
    if (!parsed) throw WiringError("refusing to edit " + path + ": it is not valid JSON");
    value = std::move(*parsed);
  }
  mutate(value);
  const std::string out =
      value.dump(2, ' ', /*ensure_ascii=*/true, Json::error_handler_t::strict) + "\n";
  _write_file(path, out);
}

}  // namespace talvoreen::wiring
