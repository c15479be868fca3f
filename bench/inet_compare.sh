#!/usr/bin/env bash
# tessel's internet engine beside curl on the project's own test servers: a download over HTTP
# from nginx, and a download and an upload over FTP with vsftpd, of one file of SIZE MiB
# (default 200). Wall time from hyperfine (median of the runs, each tool right after the other),
# peak resident memory from /usr/bin/time -v; the table goes to standard output.
#
#   bench/inet_compare.sh [--size MIB] [--runs N]
#
# Needs the release build (cmake --preset release && cmake --build --preset release), root (the
# servers' scripts), hyperfine and curl. Goal: wall time at most 1.05x curl's and peak memory at
# most 2x curl's for each transfer.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
size=200
runs=5
while [[ $# -gt 0 ]]; do
    case "$1" in
        --size) size="$2"; shift 2 ;;
        --runs) runs="$2"; shift 2 ;;
        *) echo "usage: $0 [--size MIB] [--runs N]" >&2; exit 2 ;;
    esac
done

run="$root/build/release/bench/inet_run"
[[ -x "$run" ]] || { echo "build the release preset first: $run is missing" >&2; exit 1; }
for tool in hyperfine curl /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tessel-inet-bench.XXXXXX")"
chmod 0755 "$work"
stop_servers() {
    "$root/scripts/web-servers.sh" stop "$work/web" >/dev/null 2>&1 || true
    "$root/scripts/ftp-server.sh" stop "$work/ftp" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap stop_servers EXIT

"$root/scripts/web-servers.sh" setup "$work/web" >/dev/null
"$root/scripts/ftp-server.sh" setup "$work/ftp" >/dev/null
value() { sed -n "s/^$2=//p" "$1/servers.env"; }
http_url="http://127.0.0.1:$(value "$work/web" HTTP_PORT)"
web_root="$(value "$work/web" WEB_ROOT)"
ftp_port="$(value "$work/ftp" FTP_PORT)"
ftp_root="$(value "$work/ftp" FTP_ROOT)"

name="bench-$size.bin"
head -c $((size * 1024 * 1024)) /dev/urandom >"$work/$name"
cp "$work/$name" "$web_root/$name"
cp "$work/$name" "$ftp_root/upload/$name"
chmod 0644 "$web_root/$name" "$ftp_root/upload/$name"
out="$work/out"
mkdir -p "$out"

# case name, tessel's command, curl's command
cases=(
    "HTTP download (nginx)"
    "$run http-get $http_url/$name $out/t.bin"
    "curl -sS -f -o $out/c.bin $http_url/$name"
    "FTP download (vsftpd)"
    "$run ftp-get 127.0.0.1 $ftp_port upload/$name $out/t.bin"
    "curl -sS -f -o $out/c.bin ftp://127.0.0.1:$ftp_port/upload/$name"
    "FTP upload (vsftpd)"
    "$run ftp-put 127.0.0.1 $ftp_port $work/$name upload/t-up.bin"
    "curl -sS -f -T $work/$name ftp://127.0.0.1:$ftp_port/upload/c-up.bin"
)

peak_kib() {
    /usr/bin/time -v sh -c "$1" 2>&1 >/dev/null | sed -n 's/.*Maximum resident set size (kbytes): //p'
}

printf '| %s | %s | %s | %s | %s | %s | %s |\n' "transfer ($size MiB)" "tessel wall (s)" \
    "curl wall (s)" "wall ratio" "tessel peak (MiB)" "curl peak (MiB)" "memory ratio"
printf '|---|---|---|---|---|---|---|\n'
for ((i = 0; i < ${#cases[@]}; i += 3)); do
    label=${cases[i]} ours=${cases[i + 1]} theirs=${cases[i + 2]}
    hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/h.json" \
        -n tessel "$ours" -n curl "$theirs" >/dev/null
    read -r t_wall c_wall < <(python3 -c '
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print(r["tessel"], r["curl"])' "$work/h.json")
    cmp -s "$work/$name" "$out/t.bin" 2>/dev/null || [[ $label == *upload* ]] ||
        { echo "$label: tessel's copy differs" >&2; exit 1; }
    t_peak="$(peak_kib "$ours")"
    c_peak="$(peak_kib "$theirs")"
    python3 -c '
import sys
label, tw, cw, tp, cp = sys.argv[1], *map(float, sys.argv[2:])
print("| %s | %.3f | %.3f | %.2f | %.1f | %.1f | %.2f |" %
      (label, tw, cw, tw / cw, tp / 1024, cp / 1024, tp / cp))' \
        "$label" "$t_wall" "$c_wall" "$t_peak" "$c_peak"
done
cmp -s "$work/$name" "$ftp_root/upload/t-up.bin" || { echo "tessel's upload differs" >&2; exit 1; }
