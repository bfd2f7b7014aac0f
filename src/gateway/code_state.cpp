/*
 * Works out the state of the first file a memory row names from two git listings turned into
 * lookup tables. _code_state checks its input, takes the root's index from the caller's cache or
 * has it built, and hands it to code_state_in. That function resolves the reference to one indexed
 * path and reads its status code, falling back to deleted candidates and then to the disk.
 */
#include "gateway/code_state.hpp"

#include <exception>

#include "common/files.hpp"
#include "common/text.hpp"
#include "provenance/provenance.hpp"

namespace talvoreen::gateway {
namespace {

std::string final_component(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A porcelain line's path: from the fourth character on, the target of a rename or copy, without
// surrounding white space and quotes.
std::string porcelain_path(const std::string& line) {
  // For "R  old.cpp -> new.cpp" the slice drops the two status characters and the space, and the
  // cut after the arrow leaves "new.cpp".
  std::string path = text::strip(text::slice(line, 3));
  if (const size_t arrow = path.rfind(" -> "); arrow != std::string::npos) {
    path = text::strip(path.substr(arrow + 4));
  }
  return text::strip_chars(path, "\"");
}

bool ends_with_component(const std::string& path, const std::string& reference) {
  // The added slash keeps "a.cpp" from matching "data.cpp".
  return path.ends_with("/" + reference);
}

// The one path of the index that the reference names: itself, else the only path ending in
// "/" + reference, else the only path with the same final component.
std::optional<std::string> match(const GitIndex& index, const std::string& reference) {
  if (index.all_paths.contains(reference)) return reference;
  std::optional<std::string> suffix;
  int suffixes = 0;
  for (const std::string& path : index.all_paths) {
    if (ends_with_component(path, reference)) {
      suffix = path;
      ++suffixes;
    }
  }
  // Two or more suffix matches also share their final component, so the lookup below finds several
  // paths too and the ambiguous reference gives nullopt.
  if (suffixes == 1) return suffix;
  const auto same_name = index.by_basename.find(final_component(reference));
  if (same_name != index.by_basename.end() && same_name->second.size() == 1) {
    return same_name->second.front();
  }
  return std::nullopt;
}

std::optional<GitIndex> build_index(const std::string& root) {
  try {
    const auto tracked = provenance::run_git(root, {"ls-files"}, GIT_STATE_TIMEOUT);
    const auto status = provenance::run_git(root, {"status", "--porcelain"}, GIT_STATE_TIMEOUT);
    if (!tracked || !status || tracked->exit_code != 0 || status->exit_code != 0) {
      return std::nullopt;
    }
    return parse_git_index(tracked->out, status->out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

GitIndex parse_git_index(const std::string& ls_files, const std::string& porcelain) {
  GitIndex index;
  for (std::string& line : text::splitlines(ls_files)) index.all_paths.insert(std::move(line));
  for (const std::string& line : text::splitlines(porcelain)) {
    index.status[porcelain_path(line)] = text::slice(line, 0, 2);
  }
  // Untracked files and staged deletions appear only in the status output, so they must join
  // all_paths before by_basename is filled from it.
  for (const auto& [path, code] : index.status) index.all_paths.insert(path);
  for (const std::string& path : index.all_paths) {
    index.by_basename[final_component(path)].push_back(path);
  }
  return index;
}

const std::optional<GitIndex>& _git_index(const std::string& root, GitCache& cache) {
  // A stored nullopt counts as a hit, so a root whose git run failed is not tried again. The
  // returned reference survives later insertions, since map nodes do not move.
  if (const auto it = cache.find(root); it != cache.end()) return it->second;
  return cache.emplace(root, build_index(root)).first->second;
}

std::optional<std::string> code_state_in(const GitIndex& index, const std::string& root,
                                         const std::string& reference) {
  if (const auto path = match(index, reference)) {
    const auto it = index.status.find(*path);
    const std::string code = it == index.status.end() ? "" : it->second;
    // A 'D' in either column wins over other changes; a matched path without a status entry has an
    // empty code and ends as "committed".
    if (code.find('D') != std::string::npos) return "deleted";
    if (!text::strip(code).empty()) return "uncommitted";
    return "committed";
  }
  const std::string name = final_component(reference);
  // An ambiguous reference also arrives here: one deleted candidate among several is enough for
  // "deleted".
  for (const auto& [path, code] : index.status) {
    const bool names_it =
        path == reference || ends_with_component(path, reference) || final_component(path) == name;
    if (names_it && code.find('D') != std::string::npos) return "deleted";
  }
  if (files::exists(files::join(root, reference))) return "uncommitted";
  return std::nullopt;
}

std::optional<std::string> _code_state(const std::string& root, const Json& files,
                                       GitCache& cache) {
  // Checked before the index is fetched, so rows without a usable file cost no git run.
  if (root.empty() || !files.is_array() || files.empty()) return std::nullopt;
  const Json& first = files.front();
  if (!first.is_string() || first.get_ref<const std::string&>().empty()) return std::nullopt;
  const auto& index = _git_index(root, cache);
  if (!index) return std::nullopt;
  return code_state_in(*index, root, first.get<std::string>());
}

}  // namespace talvoreen::gateway
