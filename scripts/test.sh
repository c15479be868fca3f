#!/usr/bin/env bash
# Builds tessel and runs every test: a g++ debug build, a clang++ AddressSanitizer +
# UndefinedBehaviorSanitizer build, the g++ release build with the tool's demo, and a consumer
# project that finds the installed package.
# The integration tests start their own Postfix, Dovecot, nginx, vsftpd and INN on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
# The servers of the integration tests, one install after the other (parallel package installs
# would fight over dpkg's lock); without root each script names what is missing.
for servers in mail-servers web-servers ftp-server news-server; do scripts/$servers.sh install; done

jobs=$(nproc)
run_preset() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$jobs"
    ctest --preset "$1" -j "$jobs"
}

run_preset debug
run_preset asan
# The run-time, error and late-binding components' tests under ThreadSanitizer.
run_preset tsan

# The release build (benchmarks included) is what README's demo command builds: it must build
# warning-free too, and its demo must hold.
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
build/release/tools/tessel/tessel demo

# The installed package is usable from another project through find_package(tessel).
stage=build/stage
rm -rf "$stage" build/consumer
cmake --install build/debug --prefix "$stage" >/dev/null
cmake -S tests/package -B build/consumer -DCMAKE_PREFIX_PATH="$PWD/$stage" >/dev/null
cmake --build build/consumer -j "$jobs" >/dev/null
LD_LIBRARY_PATH="$PWD/$stage/lib" build/consumer/tessel_consumer
echo "All tests passed."
