// Stored paths and the helpers shared by the journal's sources.
#include "journal/event_journal.hpp"
#include "journal/event_journal_json.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/files.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace talvoreen::event_journal {

namespace {

// Both slashes belong to the marker, so a path that ends in the directory name without a trailing
// slash doesn't match.
constexpr std::string_view kMarker = "/.talvoreen/";

// Code points of a text; bytes that are not UTF-8 count one each, never throwing.
size_t cp_count(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter
  // counts once.
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The slash test keeps "/srv/app2" from passing as something under "/srv/app". An exact match
// gives false, so callers compare for equality themselves.
bool starts_with_dir(std::string_view q, std::string_view needle) {
  return q.size() > needle.size() && q.substr(0, needle.size()) == needle &&
         q[needle.size()] == '/';
}

// Whether the code point that starts at byte `pos` stops a match of a needle there.
bool blocks_needle(std::string_view s, size_t pos, bool dash_blocks) {
  // The end of the text is a valid boundary.
  if (pos >= s.size()) return false;
  if (s[pos] == '-') return dash_blocks;
  size_t at = pos;
  const auto cp = text::next_code_point(s, at);
  return cp && text::is_word_char(*cp);
}

// Every occurrence of `needle` that passes the right-hand test, left to right; after a failed
// test the search goes on from the next byte, so overlapping candidates are still found.
std::string replace_bounded(const std::string& s, const std::string& needle,
                            const std::string& repl) {
  // After a needle with slashes a dash starts another name: "/srv/app" must not match in
  // "/srv/app-old". A needle in dashed form, such as "-home-u", is normally followed by a dash, as
  // in "-home-u-app", so there the dash is allowed.
  const bool dash_blocks = needle.find('/') != std::string::npos;
  std::string out;
  size_t copied = 0;
  size_t pos = s.find(needle);
  while (pos != std::string::npos) {
    const size_t end = pos + needle.size();
    if (blocks_needle(s, end, dash_blocks)) {
      pos = s.find(needle, pos + 1);
      continue;
    }
    out.append(s, copied, pos - copied);
    out += repl;
    copied = end;
    pos = s.find(needle, end);
  }
  // Needles are not empty, so any replacement moves `copied` past 0; 0 means that nothing was
  // replaced.
  if (copied == 0) return s;
  out.append(s, copied, std::string::npos);
  return out;
}

std::string realpath_or_empty(const std::string& p) {
  // With a null buffer `realpath` allocates the result, which must be released with `free`. It
  // fails for a path that doesn't exist, and that gives the empty string.
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return {};
  std::string out(r);
  std::free(r);
  return out;
}

// The case-insensitive bounded pattern of a needle, compiled once: migration applies it to every
// fact graph edge.
std::shared_ptr<const Regex> ci_pattern(const std::string& needle) {
  static std::mutex mutex;  // guards `cache`
  static std::unordered_map<std::string, std::shared_ptr<const Regex>> cache;
  const std::lock_guard<std::mutex> hold(mutex);
  if (const auto hit = cache.find(needle); hit != cache.end()) return hit->second;
  // Emptying the whole cache bounds its size. Patterns already handed out stay alive through their
  // shared pointers.
  if (cache.size() >= 64) cache.clear();
  // The lookahead lists what may follow, so it is stricter than `replace_bounded`: "/srv/app." is
  // not matched here, though it is there.
  auto re = std::make_shared<const Regex>(regex_escape(needle) + R"((?=/|$|[\s"'`:;,)\]]))",
                                          Regex::kIgnoreCase);
  cache.emplace(needle, re);
  return re;
}

std::string current_dir() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // `ERANGE` means that the buffer is too small, so it is doubled and the call repeated; any
    // other error falls back to the root directory.
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.c_str());
}

