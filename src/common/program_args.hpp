#pragma once
// What every installed program answers before it does anything else: --help (or -h) with its
// usage and --version with its name and version, on standard output with status 0, before it
// reads any input or opens any socket; and the one line with which it refuses what it does not
// understand (status 2).
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace talvoreen::program_args {

inline constexpr std::string_view kVersion = "0.1.0";

inline bool asks_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }
inline bool asks_version(std::string_view arg) { return arg == "--version"; }

// Writes all of `text` to `out` and flushes it.
inline void put(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// When the first argument asks for help or the version: prints the answer and gives the status
// to end with (0); nullopt otherwise.
inline std::optional<int> answer_help_or_version(int argc, char** argv, std::string_view name,
                                                 std::string_view usage) {
  if (argc < 2 || argv[1] == nullptr) return std::nullopt;
  if (asks_help(argv[1])) {
    put(stdout, usage);
    return 0;
  }
  if (asks_version(argv[1])) {
    put(stdout, std::string(name) + " " + std::string(kVersion) + "\n");
    return 0;
  }
  return std::nullopt;
}

// Refuses an argument in one line on standard error; the status to end with (2).
inline int refuse(std::string_view name, std::string_view what) {
  put(stderr, std::string(name) + ": " + std::string(what) + " (see --help)\n");
  return 2;
}

// For a program that takes no arguments: help and version answered, anything else refused. The
// status to end with, or nullopt to go on.
inline std::optional<int> no_arguments(int argc, char** argv, std::string_view name,
                                       std::string_view usage) {
  if (const std::optional<int> done = answer_help_or_version(argc, argv, name, usage)) return done;
  if (argc > 1) return refuse(name, "unexpected argument: " + std::string(argv[1]));
  return std::nullopt;
}

}  // namespace talvoreen::program_args
