#!/usr/bin/env bash
# Real FTP servers for the integration tests: Debian's vsftpd (FTP and FTPS with AUTH TLS on
# one port, implicit FTPS on another) on 127.0.0.1 and pyftpdlib's server (Debian's
# python3-pyftpdlib; Debian's other FTP server packages conflict with vsftpd) on ::1,
# configured, run and logged entirely under one directory, on loopback only. The configuration templates are in
# scripts/ftp-server/; nothing under /etc is changed. Certificates come from a private CA made
# at each start (scripts/lib/test_ca.sh).
#
#   ftp-server.sh install     as root: installs vsftpd and python3-pyftpdlib; otherwise names them
#                             and fails
#   ftp-server.sh start DIR   configures and starts the servers under DIR (stopping those
#                             already running there), waits for their greetings and writes
#                             DIR/servers.env; needs root. DIR must be new, empty or used by
#                             start before.
#   ftp-server.sh stop DIR    stops them and waits until their processes are gone
#   ftp-server.sh setup DIR   install, then start (the CTest fixture's set-up step)
#
# DIR/servers.env holds KEY=VALUE lines (shell syntax, no quoting needed, no comments):
#   FTP_HOST        127.0.0.1
#   FTP_PORT        vsftpd's control port: plain FTP, or FTPS after AUTH TLS
#   FTPS_PORT       vsftpd with implicit TLS
#   PYFTPD_HOST     ::1
#   PYFTPD_PORT     pyftpdlib's control port on ::1 (plain FTP, EPSV; anonymous may write)
#   CA_FILE         the CA certificate that issued vsftpd's certificate
#   FTP_USER        anonymous: the only log-on the servers take (any password)
#   FTP_ROOT        what the client sees as "/" on every server (not writable itself)
#   FTP_UPLOAD      the directory under FTP_ROOT where the client may write, as the client
#                   names it (/upload); on disk FTP_ROOT/upload
#   FTP_LOG         vsftpd's log (every command and reply); pyftpdlib's is pyftpd.log beside it
# Passive data ports are taken from small ranges just above FTP_PORT. No system file is
# changed and no user is made: the Debian package's "ftp" user owns the uploads. When that user
# cannot reach DIR (a clone under /root), the files live in a directory under /tmp instead.
#
# Port: TESSEL_FTP_PORT fixes the first of the block; without it, start picks a free block
# between 28000 and 32500, below the kernel's range of ephemeral ports, so that no client
# socket of a running test can take it.
set -euo pipefail

readonly script_name=ftp-server
readonly packages=(vsftpd python3-pyftpdlib)
readonly start_traces=(server-tree)
# shellcheck source-path=SCRIPTDIR source=lib/servers.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/servers.sh"
# shellcheck source-path=SCRIPTDIR source=lib/test_ca.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/test_ca.sh"
readonly ftp_user=ftp
readonly passive_ports=8
# The block: FTP_PORT, FTPS_PORT, PYFTPD_PORT, then three ranges of passive ports.
readonly block_size=$((3 + 3 * passive_ports))
readonly greeting_timeout=30

# --- paths and processes -------------------------------------------------------------------

set_paths() {
    set_dir_paths "$1"
    set_tree_paths
}

set_tree_paths() {
    pid_file="$tree/vsftpd.pid"
    implicit_pid_file="$tree/vsftpd-implicit.pid"
    pyftpd_pid_file="$tree/pyftpd.pid"
    root="$tree/root"
}

# stop_group PIDFILE NAME: the server started as the leader of its own process group; its
# session processes stay in it.
stop_group() {
    local pid members
    pid="$(live_pid "$1" "$2")"
    if [[ -n "$pid" ]]; then
        mapfile -t members < <(group_members "$pid")
        stop_processes "-$pid" -- "${members[@]}"
    fi
    rm -f "$1"
}

cmd_stop() {
    started_in "$1" || return 0
    set_paths "$1"
    rm -f "$env_file"
    stop_group "$pid_file" vsftpd
    stop_group "$implicit_pid_file" vsftpd
    # The pid file names runuser, which waits for python3 in its process group.
    stop_group "$pyftpd_pid_file" runuser
    remove_private_tree
}

# --- start ---------------------------------------------------------------------------------

pick_port() {
    if [[ -n "${TESSEL_FTP_PORT:-}" ]]; then
        port=$TESSEL_FTP_PORT
    else
        port="$(find_free_ports 28000 150 30 "$block_size")" ||
            die "found no free block of ports"
    fi
    ftps_port=$((port + 1))
    pyftpd_port=$((port + 2))
    check_free_port "$port"
    check_free_port "$ftps_port"
}

