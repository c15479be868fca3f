# Shared by the scripts that install and run the integration tests' servers (mail-servers.sh,
# web-servers.sh, ftp-server.sh): package install, paths under DIR, ports, waiting for a server,
# stopping processes, the env file and the command line. Source it after setting:
#   script_name     the script's name without .sh; it prefixes messages, names the marker file
#                   DIR/.NAME and the template folder scripts/NAME/
#   packages        the Debian packages the servers need
#   start_traces    files under DIR, besides the marker, that show start has used DIR
# The script defines set_paths DIR, cmd_start DIR, cmd_stop DIR and show_start_logs, and may
# define preseed_packages (run as root just before the packages are installed).
# shellcheck shell=bash
# Globals cross the file boundary both ways (see above).
# shellcheck disable=SC2034,SC2154

: "${script_name:?set script_name before sourcing servers.sh}"
templates="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/$script_name"
readonly templates
readonly private_tree_prefix=/tmp/tessel-$script_name.
readonly policy_rc=/usr/sbin/policy-rc.d

die() {
    echo "$script_name: $*" >&2
    exit 1
}

usage() {
    echo "usage: $0 install | start DIR | stop DIR | setup DIR | missing" >&2
    exit 2
}

# --- packages ------------------------------------------------------------------------------

missing_packages() {
    local p
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            echo "$p"
    done
}