// Turns "/home/u" into "-home-u", the dashed form that `norm_roots` also looks for.
std::string replace_separators(std::string s) {
  std::replace(s.begin(), s.end(), '/', '-');
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// detail

namespace detail {

std::string decode_lossy(std::string_view bytes) { return text::decode_lossy(bytes); }

// Works on the text alone and never touches the disk, so links are not followed: "/a/./b//../c"
// becomes "/a/c". An empty path becomes ".".
std::string normpath(std::string_view p) {
  if (p.empty()) return ".";
  int initial = p.front() == '/' ? 1 : 0;
  // POSIX lets exactly two leading slashes have a meaning of their own, so they are kept; three or
  // more shrink to one.
  if (initial && p.size() >= 2 && p[1] == '/' && (p.size() == 2 || p[2] != '/')) initial = 2;
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t slash = p.find('/', pos);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view comp = p.substr(pos, slash - pos);
    pos = slash + 1;
    if (comp.empty() || comp == ".") continue;
    // A ".." stays only in a relative path with no name left to drop, as in "../../x". Otherwise
    // it removes the name before it, and directly under the root it vanishes.
    if (comp != ".." || (!initial && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
      parts.push_back(comp);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  std::string out(static_cast<size_t>(initial), '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string resolve_links(const std::string& p) {
  if (std::string whole = realpath_or_empty(p); !whole.empty()) return whole;
  // Resolve the longest existing leading part and keep the missing rest as lexical text.
  std::string abs = normpath(!p.empty() && p.front() == '/' ? p : current_dir() + "/" + p);
  std::string head = abs;
  std::string rest;
  // Each pass moves one component from `head` to `rest` until `head` resolves. If "/link" points
  // to "/data" and "new" doesn't exist, "/link/new/x" becomes "/data/new/x".
  while (head.size() > 1) {
    const size_t slash = head.rfind('/');
    rest = head.substr(slash) + rest;
    head = slash == 0 ? std::string("/") : head.substr(0, slash);
    std::string resolved = realpath_or_empty(head);
    if (resolved.empty()) continue;
    // `rest` begins with a slash, so putting "/" before it would double it.
    if (resolved == "/") return rest;
    return resolved + rest;
  }
  return abs;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Record and stored paths

std::string ledger_path(const std::string& mem_dir) { return files::join(mem_dir, "ledger.jsonl"); }

const std::string& _home_real() {
  // Resolved once, on first use; a later change of the home directory is not seen.
  static const std::string home_real = detail::resolve_links(files::home_dir());
  return home_real;
}

std::optional<std::string> root_for_mem_dir(std::string_view mem_dir) {
  // The first marker counts, so with nested ones the outermost directory is the root.
  // "/srv/app/.talvoreen/mem" gives "/srv/app".
  const size_t at = mem_dir.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(mem_dir.substr(0, at));
}

RootPairs norm_roots(const std::optional<std::string>& root) {
  RootPairs pairs;
  if (root && !root->empty()) {
    const std::string lexical = detail::normpath(*root);
    const std::string resolved = detail::resolve_links(*root);
    pairs.emplace_back(lexical, ".");
    // Recorded text may use either spelling of the root, so the resolved one is added when it
    // differs.
    if (resolved != lexical) pairs.emplace_back(resolved, ".");
  }
  std::vector<std::string> homes{files::home_dir()};
  if (_home_real() != homes.front()) homes.push_back(_home_real());
  for (const std::string& home : homes) {
    pairs.emplace_back(home, "~");
    pairs.emplace_back(replace_separators(home), "~");
  }
  // The functions below try the pairs in order, so longer needles must come first: "/home/u/app"
  // has to become "." before "/home/u" can turn it into "~/app". The sort is stable, so if the
  // root is the home directory itself, "." wins.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return cp_count(a.first) > cp_count(b.first);
  });
  return pairs;
}

// With root "/home/u/app", "/home/u/app/src/../a.cpp" becomes "./a.cpp". A path under none of the
// roots is returned as it was given, not in its normalised form.
std::string norm_path(const std::string& p, const RootPairs& roots) {
  if (p.empty() || p.front() != '/') return p;
  const std::string q = detail::normpath(p);
  for (const auto& [needle, repl] : roots) {
    if (q == needle) return repl;
    if (starts_with_dir(q, needle)) return repl + q.substr(needle.size());
  }
  return p;
}

std::string norm_text(const std::string& s, const RootPairs& roots) {
  if (s.empty()) return s;
  std::string out = s;
  for (const auto& [needle, repl] : roots) {
    if (needle.empty() || out.find(needle) == std::string::npos) continue;
    // Each pair works on the result of the one before, which is why the order set by `norm_roots`
    // matters here too.
    out = replace_bounded(out, needle, repl);
  }
  return out;
}

std::string norm_ref(const std::string& ref, const RootPairs& roots) {
  if (ref.empty()) return ref;
  std::string r = norm_path(ref, roots);
  // Handles references that lost their leading slash: "home/u/app/x.py" becomes "./x.py" for the
  // root "/home/u/app".
  if (r == ref && ref.front() != '/') {
    for (const auto& [needle, repl] : roots) {
      const size_t lead = needle.find_first_not_of('/');
      // A needle that is empty or all slashes would leave nothing to compare, so it is skipped.
      if (lead == std::string::npos) continue;
      const std::string_view ns = std::string_view(needle).substr(lead);
      if (ref == ns || starts_with_dir(ref, ns)) {
        r = repl + ref.substr(ns.size());
        break;
      }
    }
  }
  // Catches roots that stand further inside the reference, not just at its start.
  return norm_text(r, roots);
}

// Goes the other way from `norm_path`: "~/x" becomes a path under the home directory and "./src/a"
// one under the root. Without a root, relative references stay relative.
std::string resolve_norm(const std::optional<std::string>& root, const std::string& ref) {
  if (ref.empty()) return ref;
  // Dropping only the "~" keeps the slash that joins the rest to the home directory.
  if (ref == "~" || ref.starts_with("~/")) return files::home_dir() + ref.substr(1);
  const bool have_root = root && !root->empty();
  if (ref == ".") return have_root ? *root : ".";
  const std::string rest = ref.starts_with("./") ? ref.substr(2) : ref;
  if (!rest.empty() && rest.front() == '/') return rest;
  if (!have_root) return rest;
  return files::join(*root, rest);
}

// Counterpart of `norm_text` that ignores case; it too needs the longest needles first.
std::string _norm_text_ci(const std::string& s, const RootPairs& roots) {
  if (s.empty()) return s;
  std::string out = s;
  for (const auto& pair : roots) {
    if (pair.first.empty()) continue;
    const std::string& repl = pair.second;
    out = ci_pattern(pair.first)->sub(out, [&repl](const Regex::Match&) { return repl; });
  }
  return out;
}

}  // namespace talvoreen::event_journal