# render_vsftpd OUTPUT PORT FIRST_PASSIVE_PORT IMPLICIT LOG
render_vsftpd() {
    render vsftpd.conf.in "$1" DIR="$tree" ROOT="$root" PORT="$2" PASV_MIN="$3" \
        PASV_MAX=$(($3 + passive_ports - 1)) IMPLICIT="$4" LOG="$5"
}

show_start_logs() {
    show_logs 40 "$tree/start.log" "$tree/vsftpd.log" "$tree/vsftpd-implicit.log" \
        "$tree/pyftpd.log"
}

# greeted PORT PIDFILE NAME: the server greets on PORT; start fails at once when it has died.
greeted() {
    greets "$1" "220 " QUIT && return 0
    # Right after the launch the process may not have become the server yet: ask only whether
    # it lives.
    kill -0 "$(tr -dc 0-9 <"$2")" 2>/dev/null || start_failed "$3 did not start"
    return 1
}

# The implicit TLS port and the server on ::1 answer with a TLS handshake and a greeting on
# IPv6, which the shell cannot speak: wait until they listen.
listening() {
    ss -ltn 2>/dev/null | grep -q "$1"
}

cmd_start() {
    open_start_dir "$1"
    [[ $(id -u) -eq 0 ]] || die "start needs root (vsftpd confines its sessions with chroot)"
    require_packages
    getent passwd "$ftp_user" >/dev/null || die "no user $ftp_user (the vsftpd package makes it)"

    cmd_stop "$dir"
    touch "$marker"
    # The uploads belong to the server's user: it must be able to reach the files.
    choose_tree "$ftp_user"
    set_tree_paths
    rm -rf "$root" "$tree/empty" "$tree/tls" "$tree"/*.log
    install -d -m 0755 "$tree/empty" "$root"
    install -d -o "$ftp_user" -m 0755 "$root/upload"
    runuser -u "$ftp_user" -- test -x "$root" || start_failed "$root is not reachable by $ftp_user"
    make_test_certificates "$tree/tls" || start_failed "could not make the test certificates"

    pick_port
    render_vsftpd "$tree/vsftpd.conf" "$port" $((port + 3)) NO "$tree/vsftpd.log"
    render_vsftpd "$tree/vsftpd-implicit.conf" "$ftps_port" $((port + 3 + passive_ports)) YES \
        "$tree/vsftpd-implicit.log"
    setsid vsftpd "$tree/vsftpd.conf" </dev/null >"$tree/start.log" 2>&1 &
    echo $! >"$pid_file"
    setsid vsftpd "$tree/vsftpd-implicit.conf" </dev/null >>"$tree/start.log" 2>&1 &
    echo $! >"$implicit_pid_file"
    # Debian's own python3, where python3-pyftpdlib is; as the ftp user, in the same tree, and
    # started there: it changes back to its start folder, which the ftp user must reach.
    (cd "$tree" && exec setsid runuser -u "$ftp_user" -- /usr/bin/python3 -m pyftpdlib -i ::1 \
        -p "$pyftpd_port" -w -d "$root" \
        -r "$((port + 3 + 2 * passive_ports))-$((port + 2 + 3 * passive_ports))" \
        </dev/null >"$tree/pyftpd.log" 2>&1) &
    echo $! >"$pyftpd_pid_file"
    wait_until $((SECONDS + greeting_timeout)) greeted "$port" "$pid_file" vsftpd ||
        start_failed "vsftpd on 127.0.0.1:$port sent no greeting within ${greeting_timeout}s"
    wait_until $((SECONDS + greeting_timeout)) listening "127.0.0.1:$ftps_port " ||
        start_failed "vsftpd did not listen on 127.0.0.1:$ftps_port within ${greeting_timeout}s"
    wait_until $((SECONDS + greeting_timeout)) listening "\[::1\]:$pyftpd_port " ||
        start_failed "pyftpdlib did not listen on [::1]:$pyftpd_port within ${greeting_timeout}s"
    write_env_file "FTP_HOST=127.0.0.1" "FTP_PORT=$port" "FTPS_PORT=$ftps_port" \
        "PYFTPD_HOST=::1" "PYFTPD_PORT=$pyftpd_port" "CA_FILE=$tree/tls/ca.pem" \
        "FTP_USER=anonymous" "FTP_ROOT=$root" "FTP_UPLOAD=/upload" "FTP_LOG=$tree/vsftpd.log"
    echo "ftp-server: vsftpd on 127.0.0.1:$port (FTPS on :$ftps_port), pyftpdlib on" \
         "[::1]:$pyftpd_port, under $tree; settings in $env_file"
}

run_command "$@"
