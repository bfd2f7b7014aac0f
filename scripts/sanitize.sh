#!/usr/bin/env bash
# Builds the whole tree with sanitizers in a build folder of its own and runs every test there.
# Usage: scripts/sanitize.sh thread|address|undefined|address,undefined [ctest arguments...]
# The folder is build-<sanitizers> (commas become dashes); JOBS sets the parallelism. A report
# fails the test that caused it; CMake gives the tests their sanitizer options and suppressions.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize="${1:?usage: scripts/sanitize.sh thread|address|undefined|address,undefined}"
shift
dir="build-${sanitize//,/-}"
jobs="${JOBS:-$(nproc)}"
./scripts/setup.sh
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVOREEN_SANITIZE="$sanitize"
cmake --build "$dir" -j "$jobs"
cd "$dir" && ctest --output-on-failure --timeout 600 -j "$jobs" "$@"
