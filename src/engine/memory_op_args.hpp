#pragma once
// What the entry operations take: the filters of `search` and one fact as `remember` takes it.
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace talvoreen::daemon {

// Filters of `search`, each applied only when set and non-empty.
struct SearchFilters {
  std::optional<std::string> kind{};      // the entry's type ("semantic" when it has none)
  std::vector<std::string> tags{};        // any of them, case-folded
  std::optional<std::string> polarity{};  // exactly
  std::optional<std::string> scope{};     // a source label; "channel" and "project" mean "self"
  std::optional<std::string> file{};      // matched against the entry's anchored files
};

// One fact an agent states, as `remember` takes it.
struct RememberArgs {
  std::string text;
  std::string kind = "semantic";
  Json tags = nullptr;  // a list, or null
  std::string scope = "channel";
  double salience = 0.7;
  bool pinned = false;
  Json source = "agent-tool";  // recorded in the provenance unchanged
  std::optional<std::string> polarity{}, why{}, detail{}, subject{}, command{}, model{};
  Json relations = nullptr;  // a list of {"src", "rel", "dst"} maps, or null
};

}  // namespace talvoreen::daemon
