#!/usr/bin/env bash
# Checks that every include in src/ points to a folder at the same level or below:
# server -> views -> engine -> journal, store, models, provenance, history -> platform -> common.
# The client programs' folders (gateway, hooks, wiring) stand beside the engine's neighbours; they
# never include the engine, the views or the server, and nothing else includes them.
set -euo pipefail
cd "$(dirname "$0")/../src"
grep -rHE '^#include "[a-z_]+/' . | awk '
  BEGIN {
    split("common:0 platform:1 store:2 journal:2 models:2 provenance:2 history:2 " \
          "gateway:2 hooks:2 wiring:2 engine:3 views:4 server:5", pairs, " ")
    for (i in pairs) { split(pairs[i], kv, ":"); level[kv[1]] = kv[2] }
    client["gateway"] = client["hooks"] = client["wiring"] = 1
    bad = 0
  }
  {
    split($0, parts, ":"); file = parts[1]; sub(/^\.\//, "", file)
    from = file; sub(/\/.*/, "", from)
    to = $0; sub(/^[^"]*"/, "", to); sub(/\/.*/, "", to)
    if (!(from in level)) { print "src/" file ": a folder with no place in the layering"; bad = 1; next }
    if (to == from) next
    if (!(to in level) || level[to] > level[from] || (!(from in client) && (to in client))) {
      print "src/" file ": includes " to ", which is not below " from; bad = 1
    }
  }
  END { exit bad }'
