#!/usr/bin/env bash
# Installs what is missing, builds the memory daemon alone and runs it in the foreground on its
# default endpoint. Models come from the environment (the model server program and the model
# files or server addresses the README lists); without them the daemon runs without models.
# Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target recall_daemon
# The endpoint every client of this machine looks for: TALVOREEN_MEMORY_SOCK when set, else
# memory.sock in the data root (TALVOREEN_DATA_DIR, else $XDG_DATA_HOME/talvoreen, else
# ~/.local/share/talvoreen).
data_root="${TALVOREEN_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/talvoreen}"
sock="${TALVOREEN_MEMORY_SOCK:-$data_root/memory.sock}"
exec ./build/recall_daemon "$sock"
