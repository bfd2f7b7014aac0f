#!/usr/bin/env bash
# Checks that every include in src/ points to a folder at the same level or below:
# server -> views -> engine -> journal, store, models, provenance, history -> platform -> common.
# The client programs' folders (gateway, hooks, wiring) stand beside the engine's neighbours and
# never include the engine, the views or the server; nothing else includes them.
set -euo pipefail
cd "$(dirname "$0")/../src"
level() {
  case "$1" in
    common) echo 0 ;;
    platform) echo 1 ;;
    store|journal|models|provenance|history) echo 2 ;;
    gateway|hooks|wiring) echo 2 ;;
    engine) echo 3 ;;
    views) echo 4 ;;
    server) echo 5 ;;
    *) echo 99 ;;
  esac
}
client() { case "$1" in gateway|hooks|wiring) return 0 ;; *) return 1 ;; esac; }
bad=0
for dir in */; do
  from=${dir%/}
  from_level=$(level "$from")
  if [ "$from_level" = 99 ]; then
    echo "src/$from: a folder with no place in the layering"
    bad=1
    continue
  fi
  while IFS=: read -r file line; do
    to=$(sed -E 's/^#include "([a-z_]+)\/.*/\1/' <<<"$line")
    [ "$to" = "$from" ] && continue
    to_level=$(level "$to")
    if [ "$to_level" -gt "$from_level" ] || { ! client "$from" && client "$to"; }; then
      echo "$file: $line (a $from file includes $to, which is not below it)"
      bad=1
    fi
  done < <(grep -H -E '^#include "[a-z_]+/' -r "$dir" | sed -E 's/^([^:]+):/\1:/')
done
exit $bad
