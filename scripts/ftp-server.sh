#!/usr/bin/env bash
# A real FTP server for the integration tests: Debian's vsftpd, configured, run and logged
# entirely under one directory, listening on 127.0.0.1 only. The configuration template is in
# scripts/ftp-server/; nothing under /etc is changed.
#
#   ftp-server.sh install     as root: installs vsftpd; otherwise names it and fails
#   ftp-server.sh start DIR   configures and starts vsftpd under DIR (stopping an instance
#                             already running there), waits for its greeting and writes
#                             DIR/servers.env; needs root. DIR must be new, empty or used by
#                             start before.
#   ftp-server.sh stop DIR    stops it and waits until its processes are gone
#   ftp-server.sh setup DIR   install, then start (the CTest fixture's set-up step)
#
# DIR/servers.env holds KEY=VALUE lines (shell syntax, no quoting needed, no comments):
#   FTP_HOST        127.0.0.1
#   FTP_PORT        the control port
#   FTP_USER        anonymous: the only log-on the server takes (any password)
#   FTP_ROOT        what the client sees as "/" (not writable itself)
#   FTP_UPLOAD      the directory under FTP_ROOT where the client may write, as the client
#                   names it (/upload); on disk FTP_ROOT/upload
#   FTP_LOG         vsftpd's log (every command and reply)
# Passive data ports are taken from a small range just above FTP_PORT. No system file is
# changed and no user is made: the Debian package's "ftp" user owns the uploads.
#
# Port: TESSEL_FTP_PORT fixes it; without it, start picks a free one between 33000 and 39000.
set -euo pipefail

readonly packages=(vsftpd)
templates="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/ftp-server"
readonly templates
readonly ftp_user=ftp
readonly passive_ports=8
readonly greeting_timeout=30
readonly policy_rc=/usr/sbin/policy-rc.d
readonly private_tree_prefix=/tmp/tessel-ftp-server.

die() {
    echo "ftp-server: $*" >&2
    exit 1
}

usage() {
    echo "usage: $0 install | start DIR | stop DIR | setup DIR" >&2
    exit 2
}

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
        echo "ftp-server: the integration tests need these Debian packages; as root run:" >&2
        echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    # The package must not start the system's vsftpd, which would listen on every address:
    # Debian's package scripts ask policy-rc.d, and 101 means "not now".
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

# --- paths and processes -------------------------------------------------------------------

set_paths() {
    dir="$(cd "$1" && pwd -P)"
    marker="$dir/.ftp-server"
    env_file="$dir/servers.env"
    pid_file="$dir/vsftpd.pid"
    root="$dir/root"
}

# The pid in the pid file when that process is alive and is vsftpd.
live_pid() {
    local pid
    [[ -r "$pid_file" ]] || return 0
    pid="$(tr -dc 0-9 <"$pid_file")"
    [[ -n "$pid" && "$(cat "/proc/$pid/comm" 2>/dev/null)" == vsftpd ]] && echo "$pid"
    return 0
}

# The pids of the processes in a process group.
group_members() {
    local stat rest pid group
    for stat in /proc/[0-9]*/stat; do
        read -r rest 2>/dev/null <"$stat" || continue
        pid=${rest%% *}
        rest=${rest##*) }
        read -r _ _ group _ <<<"$rest"
        [[ "$group" == "$1" ]] && echo "$pid"
    done
    return 0
}

cmd_stop() {
    [[ -e "$1/.ftp-server" ]] || return 0
    set_paths "$1"
    rm -f "$env_file"
    local pid members deadline
    pid="$(live_pid)"
    [[ -n "$pid" ]] || { rm -f "$pid_file"; return 0; }
    # vsftpd was started as the leader of its own process group; its session processes stay in it.
    kill -TERM -- "-$pid" 2>/dev/null || true
    deadline=$((SECONDS + 10))
    while members="$(group_members "$pid")"; [[ -n "$members" ]]; do
        if ((SECONDS >= deadline)); then
            kill -KILL -- "-$pid" 2>/dev/null || true
            sleep 0.5
            members="$(group_members "$pid")"
            [[ -z "$members" ]] || die "processes still running: $members"
            break
        fi
        sleep 0.1
    done
    rm -f "$pid_file"
}

# --- start ---------------------------------------------------------------------------------

port_in_use() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

pick_port() {
    local p busy
    if [[ -n "${TESSEL_FTP_PORT:-}" ]]; then
        port=$TESSEL_FTP_PORT
    else
        for _ in {1..50}; do
            port=$((33000 + (RANDOM % 600) * 10))
            busy=0
            for ((p = port; p <= port + passive_ports; p++)); do
                port_in_use "$p" && busy=1 && break
            done
            [[ $busy -eq 0 ]] && break
        done
        [[ $busy -eq 0 ]] || die "found no free block of ports"
    fi
    [[ "$port" =~ ^[0-9]+$ ]] || die "not a port number: $port"
    port_in_use "$port" && die "port $port on 127.0.0.1 is already in use"
    return 0
}

render() {
    local text key value
    text="$(<"$templates/$1")"
    for key in DIR ROOT PORT PASV_MIN PASV_MAX; do
        case $key in
            DIR) value=$dir ;;
            ROOT) value=$root ;;
            PORT) value=$port ;;
            PASV_MIN) value=$((port + 1)) ;;
            PASV_MAX) value=$((port + passive_ports)) ;;
        esac
        text=${text//@$key@/$value}
    done
    [[ "$text" != *@[A-Z_]*@* ]] || die "unreplaced placeholder in $1"
    printf '%s\n' "$text" >"$2"
}

