#!/usr/bin/env bash
# Builds tessel and runs every test: a g++ debug build, a clang++ AddressSanitizer +
# UndefinedBehaviorSanitizer build, the g++ release build with the tool's demo, and a consumer
# project that finds the installed package.
# The integration tests start their own Postfix, Dovecot, nginx, vsftpd and INN on loopback.
# It runs as root: the test servers' packages are installed and the servers started by the
# scripts as root. Without root it names everything missing in one list and stops.
set -euo pipefail
cd "$(dirname "$0")/.."
readonly server_scripts=(mail-servers web-servers ftp-server news-server)

if [[ $(id -u) -ne 0 ]]; then
    mapfile -t missing < <(scripts/deps.sh missing test
                           for servers in "${server_scripts[@]}"; do scripts/"$servers".sh missing; done)
    {
        echo "scripts/test.sh runs as root: the integration tests install and start their own"
        echo "Postfix, Dovecot, nginx, lighttpd, vsftpd and INN on loopback, which needs root."
        if [[ ${#missing[@]} -gt 0 ]]; then
            echo "Missing Debian packages: ${missing[*]}"
            echo "Installing the server packages by hand sets up and may start system-wide"
            echo "servers (the scripts keep them from starting and give Postfix no configuration);"
            echo "run this command as root instead, for example: sudo ./scripts/test.sh"
        fi
        echo "Without root, build and run the unit tests by hand (README, \"Building by hand\")."
    } >&2
    exit 1
fi

scripts/deps.sh test
# The servers of the integration tests, one install after the other (parallel package installs
# would fight over dpkg's lock).
for servers in "${server_scripts[@]}"; do scripts/"$servers".sh install; done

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

# The installed package is usable from another project through find_package(tessel) and
# through pkg-config, and its tool starts without a library path (its RPATH finds the library).
stage=build/stage
rm -rf "$stage" build/consumer
cmake --install build/release --prefix "$stage" >/dev/null
cmake -S tests/package -B build/consumer -DCMAKE_PREFIX_PATH="$PWD/$stage" >/dev/null
cmake --build build/consumer -j "$jobs" >/dev/null
build/consumer/tessel_consumer
# shellcheck disable=SC2046 # the flags are words
g++ -std=c++20 -o build/consumer/tessel_pkgconfig tests/package/main.cpp \
    $(PKG_CONFIG_PATH="$PWD/$stage/lib/pkgconfig" pkg-config --cflags --libs tessel)
LD_LIBRARY_PATH="$PWD/$stage/lib" build/consumer/tessel_pkgconfig
"$stage/bin/tessel" --version
[[ -s "$stage/share/man/man1/tessel.1" ]] || { echo "no man page installed" >&2; exit 1; }

# The Debian package: library, headers, tool and man page, unpacked into a scratch root, where
# the tool runs its demo and a program builds against the package's pkg-config file.
(cd build/release && rm -f tessel_*.deb && cpack -G DEB >/dev/null)
deb_root=build/deb-root
rm -rf "$deb_root"
dpkg-deb -x build/release/tessel_*.deb "$deb_root"
for file in usr/bin/tessel usr/lib/libtessel.so.0 usr/include/tessel/mail/smtp.hpp \
            usr/lib/pkgconfig/tessel.pc usr/share/man/man1/tessel.1; do
    [[ -e "$deb_root/$file" ]] || { echo "the .deb lacks /$file" >&2; exit 1; }
done
# The man page carries the options of every command and subcommand, not only the top level's.
grep -qF -- '\-\-save\-dir' "$deb_root/usr/share/man/man1/tessel.1" ||
    { echo "the man page lacks the subcommands' options (--save-dir)" >&2; exit 1; }
"$deb_root/usr/bin/tessel" demo | tail -n 2
# libcurl is loaded when first used: the library neither links it nor shows libcurl's names,
# and the package depends on it by name.
library="$deb_root/usr/lib/libtessel.so.0"
if readelf -d "$library" | grep -q 'NEEDED.*libcurl' || nm -D --defined-only "$library" | grep -q ' curl_'; then
    echo "libtessel links or exports libcurl" >&2; exit 1
fi
dpkg-deb -f build/release/tessel_*.deb Depends | grep -q 'libcurl4' ||
    { echo "the .deb does not depend on libcurl4" >&2; exit 1; }
# shellcheck disable=SC2046
g++ -std=c++20 -o build/consumer/tessel_deb_consumer tests/package/main.cpp \
    $(PKG_CONFIG_PATH="$PWD/$deb_root/usr/lib/pkgconfig" pkg-config --cflags --libs tessel)
LD_LIBRARY_PATH="$PWD/$deb_root/usr/lib" build/consumer/tessel_deb_consumer
echo "All tests passed."