cmd_install() {
    local missing
    mapfile -t missing < <(missing_packages)
    [[ ${#missing[@]} -eq 0 ]] && return 0
    if [[ $(id -u) -ne 0 ]]; then
        echo "$script_name: the integration tests need these Debian packages; as root run:" >&2
        echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    if declare -F preseed_packages >/dev/null; then preseed_packages; fi
    # The packages must not start the system's own servers, which would listen on every
    # address: Debian's package scripts ask policy-rc.d, and 101 means "not now".
    if [[ ! -e $policy_rc ]]; then
        trap 'rm -f "$policy_rc"' EXIT
        printf '#!/bin/sh\nexit 101\n' >"$policy_rc"
        chmod 0755 "$policy_rc"
    fi
    if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
        apt-get update
        apt-get install -y --no-install-recommends "${missing[@]}" ||
            die "could not install: ${missing[*]}"
    fi
    if [[ -n "$(trap -p EXIT)" ]]; then
        rm -f "$policy_rc"
        trap - EXIT
    fi
}

require_packages() {
    local missing
    mapfile -t missing < <(missing_packages)
    [[ ${#missing[@]} -eq 0 ]] || die "missing packages (run '$0 install' as root): ${missing[*]}"
}

# --- paths under DIR -----------------------------------------------------------------------

# Sets dir (DIR, resolved), marker, env_file, tree_link and tree: the servers' files are in DIR
# itself, or in the directory tree_link names when their users could not reach DIR.
set_dir_paths() {
    dir="$(cd "$1" && pwd -P)"
    marker="$dir/.$script_name"
    env_file="$dir/servers.env"
    tree_link="$dir/server-tree"
    tree=$dir
    if [[ -r "$tree_link" ]]; then tree="$(<"$tree_link")"; fi
}

# started_in DIR: start has used DIR (its marker, or the files it writes there).
started_in() {
    local trace
    for trace in ".$script_name" "${start_traces[@]}"; do
        [[ -e "$1/$trace" ]] && return 0
    done
    return 1
}

# open_start_dir DIR: makes DIR and sets the paths. Start clears what an earlier start left in
# DIR, so DIR must be new, empty or used before.
open_start_dir() {
    mkdir -p "$1"
    set_paths "$1"
    if ! started_in "$dir" && [[ -n "$(ls -A "$dir")" ]]; then
        die "$dir is neither empty nor a directory this script has used; give a new one"
    fi
}

# choose_tree USER: tree becomes DIR, or a new directory under /tmp when root runs the servers
# and USER cannot reach DIR (a parent closed to others, such as /root).
choose_tree() {
    tree=$dir
    if [[ $(id -u) -eq 0 ]] && ! runuser -u "$1" -- test -x "$dir"; then
        tree="$(mktemp -d "$private_tree_prefix"XXXXXX)"
        chmod 0755 "$tree"
        echo "$tree" >"$tree_link"
    fi
}

remove_private_tree() {
    if [[ "$tree" != "$dir" && "$tree" == "$private_tree_prefix"* ]]; then rm -rf "$tree"; fi
    rm -f "$tree_link"
}

# Prints a new random password of 20 letters and digits.
random_password() {
    local pw
    pw="$(head -c 300 /dev/urandom | LC_ALL=C tr -dc 'A-Za-z0-9')"
    [[ ${#pw} -ge 20 ]] || die "could not make a random password"
    echo "${pw:0:20}"
}

# render TEMPLATE OUTPUT KEY=VALUE...: writes the template with every @KEY@ replaced.
render() {
    local template=$1 output=$2 text setting
    shift 2
    text="$(<"$templates/$template")"
    for setting in "$@"; do
        text=${text//"@${setting%%=*}@"/"${setting#*=}"}
    done
    [[ "$text" != *@[A-Z_]*@* ]] || die "unreplaced placeholder in $template"
    printf '%s\n' "$text" >"$output"
}

# write_env_file KEY=VALUE...: writes DIR/servers.env, one setting a line, readable by its
# owner only, in one step.
write_env_file() {
    (umask 077 && printf '%s\n' "$@" >"$env_file.new")
    mv "$env_file.new" "$env_file"
}

# --- processes -----------------------------------------------------------------------------

# Prints the pid in FILE when that process is alive and runs the program NAME.
live_pid() {
    local file=$1 name=$2 pid
    [[ -r "$file" ]] || return 0
    pid="$(tr -dc 0-9 <"$file")"
    [[ -n "$pid" && "$(cat "/proc/$pid/comm" 2>/dev/null)" == "$name" ]] && echo "$pid"
    return 0
}

# Prints "PID PARENT GROUP" for every process.
process_table() {
    local stat rest pid parent group
    for stat in /proc/[0-9]*/stat; do
        # The parent pid and the group follow the state, after the command name in parentheses.
        read -r rest 2>/dev/null <"$stat" || continue
        pid=${rest%% *}
        rest=${rest##*) }
        read -r _ parent group _ <<<"$rest"
        echo "$pid $parent $group"
    done
}

# Prints PIDS and all their descendants.
with_descendants() {
    local -A children=()
    local pid parent
    while read -r pid parent _; do
        children[$parent]+=" $pid"
    done < <(process_table)
    local -a todo=("$@") found=() kids
    while [[ ${#todo[@]} -gt 0 ]]; do
        pid=${todo[0]}
        read -r -a kids <<<"${children[$pid]:-}"
        todo=("${todo[@]:1}" "${kids[@]}")
        found+=("$pid")
    done
    echo "${found[@]}"
}

# Prints the pids of the processes in the process group GROUP.
group_members() {
    local pid group
    while read -r pid _ group; do
        if [[ "$group" == "$1" ]]; then echo "$pid"; fi
    done < <(process_table)
}

# wait_gone SECONDS PID...: waits until none of the PIDs is alive; prints those still alive
# and fails when SECONDS pass first.
wait_gone() {
    local deadline=$((SECONDS + $1)) pid alive
    shift
    while :; do
        alive=()
        for pid in "$@"; do [[ -d /proc/$pid ]] && alive+=("$pid"); done
        [[ ${#alive[@]} -eq 0 ]] && return 0
        ((SECONDS < deadline)) || { echo "${alive[@]}"; return 1; }
        sleep 0.1
    done
}

# stop_processes TARGET... -- PID...: sends SIGTERM to the TARGETs (pids, or -GROUP for a whole
# process group) and waits for the PIDs to end; those left after 10 seconds get SIGKILL, and
# any still there 5 seconds later make it fail.
stop_processes() {
    local targets=() left
    while [[ $1 != -- ]]; do targets+=("$1"); shift; done
    shift
    local pids=("$@")
    kill -TERM -- "${targets[@]}" 2>/dev/null || true
    if ! left="$(wait_gone 10 "${pids[@]}")"; then
        echo "$script_name: killing processes that outlived their master: $left" >&2
        read -r -a pids <<<"$left"
        kill -KILL "${pids[@]}" 2>/dev/null || true
        left="$(wait_gone 5 "${pids[@]}")" || die "processes still running: $left"
    fi
}

# --- start ---------------------------------------------------------------------------------

port_in_use() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null || (exec 3<>"/dev/tcp/::1/$1") 2>/dev/null
}

# find_free_ports FIRST SLOTS STEP COUNT: prints a port FIRST + STEP * n (n at random below
# SLOTS) such that it and the COUNT - 1 ports above it are free. After 50 tries it fails,
# printing the last port tried.
find_free_ports() {
    local first=$1 slots=$2 step=$3 count=$4 base p busy
    for _ in {1..50}; do
        base=$((first + (RANDOM % slots) * step))
        busy=0
        for ((p = base; p < base + count; p++)); do
            if port_in_use "$p"; then busy=1 && break; fi
        done
        [[ $busy -eq 0 ]] && break
    done
    echo "$base"
    [[ $busy -eq 0 ]]
}

# check_free_port PORT: PORT is a number and nothing listens on it on 127.0.0.1 or ::1.
check_free_port() {
    [[ "$1" =~ ^[0-9]+$ ]] || die "not a port number: $1"
    if port_in_use "$1"; then die "port $1 on 127.0.0.1 or ::1 is already in use"; fi
}

# greets PORT PREFIX QUIT: the server on PORT sends a first line starting with PREFIX; QUIT is
# the command that ends the session.
greets() {
    (
        exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
        IFS= read -r -t 3 line <&3 || exit 1
        printf '%s\r\n' "$3" >&3
        [[ "$line" == "$2"* ]]
    ) 2>/dev/null
}

# greets_tls PORT PREFIX QUIT CAFILE: as greets, over TLS from the first byte, with the server's
# certificate checked against CAFILE for the name localhost.
greets_tls() {
    python3 - "$@" 2>/dev/null <<'EOF'
import socket, ssl, sys
port, prefix, quit_command, ca_file = sys.argv[1:5]
context = ssl.create_default_context(cafile=ca_file)
with socket.create_connection(("127.0.0.1", int(port)), timeout=3) as plain:
    with context.wrap_socket(plain, server_hostname="localhost") as tls:
        line = tls.makefile("rb").readline().decode("latin-1")
        tls.sendall((quit_command + "\r\n").encode())
sys.exit(0 if line.startswith(prefix) else 1)
EOF
}

# wait_until DEADLINE COMMAND...: runs COMMAND every 0.1 s until it succeeds; fails once
# SECONDS reaches DEADLINE.
wait_until() {
    local deadline=$1
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# show_logs LINES FILE...: the last LINES lines of each FILE that is not empty, on stderr.
show_logs() {
    local lines=$1 log
    shift
    for log in "$@"; do
        if [[ -s "$log" ]]; then
            echo "----- $log" >&2
            tail -n "$lines" "$log" >&2
        fi
    done
}

# start_failed MESSAGE: reports why start failed with the servers' logs, stops what it started
# and exits.
start_failed() {
    echo "$script_name: $*" >&2
    show_start_logs
    cmd_stop "$dir" || true
    exit 1
}

# --- command line --------------------------------------------------------------------------

run_command() {
    case "${1:-}" in
        install) [[ $# -eq 1 ]] || usage; cmd_install ;;
        start) [[ $# -eq 2 && -n "$2" ]] || usage; cmd_start "$2" ;;
        stop) [[ $# -eq 2 && -n "$2" ]] || usage; cmd_stop "$2" ;;
        setup) [[ $# -eq 2 && -n "$2" ]] || usage; cmd_install; cmd_start "$2" ;;
        missing) [[ $# -eq 1 ]] || usage; missing_packages ;;
        *) usage ;;
    esac
}
