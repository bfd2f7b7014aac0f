// The prompt hook: an agent host runs it before each user prompt, with the hook payload on
// standard input, and adds what it prints to the agent's context.
#include "hooks/prompt_enricher.hpp"

int main() { return talvoreen::hooks::prompt_enricher::main(); }
