#!/usr/bin/env bash
# Installs the Debian 12 (bookworm) packages the build needs, only those that are missing, through
# apt-get (as root, or through sudo otherwise). With --tests, also those only the tests use:
# bindfs, which shows a folder as a file system that keeps no modes.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libpcre2-dev libicu-dev libcurl4-openssl-dev libssl-dev
  libeigen3-dev libhowardhinnant-date-dev libfmt-dev libcpp-httplib-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  git procps ccache libsimdjson-dev libtomlplusplus-dev
)
if [ "${1:-}" = "--tests" ]; then packages+=(bindfs); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
