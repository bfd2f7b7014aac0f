#pragma once
// Test support: a listing the README shows under a heading (a program's --help, say), so a test can
// hold it against what the program prints.
#include <string>
#include <string_view>
#include <utility>

#include "common/files.hpp"
#include "support/temp_dir.hpp"

namespace talvoreen::testing {

// The README's indented block right after `heading` (which ends in its blank line), each line
// without the four spaces of indentation; blank lines inside the block are kept.
inline std::string readme_listing(std::string_view heading) {
  // The fixtures folder lies in the source tree's tests/, beside the README's folder.
  const std::string readme = read_file(std::string(TALVOREEN_FIXTURES) + "/../../README.md");
  const size_t at = readme.find(heading);
  if (at == std::string::npos) return "no listing under \"" + std::string(heading) + "\"";
  const std::string_view after = std::string_view(readme).substr(at + heading.size());
  std::string block, blank_lines;
  for (std::string_view line : files::split_lines_lf(after)) {
    if (line.empty()) {
      blank_lines += '\n';
      continue;
    }
    if (!line.starts_with("    ")) break;
    block += std::exchange(blank_lines, "") + std::string(line.substr(4)) + '\n';
  }
  return block;
}

}  // namespace talvoreen::testing
