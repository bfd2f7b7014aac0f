// Prints the capability report: what this machine can afford for dictation models and GPUs.
#include "platform/capability.hpp"

#include <exception>
#include <iostream>
#include <string>

#include "common/log.hpp"
#include "common/program_args.hpp"

namespace {
constexpr const char* kUsage =
    "usage: capability\n"
    "Prints the capability report: this machine's memory and GPUs, and for each speech\n"
    "(dictation) model the one it would run instead when that model is too heavy here.\n";
}  // namespace

int main(int argc, char** argv) {
  // An empty result lets the run go on; a held value, even 0, is the exit status, returned before
  // the report starts.
  if (const auto done = talvoreen::program_args::no_arguments(argc, argv, "capability", kUsage)) {
    return *done;
  }
  try {
    talvoreen::capability::write_capability_report(std::cout);
    // Flushed before the stream is tested, so that a write error that shows only now, as on a full
    // disk, gives status 1.
    std::cout.flush();
    return std::cout ? 0 : 1;
  } catch (const std::exception& e) {
    talvoreen::log_raw(std::string("capability: ") + e.what() + "\n");
    return 1;
  }
}
