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
# Port: TESSEL_FTP_PORT fixes it; without it, start picks a free one between 28000 and 32700, below the
# kernel's range of ephemeral ports, so that no client socket of a running test can take it.
set -euo pipefail

readonly script_name=ftp-server
readonly packages=(vsftpd)
readonly start_traces=()
# shellcheck source-path=SCRIPTDIR source=lib/servers.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/servers.sh"
readonly ftp_user=ftp
readonly passive_ports=8
readonly greeting_timeout=30

# --- paths and processes -------------------------------------------------------------------

set_paths() {
    set_dir_paths "$1"
    pid_file="$dir/vsftpd.pid"
    root="$dir/root"
}

cmd_stop() {
    started_in "$1" || return 0
    set_paths "$1"
    rm -f "$env_file"
    local pid members
    pid="$(live_pid "$pid_file" vsftpd)"
    [[ -n "$pid" ]] || { rm -f "$pid_file"; return 0; }
    # vsftpd was started as the leader of its own process group; its session processes stay in it.
    mapfile -t members < <(group_members "$pid")
    stop_processes "-$pid" -- "${members[@]}"
    rm -f "$pid_file"
}

# --- start ---------------------------------------------------------------------------------

pick_port() {
    if [[ -n "${TESSEL_FTP_PORT:-}" ]]; then
        port=$TESSEL_FTP_PORT
    else
        port="$(find_free_ports 28000 470 10 $((passive_ports + 1)))" ||
            die "found no free block of ports"
    fi
    check_free_port "$port"
}

render_config() {
    render "$1" "$2" DIR="$dir" ROOT="$root" PORT="$port" PASV_MIN=$((port + 1)) \
        PASV_MAX=$((port + passive_ports))
}

show_start_logs() {
    show_logs 40 "$dir/start.log" "$dir/vsftpd.log"
}

# vsftpd greets on PORT; start fails at once when it has died.
vsftpd_greets() {
    greets "$port" "220 " QUIT && return 0
    # Right after the launch the process may not have become vsftpd yet: ask only whether it lives.
    kill -0 "$(tr -dc 0-9 <"$pid_file")" 2>/dev/null || start_failed "vsftpd did not start"
    return 1
}

cmd_start() {
    open_start_dir "$1"
    [[ $(id -u) -eq 0 ]] || die "start needs root (vsftpd confines its sessions with chroot)"
    require_packages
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
    render_config vsftpd.conf.in "$dir/vsftpd.conf"
    setsid vsftpd "$dir/vsftpd.conf" </dev/null >"$dir/start.log" 2>&1 &
    echo $! >"$pid_file"
    wait_until $((SECONDS + greeting_timeout)) vsftpd_greets ||
        start_failed "vsftpd on 127.0.0.1:$port sent no greeting within ${greeting_timeout}s"
    write_env_file "FTP_HOST=127.0.0.1" "FTP_PORT=$port" "FTP_USER=anonymous" "FTP_ROOT=$root" \
        "FTP_UPLOAD=/upload" "FTP_LOG=$dir/vsftpd.log"
    echo "ftp-server: vsftpd on 127.0.0.1:$port (passive $((port + 1))-$((port + passive_ports)));" \
         "settings in $env_file"
}

run_command "$@"
