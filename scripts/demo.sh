#!/usr/bin/env bash
# Builds tessel (release) and runs the tool's demo: a message composed, sent, fetched, decoded
# and checked over a loopback mail drop.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake --preset release -DTESSEL_BUILD_BENCH=OFF >/dev/null
cmake --build --preset release -j "$(nproc)" --target tessel_cli
exec build/release/tools/tessel/tessel demo "$@"
