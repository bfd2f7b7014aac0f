#pragma once
// Test support: a log in which child processes note what was acknowledged to them, and its
// reading. A note is one locked append that starts on a fresh line, and each item ends in a mark,
// so an item cut by a kill is never read as another one.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.hpp"

namespace talvoreen::testing {

inline constexpr char kNoteEnd = '|';

// Notes the items (texts without line breaks) with one append.
inline void note_items(const std::string& log, const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += item + kNoteEnd + '\n';
  files::append_locked(log, text);
}

// Every item noted in whole so far.
inline std::set<std::string> noted_items(const std::string& log) {
  std::set<std::string> out;
  const files::ReadResult r = files::read_all(log);
  for (const std::string_view line : files::split_lines_lf(r.data)) {
    if (line.size() > 1 && line.back() == kNoteEnd) out.emplace(line.substr(0, line.size() - 1));
  }
  return out;
}

}  // namespace talvoreen::testing
