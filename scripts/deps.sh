#!/usr/bin/env bash
# Installs the Debian packages that tessel needs (when run as root), or names the missing ones.
#   scripts/deps.sh build     - compilers, CMake, libraries, the man page and packaging tools
#   scripts/deps.sh test      - the above, plus what the tests need
#   scripts/deps.sh missing build|test
#                             - only prints the missing packages, one a line
set -euo pipefail

build_packages=(cmake make g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
                libbenchmark-dev libcli11-dev nlohmann-json3-dev media-types libssl-dev
                libcurl4-openssl-dev help2man pkgconf dpkg-dev)
test_packages=(python3 coreutils)

list_only=0
if [[ "${1:-}" == missing ]]; then list_only=1 && shift; fi
wanted=("${build_packages[@]}")
if [[ "${1:-build}" == test ]]; then wanted+=("${test_packages[@]}"); fi

missing=()
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ $list_only -eq 1 ]]; then
    if [[ ${#missing[@]} -gt 0 ]]; then printf '%s\n' "${missing[@]}"; fi
    exit 0
fi
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
    export DEBIAN_FRONTEND=noninteractive
    # A fresh machine may have no package lists yet: fetch them first rather than fail on
    # every package.
    if ! compgen -G "/var/lib/apt/lists/*_Packages*" >/dev/null; then apt-get update; fi
    if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
        apt-get update
        apt-get install -y --no-install-recommends "${missing[@]}"
    fi
else
    echo "tessel needs these Debian packages; install them as root:" >&2
    echo "  apt-get install ${missing[*]}" >&2
    exit 1
fi
