#!/usr/bin/env bash
# Runs tessel and its peers side by side on generated inputs and writes the table
# docs/bench.md, the measurements docs/bench.tsv and the chart docs/bench.png.
#
#   bench/compare.sh [--sizes "16 128 512"] [--payloads "16 100 512"] [--fetches "16 100 180"]
#                    [--runs N] [--only CASES]
#
#   --sizes     message sizes in MiB for the decoding cases (one base64 attachment each)
#   --payloads  attachment sizes in MiB for composing and sending
#   --fetches   attachment sizes in MiB of the message fetched over POP3 and IMAP (the message
#               must stay below the clients' default reply cap of 256 MiB)
#   --runs      repetitions of every command (default 5; the decoding cases, short and the
#               most moved by the machine's own noise, three times as many); the table shows
#               medians
#   --only      a space-separated subset of: decode tool compose send pop imap
#   --report F  only writes the table and the chart again from the measurements in F (a
#               bench.tsv of an earlier run)
#
# Peers: GMime (bench/peers/gmime_run.c, built here against libgmime-3.0-dev) and curl, the
# latter against the project's own test Dovecot and Postfix (scripts/mail-servers.sh). Each
# repetition runs tessel and its peer one after the other, so that both see the same load.
# Wall and CPU time (user + system) and the peak resident memory come from /usr/bin/time.
#
# Not part of CI: it needs root (packages, the mail servers), several GB of memory and disk,
# and some minutes. Run the big sizes on an otherwise quiet machine.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sizes=(16 128 512)
payloads=(16 100 512)
fetches=(16 100 180)
runs=5
cases=(decode tool compose send pop imap)
report_only=
while [[ $# -gt 0 ]]; do
    case "$1" in
        --sizes) read -r -a sizes <<<"$2"; shift 2 ;;
        --payloads) read -r -a payloads <<<"$2"; shift 2 ;;
        --fetches) read -r -a fetches <<<"$2"; shift 2 ;;
        --runs) runs="$2"; shift 2 ;;
        --only) read -r -a cases <<<"$2"; shift 2 ;;
        --report) report_only="$2"; shift 2 ;;
        *) echo "usage: $0 [--sizes LIST] [--payloads LIST] [--fetches LIST] [--runs N] [--only CASES]" >&2
           exit 2 ;;
    esac
done

# The short decoding runs move most with the machine's own noise: three times as many.
decode_runs=$(( runs * 3 ))
build="$root/build/release"
work="$(mktemp -d "${TMPDIR:-/tmp}/tessel-bench.XXXXXX")"
servers="$work/servers"
results="$work/results.tsv"
docs="$root/docs"
readonly MiB=1048576

