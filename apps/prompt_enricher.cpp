// The prompt hook: an agent host runs it before each user prompt, with the hook payload on
// standard input, and adds what it prints to the agent's context.
#include "common/program_args.hpp"
#include "hooks/prompt_enricher.hpp"

namespace {
constexpr const char* kUsage =
    "usage: prompt_enricher < hook-payload.json\n"
    "The prompt hook: an agent host runs it before each user prompt with the hook payload on\n"
    "standard input, and adds what it prints (the memory that fits the prompt) to the agent's\n"
    "context.\n";
}  // namespace

int main(int argc, char** argv) {
  // Other arguments are left alone: an agent host reads a status of 2 as a refused prompt.
  if (const auto done =
          talvoreen::program_args::answer_help_or_version(argc, argv, "prompt_enricher", kUsage)) {
    return *done;
  }
  return talvoreen::hooks::prompt_enricher::main();
}
