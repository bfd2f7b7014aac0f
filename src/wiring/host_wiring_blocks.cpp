// Managed blocks: the marked spans the wiring owns in Markdown, TOML and JSON files of others.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/user_files.hpp"
#include "wiring/host_wiring.hpp"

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

// Where a block stands in a text: from its begin marker to past the first end marker after it,
// or to the end of the text when no end marker follows.
struct Span {
  size_t begin = 0;
  size_t after = 0;
  bool closed = false;
};

std::optional<Span> find_block(std::string_view txt, std::string_view begin_marker,
                               std::string_view end_marker) {
  const size_t begin = txt.find(begin_marker);
  if (begin == std::string_view::npos) return std::nullopt;
  // An end marker that stands before the begin marker closes nothing.
  const size_t end = txt.find(end_marker, begin + begin_marker.size());
  if (end == std::string_view::npos) return Span{begin, txt.size(), false};
  return Span{begin, end + end_marker.size(), true};
}

std::string make_block(std::string_view begin_marker, std::string_view content,
                       std::string_view end_marker) {
  std::string block(begin_marker);
  block += '\n';
  block += text::rstrip(content);
  block += '\n';
  block += end_marker;
  return block;
}

// The text around a block, joined with one line end.
std::string without_block(std::string_view txt, const Span& span) {
  return text::rstrip(txt.substr(0, span.begin)) + "\n" +
         text::lstrip_chars(txt.substr(span.after), "\n");
}

}  // namespace

std::optional<std::string> _read_text(const std::string& path) {
  const files::ReadResult read = files::read_all(path);
  if (!read.ok) return std::nullopt;
  text::require_utf8(read.data, path);
  std::string out;
  out.reserve(read.data.size());
  for (size_t i = 0; i < read.data.size(); ++i) {
    const char c = read.data[i];
    if (c != '\r') {
      out += c;
      continue;
    }
    out += '\n';
    if (i + 1 < read.data.size() && read.data[i + 1] == '\n') ++i;
  }
  return out;
}

void write_md_block(const std::string& path, std::string_view content,
                    const std::optional<std::string>& confine) {
  const std::string block = make_block(MD_BEGIN, content, MD_END);
  const std::string txt = _read_text(path).value_or("");
  std::string out;
  if (const auto span = find_block(txt, MD_BEGIN, MD_END); span && span->closed) {
    out = txt.substr(0, span->begin) + block + txt.substr(span->after);
  } else if (!text::strip(txt).empty()) {
    out = text::rstrip(txt) + "\n\n" + block + "\n";
  } else {
    out = block + "\n";
  }
  write_text(path, out, confine);
}

void remove_md_block(const std::string& path, const std::optional<std::string>& confine) {
  const std::optional<std::string> txt = _read_text(path);
  if (!txt) return;
  const auto span = find_block(*txt, MD_BEGIN, MD_END);
  if (!span) return;
  const std::string rest = text::strip(without_block(*txt, *span));
  write_text(path, rest.empty() ? rest : rest + "\n", confine);
}

std::string strip_toml_block(std::string_view txt) {
  const auto span = find_block(txt, TOML_BEGIN, TOML_END);
  if (!span) return text::strip(txt);
  return text::strip(without_block(txt, *span));
}

void write_toml_block(const std::string& path, std::string_view content, bool prepend) {
  const std::string block = make_block(TOML_BEGIN, content, TOML_END);
  const std::string rest = strip_toml_block(_read_text(path).value_or(""));
  std::string out;
  if (rest.empty()) {
    out = block + "\n";
  } else if (prepend) {
    out = block + "\n\n" + rest + "\n";
  } else {
    out = rest + "\n\n" + block + "\n";
  }
  const std::string dir = files::dirname(path);
  if (!dir.empty() && !files::make_dirs(dir)) fail("cannot make the folder", dir, errno);
  write_text(path, out, std::nullopt);
}

void remove_toml_block(const std::string& path) {
  const std::optional<std::string> txt = _read_text(path);
  if (!txt) return;
  const auto span = find_block(*txt, TOML_BEGIN, TOML_END);
  if (!span) return;
  write_text(path, text::rstrip(without_block(*txt, *span)) + "\n", std::nullopt);
}

void _edit_json(const std::string& path, const std::function<void(Json&)>& mutate) {
  const files::ReadResult read = files::read_all(path);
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
  const std::string dir = files::dirname(path);
  if (!dir.empty() && !files::make_dirs(dir)) fail("cannot make the folder", dir, errno);
  write_text(path, out, std::nullopt);
}

}  // namespace talvoreen::wiring
