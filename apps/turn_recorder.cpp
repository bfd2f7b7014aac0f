// The capture hook: an agent host runs it after each agent turn, with the hook payload on
// standard input; it prints nothing.
#include "hooks/turn_recorder.hpp"

int main() { return talvoreen::hooks::turn_recorder::main(); }
