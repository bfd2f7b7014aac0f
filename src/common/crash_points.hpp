#pragma once
// Crash tests: named points between the steps of writes that touch more than one file or line,
// where a test stops the process with SIGKILL to prove that the next run finishes the work.
#include <string_view>

namespace talvoreen::crash_points {

// Called right after a step. Stops the process with SIGKILL when $TALVOREEN_TEST_DIE_AT (read
// once, at the first call) names the step, or hands the step to the hook a test installed.
// Does nothing otherwise.
void reached(std::string_view step);

// Whether any point can act: a hook is installed or $TALVOREEN_TEST_DIE_AT is set. Callers that
// build a step name test this first, so the name costs nothing when no test is watching.
bool armed();

// For tests inside one process: called with each step reached; null (the default) calls nothing.
using Hook = void (*)(std::string_view step);
void set_hook(Hook hook);

}  // namespace talvoreen::crash_points
