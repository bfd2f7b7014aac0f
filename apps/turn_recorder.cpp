// The capture hook: an agent host runs it after each agent turn, with the hook payload on
// standard input; it prints nothing.
#include "common/program_args.hpp"
#include "hooks/turn_recorder.hpp"

namespace {
constexpr const char* kUsage =
    "usage: turn_recorder < hook-payload.json\n"
    "The capture hook: an agent host runs it after each agent turn with the hook payload on\n"
    "standard input; it sends the turn's new transcript text to the memory daemon and prints\n"
    "nothing.\n";
}  // namespace

int main(int argc, char** argv) {
  // Other arguments are left alone: an agent host reads a status of 2 as a refusal.
  if (const auto done =
          talvoreen::program_args::answer_help_or_version(argc, argv, "turn_recorder", kUsage)) {
    return *done;
  }
  return talvoreen::hooks::turn_recorder::main();
}