cleanup() {
    if [[ -f "$servers/servers.env" ]]; then "$root/scripts/mail-servers.sh" stop "$servers" || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

wants() {
    local c
    for c in "${cases[@]}"; do [[ "$c" == "$1" ]] && return 0; done
    return 1
}

# --- set-up --------------------------------------------------------------------------------

install_packages() {
    local wanted=(libgmime-3.0-dev libglib2.0-dev pkg-config gcc gnuplot-nox curl time coreutils)
    local missing=() p
    for p in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    "$root/scripts/deps.sh" build
    [[ ${#missing[@]} -eq 0 ]] && return 0
    if [[ $(id -u) -ne 0 ]]; then
        echo "the benchmark needs: apt-get install ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends "${missing[@]}" ||
        { apt-get update && apt-get install -y --no-install-recommends "${missing[@]}"; }
}

build_programs() {
    (cd "$root" && cmake --preset release >/dev/null &&
        cmake --build --preset release -j4 --target email_run tessel_cli >/dev/null)
    # shellcheck disable=SC2046
    gcc -O2 -Wall -Wextra -Werror -o "$build/bench/gmime_run" "$root/bench/peers/gmime_run.c" \
        $(pkg-config --cflags --libs gmime-3.0)
}

# make_message MIB FILE: a multipart/mixed message of MIB MiB with CR LF line ends: a short
# text part and one base64 attachment of random bytes, 72 characters a line.
make_message() {
    local bytes=$(( $1 * MiB / 74 * 54 - 4096 ))
    {
        printf 'Date: Fri, 18 Dec 2026 12:00:00 +0000\r\nFrom: "Sender" <sender@tessel.test>\r\n'
        printf 'To: receiver@tessel.test\r\nSubject: Benchmark\r\nMime-Version: 1.0\r\n'
        printf 'Content-Type: multipart/mixed;\r\n     boundary="=bench="\r\n\r\n'
        printf 'This is a multi-part message in MIME format.\r\n\r\n'
        printf -- '--=bench=\r\nContent-Type: text/plain; charset=iso-8859-1;\r\n'
        printf 'Content-Transfer-Encoding: 7bit\r\n\r\nThe file is attached.\r\n\r\n'
        printf -- '--=bench=\r\nContent-Type: application/octet-stream; name="data.bin"\r\n'
        printf 'Content-Transfer-Encoding: base64\r\n'
        printf 'Content-Disposition: attachment; filename="data.bin"\r\n\r\n'
        head -c "$bytes" /dev/urandom | base64 -w 72 | sed 's/$/\r/'
        printf -- '--=bench=--\r\n'
    } >"$2"
}

# --- measuring -----------------------------------------------------------------------------

# measure ID PREP COMMAND...: one timed run of COMMAND after the untimed shell text PREP;
# appends "wall cpu peak_kb" to $work/ID.runs. A failing command stops the benchmark.
measure() {
    local id="$1" prep="$2"
    shift 2
    eval "$prep"
    local start="$EPOCHREALTIME"
    if ! /usr/bin/time -f "%U %S %M" -o "$work/time.out" "$@" >"$work/cmd.out" 2>&1; then
        echo "failed: $*" >&2
        cat "$work/cmd.out" >&2
        exit 1
    fi
    local end="$EPOCHREALTIME"
    # Wall time from the shell's microsecond clock; /usr/bin/time counts in hundredths.
    awk -v s="$start" -v e="$end" '{ printf "%.4f %.2f %s\n", e - s, $1 + $2, $3 }' \
        "$work/time.out" >>"$work/$id.runs"
}

# median FILE COLUMN
median() {
    sort -n -k "$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}

# record CASE SIZE_MIB INPUT_BYTES ID LABEL: the medians of one command's runs as a result row.
record() {
    local wall cpu peak
    wall="$(median "$work/$4.runs" 1)"
    cpu="$(median "$work/$4.runs" 2)"
    peak="$(median "$work/$4.runs" 3)"
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$5" "$wall" "$cpu" "$peak" >>"$results"
}

fresh_dir() { rm -rf "$1" && mkdir -p "$1"; }

# --- cases ---------------------------------------------------------------------------------

run_decode_cases() {
    local mib message bytes r which
    for mib in "${sizes[@]}"; do
        message="$work/message-$mib.eml"
        make_message "$mib" "$message"
        bytes="$(stat -c %s "$message")"
        # The class, the tool and GMime one after the other, in the opposite order every other
        # repetition, so that none always runs in the same place.
        local order
        for ((r = 0; r < decode_runs; r++)); do
            order=(class tool gmime)
            ((r % 2 == 0)) || order=(gmime tool class)
            for which in "${order[@]}"; do
                if [[ $which == class ]]; then
                    measure "decode-tessel-$mib" "fresh_dir $work/out" \
                        "$build/bench/email_run" decode "$message" "$work/out/"
                elif [[ $which == tool ]] && wants tool; then
                    measure "tool-tessel-$mib" "fresh_dir $work/out" \
                        "$build/tools/tessel/tessel" mime decode --save-dir "$work/out" "$message"
                elif [[ $which == gmime ]] && wants decode; then
                    measure "decode-gmime-$mib" "fresh_dir $work/out" \
                        "$build/bench/gmime_run" decode "$message" "$work/out"
                fi
            done
        done
        if wants decode || wants tool; then record decode "$mib" "$bytes" "decode-tessel-$mib" tessel; fi
        if wants decode; then record decode "$mib" "$bytes" "decode-gmime-$mib" gmime; fi
        if wants tool; then record tool "$mib" "$bytes" "tool-tessel-$mib" tessel-tool; fi
        rm -f "$message"
    done
}

run_compose_cases() {
    local mib file r
    for mib in "${payloads[@]}"; do
        file="$work/payload.bin"
        head -c $(( mib * MiB )) /dev/urandom >"$file"
        for ((r = 0; r < runs; r++)); do
            measure "compose-tessel-$mib" "rm -f $work/composed.eml" \
                "$build/bench/email_run" compose "$file" "$work/composed.eml"
            measure "compose-gmime-$mib" "rm -f $work/composed.eml" \
                "$build/bench/gmime_run" compose "$file" "$work/composed.eml"
        done
        record compose "$mib" $(( mib * MiB )) "compose-tessel-$mib" tessel
        record compose "$mib" $(( mib * MiB )) "compose-gmime-$mib" gmime
        rm -f "$file" "$work/composed.eml"
    done
}

# The mail servers of the integration tests, under $servers; their settings become variables.
start_servers() {
    "$root/scripts/mail-servers.sh" setup "$servers" >/dev/null
    # shellcheck disable=SC1091
    source "$servers/servers.env"
    # curl reads the passwords from a file rather than from its command line.
    printf 'machine %s login %s password %s\n' "$MAIL_HOST" "$USER3" "$PASS3" >"$work/netrc"
    chmod 600 "$work/netrc"
    export BENCH_PASSWORD="$PASS3"
}

# The home of test user N, from the servers' user table.
mail_home() {
    awk -F: -v user="$1@$MAIL_DOMAIN" '$1 == user { print $6 }' "$SERVERS_DIR/dovecot/users"
}

empty_mailbox() {
    local home
    home="$(mail_home "$1")"
    rm -f "$home"/Maildir/new/* "$home"/Maildir/cur/* 2>/dev/null || true
}

run_send_cases() {
    local mib file r tool="$build/tools/tessel/tessel"
    printf 'The file is attached.\n' >"$work/text.txt"
    for mib in "${payloads[@]}"; do
        file="$work/payload-$mib.bin"
        head -c $(( mib * MiB )) /dev/urandom >"$file"
        # curl uploads the message that tessel would compose for the same options.
        "$tool" mime encode --from "$ADDR1" --to "$ADDR4" --subject "bench $mib" \
            --text "$work/text.txt" --attach "$file" -o "$work/upload.eml"
        for ((r = 0; r < runs; r++)); do
            measure "send-tessel-$mib" "empty_mailbox $USER4" "$tool" send \
                --server "$MAIL_HOST:$SMTP_PORT" --from "$ADDR1" --to "$ADDR4" \
                --subject "bench $mib" --text "$work/text.txt" --attach "$file"
            measure "send-curl-$mib" "empty_mailbox $USER4" curl -sS \
                --url "smtp://$MAIL_HOST:$SMTP_PORT" --mail-from "$ADDR1" --mail-rcpt "$ADDR4" \
                --upload-file "$work/upload.eml"
        done
        record send "$mib" $(( mib * MiB )) "send-tessel-$mib" tessel
        record send "$mib" $(( mib * MiB )) "send-curl-$mib" curl
        rm -f "$file" "$work/upload.eml"
    done
    empty_mailbox "$USER4"
}

# One message with an attachment of MIB MiB as the only one in user 3's mailbox, stored the
# way Dovecot stores delivered mail (LF line ends).
store_fetch_message() {
    local mib="$1" home tool="$build/tools/tessel/tessel"
    head -c $(( mib * MiB )) /dev/urandom >"$work/fetch.bin"
    "$tool" mime encode --from "$ADDR1" --to "$ADDR3" --subject "fetch $mib" \
        --text "$work/text.txt" --attach "$work/fetch.bin" -o "$work/fetch.eml"
    rm -f "$work/fetch.bin"
    home="$(mail_home "$USER3")"
    empty_mailbox "$USER3"
    rm -f "$home"/Maildir/dovecot* 2>/dev/null || true
    mkdir -p "$home/Maildir/new" "$home/Maildir/cur" "$home/Maildir/tmp"
    sed 's/\r$//' "$work/fetch.eml" >"$home/Maildir/new/bench.$mib.$$.tessel"
    chown -R "$(stat -c %u:%g "$home")" "$home/Maildir"
}

run_fetch_cases() {
    local mib r protocol url bytes tool="$build/tools/tessel/tessel"
    printf 'The file is attached.\n' >"$work/text.txt"
    for mib in "${fetches[@]}"; do
        store_fetch_message "$mib"
        bytes="$(stat -c %s "$work/fetch.eml")"
        for protocol in pop imap; do
            wants "$protocol" || continue
            if [[ $protocol == pop ]]; then
                url="pop3://$MAIL_HOST:$POP3_PORT/1"
                port="$POP3_PORT"
            else
                url="imap://$MAIL_HOST:$IMAP_PORT/INBOX;MAILINDEX=1"
                port="$IMAP_PORT"
            fi
            local login=(--server "$MAIL_HOST:$port" --user "$USER3" --password-env BENCH_PASSWORD)
            # Dovecot indexes the new message on its first fetch; that fetch is not timed.
            curl -sS --netrc-file "$work/netrc" -o /dev/null "$url"
            for ((r = 0; r < runs; r++)); do
                measure "$protocol-tessel-$mib" "fresh_dir $work/out" \
                    "$tool" "$protocol" "${login[@]}" get 1 --save-dir "$work/out"
                measure "$protocol-gmime-$mib" "fresh_dir $work/out" sh -c \
                    'curl -sS --netrc-file "$1" -o "$2" "$3" && "$4" decode "$2" "$5"' sh \
                    "$work/netrc" "$work/fetched.eml" "$url" "$build/bench/gmime_run" "$work/out"
                measure "$protocol-raw-$mib" "rm -f $work/fetched.eml" \
                    "$tool" "$protocol" "${login[@]}" get 1 --raw "$work/fetched.eml"
                measure "$protocol-curl-$mib" "rm -f $work/fetched.eml" \
                    curl -sS --netrc-file "$work/netrc" -o "$work/fetched.eml" "$url"
            done
            record "$protocol" "$mib" "$bytes" "$protocol-tessel-$mib" tessel
            record "$protocol" "$mib" "$bytes" "$protocol-gmime-$mib" curl+gmime
            record "$protocol" "$mib" "$bytes" "$protocol-raw-$mib" tessel-raw
            record "$protocol" "$mib" "$bytes" "$protocol-curl-$mib" curl
        done
    done
    empty_mailbox "$USER3"
    rm -f "$work/fetch.eml" "$work/fetched.eml"
}

# --- report --------------------------------------------------------------------------------

# The table: one row per case and size, tessel against its yardstick, with the goal.
write_table() {
    awk -F '\t' -v MiB=$MiB '
        function fmt_x(v) { return sprintf("%.2fx", v) }
        { key = $1 SUBSEP $2; bytes[key] = $3; wall[key, $4] = $5; cpu[key, $4] = $6
          peak[key, $4] = $7 * 1024; if (!(key in seen)) { seen[key] = 1; order[++n] = key } }
        END {
          print "| path | size | tessel | peak / input | peer | peer time | ratio | goal | met |"
          print "|---|---|---|---|---|---|---|---|---|"
          for (i = 1; i <= n; i++) {
            split(order[i], k, SUBSEP); c = k[1]; s = k[2]; key = order[i]; b = bytes[key]
            if (c == "decode") {
              t = wall[key, "tessel"]; p = wall[key, "gmime"]; r = t / p; m = peak[key, "tessel"] / b
              ok = (r <= 0.9 && m <= 2.0)
              printf "| CEmail decode + save | %s MiB | %.3f s | %.2fx | GMime | %.3f s | %s | <= 0.9x, peak <= 2x | %s |\n", s, t, m, p, fmt_x(r), ok ? "yes" : "no"
            } else if (c == "tool") {
              class = "decode" SUBSEP s
              t = wall[key, "tessel-tool"]; p = wall[class, "tessel"]; r = t / p
              m = peak[key, "tessel-tool"] / peak[class, "tessel"]
              ok = (r <= 1.1 && m <= 1.1)
              printf "| tessel mime decode --save-dir | %s MiB | %.3f s | %.2fx | CEmail itself | %.3f s | %s time, %s memory | <= 1.1x both | %s |\n", s, t, peak[key, "tessel-tool"] / b, p, fmt_x(r), fmt_x(m), ok ? "yes" : "no"
            } else if (c == "compose") {
              t = wall[key, "tessel"]; p = wall[key, "gmime"]; r = t / p
              printf "| CEmail compose | %s MiB | %.3f s | %.2fx | GMime | %.3f s | %s | <= 0.8x | %s |\n", s, t, peak[key, "tessel"] / b, p, fmt_x(r), r <= 0.8 ? "yes" : "no"
            } else if (c == "send") {
              t = cpu[key, "tessel"]; p = cpu[key, "curl"]; r = t / p; mb = peak[key, "tessel"] / MiB
              printf "| tessel send (CPU) | %s MiB | %.3f s, %.0f MB | %.2fx | curl upload | %.3f s | %s | CPU <= 1.2x, peak <= 64 MB | %s |\n", s, t, mb, peak[key, "tessel"] / b, p, fmt_x(r), (r <= 1.2 && mb <= 64) ? "yes" : "no"
            } else if (c == "pop" || c == "imap") {
              t = wall[key, "tessel"]; p = wall[key, "curl+gmime"]; r = t / p; m = peak[key, "tessel"] / b
              printf "| tessel %s get --save-dir | %s MiB | %.3f s | %.2fx | curl + GMime | %.3f s | %s | <= 1.0x, peak <= 2.5x | %s |\n", c, s, t, m, p, fmt_x(r), (r <= 1.0 && m <= 2.5) ? "yes" : "no"
              if ((key, "tessel-raw") in wall) {
                t = wall[key, "tessel-raw"]; p = wall[key, "curl"]; r = t / p
                printf "| tessel %s get --raw | %s MiB | %.3f s | %.2fx | curl raw fetch | %.3f s | %s | <= 1.2x | %s |\n", c, s, t, peak[key, "tessel-raw"] / b, p, fmt_x(r), r <= 1.2 ? "yes" : "no"
              }
            }
          }
        }' "$results"
}

# Seconds per MiB of every tessel path at each size (flat lines mean linear), and the
# tessel/peer time ratio of each path at each size.
draw_chart() {
    awk -F '\t' -v MiB=$MiB '
        $4 ~ /^tessel/ { printf "%s-%s\t%s\t%.6f\n", $1, $4, $2, $5 / ($3 / MiB) * 1000 }' \
        "$results" >"$work/rate.dat"
    awk -F '\t' '
        { key = $1 " " $2; w[key, $4] = $1 == "send" ? $6 : $5
          if (!(key in seen)) { seen[key] = 1; order[++n] = key } }
        END { for (i = 1; i <= n; i++) { split(order[i], k, " "); key = order[i]; name = k[1]
                peer = "curl+gmime"
                if (k[1] == "decode" || k[1] == "compose") peer = "gmime"
                if (k[1] == "tool") { peer = "tessel"; k[1] = "decode" }
                if (k[1] == "send") peer = "curl"
                mine = name == "tool" ? "tessel-tool" : "tessel"
                base = k[1] " " k[2]
                if ((base, peer) in w && w[base, peer] > 0)
                    printf "\"%s %s MiB\"\t%.3f\n", name, k[2], w[key, mine] / w[base, peer]
                if ((key, "tessel-raw") in w && w[key, "curl"] > 0)
                    printf "\"%s raw %s MiB\"\t%.3f\n", name, k[2], w[key, "tessel-raw"] / w[key, "curl"] } }' \
        "$results" >"$work/ratio.dat"
    gnuplot <<GNUPLOT
set terminal pngcairo size 1100,520 font "sans,10"
set output "$docs/bench.png"
set multiplot layout 1,2 title "tessel against GMime and curl (medians of $runs runs, decoding $decode_runs)"
set title "time against the peer (below 1 is faster; send: CPU time)"
set style data histograms
set style fill solid 0.8 border -1
set boxwidth 0.7
set yrange [0:*]
set xtics rotate by -45 scale 0
set grid ytics
unset key
plot "$work/ratio.dat" using 2:xtic(1) linecolor rgb "#3a7bd5", 1 with lines dashtype 2 linecolor rgb "#999999"
set title "milliseconds per MiB of input (flat is linear)"
set style data linespoints
set logscale x 2
set xtics norotate
set xlabel "input MiB"
set key outside bottom center horizontal
set yrange [0:*]
unset xtics
set xrange [12:680]
set xtics (16, 100, 128, 180, 512)
cases = system("cut -f1 $work/rate.dat | sort -u | tr '\n' ' '")
plot for [c in cases] "< grep '^".c."\t' $work/rate.dat" using 2:3 title c
unset multiplot
GNUPLOT
}

if [[ -n "$report_only" ]]; then
    cp "$report_only" "$results"
    cases=()
else
    install_packages
    build_programs
    : >"$results"
fi
if wants decode || wants tool; then run_decode_cases; fi
if wants compose; then run_compose_cases; fi
if wants send || wants pop || wants imap; then start_servers; fi
if wants send; then run_send_cases; fi
if wants pop || wants imap; then run_fetch_cases; fi
mkdir -p "$docs"
{
    echo "Measured on $(nproc) cores ($(uname -m)), medians of $runs runs ($decode_runs for decoding);"
    echo "peak is the resident set size from /usr/bin/time, as a multiple of the input."
    echo
    write_table
} >"$docs/bench.md"
cp "$results" "$docs/bench.tsv"
draw_chart
cat "$docs/bench.md"
