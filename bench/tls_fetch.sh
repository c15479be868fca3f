#!/usr/bin/env bash
# Fetches one large message over POP3S and IMAPS from the project's test Dovecot with the tessel
# tool and with curl, side by side in one run, and prints a table of median wall times and peak
# memory (also written to bench/results/tls_fetch.md when --write is given).
#
#   bench/tls_fetch.sh [--mib N] [--runs N] [--write]
#
#   --mib    size of the message in MiB (default 100)
#   --runs   timed runs of every command (default 10, after one untimed round)
#   --write  also write the table to bench/results/tls_fetch.md
#
# Both clients check the server's certificate against the test CA and save the message as
# received: tessel with `get N --raw FILE`, curl with `-o FILE`. The runs are interleaved
# (tessel, curl, tessel, curl ...) so that both see the same load; the table shows medians of
# the wall time and of the peak resident memory (/usr/bin/time). The goal: tessel's wall time
# at most 1.2 times curl's.
#
# Not part of CI: it needs root (the mail servers, packages), a few hundred MB of disk and a
# release build (made here with the release preset).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mib=100
runs=10
write=0
while [[ $# -gt 0 ]]; do
    case "$1" in
        --mib) mib="$2"; shift 2 ;;
        --runs) runs="$2"; shift 2 ;;
        --write) write=1; shift ;;
        *) echo "usage: $0 [--mib N] [--runs N] [--write]" >&2; exit 2 ;;
    esac
done

work="$(mktemp -d "${TMPDIR:-/tmp}/tessel-tls-bench.XXXXXX")"
servers="$work/servers"
cleanup() {
    if [[ -f "$servers/servers.env" ]]; then "$root/scripts/mail-servers.sh" stop "$servers" || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

wanted=(curl time python3)
missing=()
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
    [[ $(id -u) -eq 0 ]] || { echo "the benchmark needs: apt-get install ${missing[*]}" >&2; exit 1; }
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release -j4 --target tessel_cli >/dev/null)
tool="$root/build/release/tools/tessel/tessel"

"$root/scripts/mail-servers.sh" setup "$servers" >/dev/null
# shellcheck disable=SC1091
source "$servers/servers.env"
export TESSEL_BENCH_PASSWORD="$PASS1"

# The message: a text part and one base64 attachment of random bytes, CR LF line ends, stored
# straight into the first user's INBOX.
message="$work/message.eml"
{
    printf 'Date: Fri, 18 Dec 2026 12:00:00 +0000\r\nFrom: bench@tessel.test\r\n'
    printf 'To: %s\r\nSubject: TLS benchmark\r\nMime-Version: 1.0\r\n' "$ADDR1"
    printf 'Content-Type: multipart/mixed; boundary="=bench="\r\n\r\n'
    printf -- '--=bench=\r\nContent-Type: text/plain\r\n\r\nThe file is attached.\r\n\r\n'
    printf -- '--=bench=\r\nContent-Type: application/octet-stream; name="data.bin"\r\n'
    printf 'Content-Transfer-Encoding: base64\r\n\r\n'
    head -c $(( mib * 1024 * 1024 / 74 * 54 )) /dev/urandom | base64 -w 72 | sed 's/$/\r/'
    printf -- '--=bench=--\r\n'
} >"$message"
bytes="$(stat -c %s "$message")"
doveadm -c "$SERVERS_DIR/dovecot/dovecot.conf" save -u "$ADDR1" <"$message"

pop_tessel="$tool pop --server localhost:$POP3S_PORT --tls --cafile $TLS_CA_FILE --user $USER1 --password-env TESSEL_BENCH_PASSWORD get 1 --raw $work/tessel-pop.eml"
pop_curl="curl -sS --fail --cacert $TLS_CA_FILE -u $USER1:$PASS1 pop3s://localhost:$POP3S_PORT/1 -o $work/curl-pop.eml"
imap_tessel="$tool imap --server localhost:$IMAPS_PORT --tls --cafile $TLS_CA_FILE --user $USER1 --password-env TESSEL_BENCH_PASSWORD get 1 --raw $work/tessel-imap.eml"
imap_curl="curl -sS --fail --cacert $TLS_CA_FILE -u $USER1:$PASS1 'imaps://localhost:$IMAPS_PORT/INBOX;MAILINDEX=1' -o $work/curl-imap.eml"

# One repetition runs every command once, tessel and curl one after the other, so that both
# see the same load on a shared machine; one untimed round warms the caches first.
measure() {
    local id=$1 command=$2 start end
    rm -f "$work"/*-pop.eml "$work"/*-imap.eml
    start=$EPOCHREALTIME
    /usr/bin/time -f "%M" -o "$work/time.out" sh -c "$command" >/dev/null ||
        { echo "failed: $command" >&2; exit 1; }
    end=$EPOCHREALTIME
    echo "$start $end $(cat "$work/time.out")" |
        awk '{ printf "%.4f %s\n", $2 - $1, $3 }' >>"$work/$id.runs"
}
names=(tessel-pop curl-pop tessel-imap curl-imap)
commands=("$pop_tessel" "$pop_curl" "$imap_tessel" "$imap_curl")
for ((r = -1; r < runs; r++)); do
    for i in "${!names[@]}"; do
        if ((r < 0)); then sh -c "${commands[$i]}" >/dev/null; else measure "${names[$i]}" "${commands[$i]}"; fi
    done
    # tessel saved the message byte for byte over both protocols.
    if ((r < 0)); then
        sh -c "$pop_tessel" >/dev/null && sh -c "$imap_tessel" >/dev/null
        cmp -s "$message" "$work/tessel-pop.eml" || { echo "tessel's POP3 copy differs" >&2; exit 1; }
        cmp -s "$message" "$work/tessel-imap.eml" || { echo "tessel's IMAP copy differs" >&2; exit 1; }
    fi
done

table="$(python3 - "$work" "$bytes" "$runs" <<'EOF'
import statistics, sys
work, size, runs = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def runs_of(name):
    rows = [line.split() for line in open(f"{work}/{name}.runs")]
    return statistics.median(float(r[0]) for r in rows), statistics.median(int(r[1]) for r in rows)
print(f"Message of {size / 2**20:.1f} MiB; medians of {runs} interleaved runs (wall time from the "
      "shell's clock, peak resident memory from /usr/bin/time).\n")
print("| protocol | tessel wall | curl wall | ratio | goal <= 1.2x | tessel peak | curl peak |")
print("|---|---|---|---|---|---|---|")
for proto, name in (("pop", "POP3S"), ("imap", "IMAPS")):
    (t, tm), (c, cm) = runs_of(f"tessel-{proto}"), runs_of(f"curl-{proto}")
    print(f"| {name} | {t:.3f} s | {c:.3f} s | {t / c:.2f}x | {'met' if t / c <= 1.2 else 'missed'} "
          f"| {tm / 1024:.0f} MB | {cm / 1024:.0f} MB |")
EOF
)"
echo "$table"
if [[ $write -eq 1 ]]; then
    mkdir -p "$root/bench/results"
    printf '# Fetching over TLS: tessel against curl\n\n%s\n' "$table" >"$root/bench/results/tls_fetch.md"
fi
