#pragma once
// The git state of a memory's first anchored file in the project's working tree: "deleted",
// "uncommitted" or "committed", worked out from one `ls-files` and one `status --porcelain` per
// project root and rendered reply.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace talvoreen::gateway {

inline constexpr double GIT_STATE_TIMEOUT = 3.0;  // seconds, each of the two git runs

// What git says of a project root: every tracked or listed path, paths by their final
// component, and each listed path's two-character status code.
struct GitIndex {
  std::set<std::string> all_paths;
  std::map<std::string, std::vector<std::string>> by_basename;
  std::map<std::string, std::string> status;
};

// Project root -> its index, or nullopt (the no-index mark) when none could be built. Owned by
// one rendered reply, so git runs at most once per root for it.
using GitCache = std::map<std::string, std::optional<GitIndex>>;

// The index of `root` from the cache, else built from git and stored there (nullopt when git is
// missing, fails, is slower than GIT_STATE_TIMEOUT or writes no UTF-8).
const std::optional<GitIndex>& _git_index(const std::string& root, GitCache& cache);

// The index made of the two outputs, without running git.
GitIndex parse_git_index(const std::string& ls_files, const std::string& porcelain);

// "deleted", "uncommitted" or "committed" for the first element of `files` (a memory row's
// "files"), or nullopt: no root, no usable first file, no index, or no match and no file there.
std::optional<std::string> _code_state(const std::string& root, const Json& files, GitCache& cache);

// The same decision over an index already built.
std::optional<std::string> code_state_in(const GitIndex& index, const std::string& root,
                                         const std::string& reference);

}  // namespace talvoreen::gateway