greets() {
    (
        exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
        IFS= read -r -t 3 line <&3 || exit 1
        printf 'QUIT\r\n' >&3
        [[ "$line" == "220 "* ]]
    ) 2>/dev/null
}

start_failed() {
    echo "ftp-server: $*" >&2
    [[ -s "$dir/start.log" ]] && { echo "----- $dir/start.log" >&2; tail -n 40 "$dir/start.log" >&2; }
    [[ -s "$dir/vsftpd.log" ]] && { echo "----- $dir/vsftpd.log" >&2; tail -n 40 "$dir/vsftpd.log" >&2; }
    cmd_stop "$dir" || true
    exit 1
}

cmd_start() {
    mkdir -p "$1"
    set_paths "$1"
    if [[ ! -e "$marker" && -n "$(ls -A "$dir")" ]]; then
        die "$dir is neither empty nor a directory this script has used; give a new one"
    fi
    [[ $(id -u) -eq 0 ]] || die "start needs root (vsftpd confines its sessions with chroot)"
    local missing
    mapfile -t missing < <(missing_packages)
    [[ ${#missing[@]} -eq 0 ]] || die "missing packages (run '$0 install' as root): ${missing[*]}"
    getent passwd "$ftp_user" >/dev/null || die "no user $ftp_user (the vsftpd package makes it)"

    cmd_stop "$dir"
    touch "$marker"
    # The uploads belong to the server's user: it must be able to reach DIR.
    rm -rf "$root" "$dir/empty" "$dir/vsftpd.log" "$dir/start.log"
    install -d -m 0755 "$dir/empty" "$root"
    install -d -o "$ftp_user" -m 0755 "$root/upload"
    runuser -u "$ftp_user" -- test -x "$root" ||
        die "$dir is not reachable by the user $ftp_user; give a directory under /tmp"

    pick_port
    render vsftpd.conf.in "$dir/vsftpd.conf"
    setsid vsftpd "$dir/vsftpd.conf" </dev/null >"$dir/start.log" 2>&1 &
    echo $! >"$pid_file"
    local deadline=$((SECONDS + greeting_timeout))
    until greets "$port"; do
        [[ -n "$(live_pid)" ]] || start_failed "vsftpd did not start"
        ((SECONDS < deadline)) ||
            start_failed "vsftpd on 127.0.0.1:$port sent no greeting within ${greeting_timeout}s"
        sleep 0.1
    done
    (umask 077 && printf 'FTP_HOST=127.0.0.1\nFTP_PORT=%s\nFTP_USER=anonymous\nFTP_ROOT=%s\nFTP_UPLOAD=/upload\nFTP_LOG=%s\n' \
        "$port" "$root" "$dir/vsftpd.log" >"$env_file.new")
    mv "$env_file.new" "$env_file"
    echo "ftp-server: vsftpd on 127.0.0.1:$port (passive $((port + 1))-$((port + passive_ports)));" \
         "settings in $env_file"
}

case "${1:-}" in
    install) [[ $# -eq 1 ]] || usage; cmd_install ;;
    start) [[ $# -eq 2 && -n "$2" ]] || usage; cmd_start "$2" ;;
    stop) [[ $# -eq 2 && -n "$2" ]] || usage; cmd_stop "$2" ;;
    setup) [[ $# -eq 2 && -n "$2" ]] || usage; cmd_install; cmd_start "$2" ;;
    *) usage ;;
esac
