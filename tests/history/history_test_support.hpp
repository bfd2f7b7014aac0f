#pragma once
// Shared by the history tests: fixture files, walking a reader to its end, line offsets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history/history_import.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::history_import::testing {

using talvoreen::testing::append_file;
using talvoreen::testing::read_file;
using talvoreen::testing::ScopedTempDir;
using talvoreen::testing::write_file;

inline std::string fixture(const std::string& name) {
  return std::string(TALVOREEN_FIXTURES) + "/history/" + name;
}

// Every message the reader yields, in order.
inline std::vector<TranscriptMessage> walk(MessageReader& reader) {
  std::vector<TranscriptMessage> out;
  while (std::optional<TranscriptMessage> m = reader.next()) out.push_back(std::move(*m));
  return out;
}

inline std::vector<TranscriptMessage> walk(MessageReader&& reader) { return walk(reader); }

// The offset just after each "\n" of `bytes`.
inline std::vector<int64_t> line_ends(const std::string& bytes) {
  std::vector<int64_t> ends;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') ends.push_back(static_cast<int64_t>(i) + 1);
  }
  return ends;
}

}  // namespace talvoreen::history_import::testing
