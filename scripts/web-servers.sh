#!/usr/bin/env bash
# A real web server for the integration tests: Debian's nginx, configured, run and logged
# entirely under one directory, listening on 127.0.0.1 only and serving a fixture tree that
# this script writes. The configuration template is in scripts/web-servers/; nothing under /etc
# is changed and the package's own instance is never started.
#
#   web-servers.sh install     as root: installs nginx (without recommended packages);
#                              otherwise names what is missing and fails
#   web-servers.sh start DIR   writes the fixture tree and the configuration under DIR, starts
#                              nginx (stopping an instance already running there), waits until
#                              it answers and writes DIR/servers.env. DIR must be new, empty or
#                              used by start before.
#   web-servers.sh stop DIR    stops nginx and waits until all of its processes are gone
#   web-servers.sh setup DIR   install, then start (the CTest fixture's set-up step)
#
# DIR/servers.env holds KEY=VALUE lines (shell syntax, no quoting needed, no comments):
#   WEB_HOST      127.0.0.1
#   HTTP_PORT     nginx, plain HTTP
#   WEB_ROOT      the directory served as "/": index.html, big.bin (1 MiB + 7 bytes of
#                 pseudo-random data), pub/readme.txt; /moved redirects (302) to /index.html,
#                 /echo answers "METHOD LENGTH X-TESSEL-HEADER", any other path is a 404
#   SERVERS_DIR   where nginx's files are, with its logs nginx/error.log and nginx/access.log:
#                 DIR, or a directory under /tmp when nginx's worker user cannot reach DIR
#
# Ports: TESSEL_HTTP_PORT fixes it; without it, start picks a free port at random between
# 32000 and 40000.
set -euo pipefail

readonly packages=(nginx)
templates="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/web-servers"
readonly templates
readonly worker_user=nobody worker_group=nogroup
readonly answer_timeout=30
readonly private_tree_prefix=/tmp/tessel-web-servers.
readonly policy_rc=/usr/sbin/policy-rc.d

die() {
    echo "web-servers: $*" >&2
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
        echo "web-servers: the integration tests need these Debian packages; as root run:" >&2
        echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    # The package must not start the system's nginx, which would listen on every address:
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
    marker="$dir/.web-servers"
    env_file="$dir/servers.env"
    tree_link="$dir/server-tree"
    tree=$dir
    if [[ -r "$tree_link" ]]; then tree="$(<"$tree_link")"; fi
    pid_file="$tree/nginx/nginx.pid"
}

started_in() {
    [[ -e "$1/.web-servers" || -e "$1/server-tree" || -e "$1/nginx/nginx.conf" ]]
}

# The pid of the running master, when the pid file names a live nginx.
master_pid() {
    local pid
    [[ -r "$pid_file" ]] || return 0
    pid="$(tr -dc 0-9 <"$pid_file")"
    [[ -n "$pid" && "$(cat "/proc/$pid/comm" 2>/dev/null)" == nginx ]] && echo "$pid"
    return 0
}

# The master and its workers.
nginx_processes() {
    local master=$1 stat rest parent pid
    echo "$master"
    for stat in /proc/[0-9]*/stat; do
        read -r rest 2>/dev/null <"$stat" || continue
        pid=${rest%% *}
        rest=${rest##*) }
        read -r _ parent _ <<<"$rest"
        [[ "$parent" == "$master" ]] && echo "$pid"
    done
    return 0
}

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

cmd_stop() {
    started_in "$1" || return 0
    set_paths "$1"
    local master pids left
    master="$(master_pid)"
    rm -f "$env_file"
    if [[ -n "$master" ]]; then
        mapfile -t pids < <(nginx_processes "$master")
        # The master stops its workers on SIGTERM.
        kill -TERM "$master" 2>/dev/null || true
        if ! left="$(wait_gone 10 "${pids[@]}")"; then
            echo "web-servers: killing processes that outlived their master: $left" >&2
            read -r -a pids <<<"$left"
            kill -KILL "${pids[@]}" 2>/dev/null || true
            left="$(wait_gone 5 "${pids[@]}")" || die "processes still running: $left"
        fi
    fi
    if [[ "$tree" != "$dir" && "$tree" == "$private_tree_prefix"* ]]; then rm -rf "$tree"; fi
    rm -f "$tree_link"
}

# --- start ---------------------------------------------------------------------------------

port_in_use() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

pick_port() {
    if [[ -n "${TESSEL_HTTP_PORT:-}" ]]; then
        http_port=$TESSEL_HTTP_PORT
    else
        for _ in {1..50}; do
            http_port=$((32000 + RANDOM % 8000))
            port_in_use "$http_port" || break
        done
    fi
    [[ "$http_port" =~ ^[0-9]+$ ]] || die "not a port number: $http_port"
    port_in_use "$http_port" && die "port $http_port on 127.0.0.1 is already in use"
    return 0
}

write_fixture_tree() {
    local www=$tree/www
    rm -rf "$www"
    mkdir -p "$www/pub"
    printf '<html><head><title>tessel</title></head><body>Hello from nginx</body></html>\n' \
        >"$www/index.html"
    printf 'read me\r\n' >"$www/pub/readme.txt"
    # Pseudo-random but the same every time; the tests compare it with the file itself.
    head -c $((1024 * 1024 + 7)) /dev/urandom >"$www/big.bin"
    chmod -R a+rX "$www"
}

render() {
    local text user_line=""
    text="$(<"$templates/$1")"
    # A master running as root hands the work to an unprivileged user.
    if [[ $(id -u) -eq 0 ]]; then user_line="user $worker_user $worker_group;"; fi
    text=${text//@TREE@/$tree}
    text=${text//@HTTP_PORT@/$http_port}
    text=${text//@USER_LINE@/$user_line}
    [[ "$text" != *@[A-Z_]*@* ]] || die "unreplaced placeholder in $1"
    printf '%s\n' "$text" >"$2"
}

answers() {
    (
        exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
        printf 'GET /index.html HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3
        IFS= read -r -t 3 line <&3 || exit 1
        [[ "$line" == "HTTP/1."*" 200 "* ]]
    ) 2>/dev/null
}

start_failed() {
    echo "web-servers: $*" >&2
    local log
    for log in "$tree/nginx/error.log" "$tree/nginx/start.log"; do
        if [[ -s "$log" ]]; then
            echo "----- $log" >&2
            tail -n 60 "$log" >&2
        fi
    done
    cmd_stop "$dir" || true
    exit 1
}

cmd_start() {
    mkdir -p "$1"
    set_paths "$1"
    if ! started_in "$dir" && [[ -n "$(ls -A "$dir")" ]]; then
        die "$dir is neither empty nor a directory this script has used; give a new one"
    fi
    local missing
    mapfile -t missing < <(missing_packages)
    [[ ${#missing[@]} -eq 0 ]] || die "missing packages (run '$0 install' as root): ${missing[*]}"
    command -v nginx >/dev/null || die "nginx is installed but not on PATH"

    cmd_stop "$dir"
    touch "$marker"
    tree=$dir
    if [[ $(id -u) -eq 0 ]] && ! runuser -u "$worker_user" -- test -x "$dir"; then
        # A parent of DIR is closed to others (/root, say): the workers could not read the tree.
        tree="$(mktemp -d "$private_tree_prefix"XXXXXX)"
        chmod 0755 "$tree"
        echo "$tree" >"$tree_link"
    fi
    pid_file="$tree/nginx/nginx.pid"
    rm -rf "$tree/nginx"
    mkdir -p "$tree/nginx/tmp"
    write_fixture_tree
    pick_port
    render nginx.conf.in "$tree/nginx/nginx.conf"

    nginx -p "$tree/nginx" -c "$tree/nginx/nginx.conf" >"$tree/nginx/start.log" 2>&1 ||
        start_failed "nginx did not start"
    local deadline=$((SECONDS + answer_timeout))
    until answers "$http_port"; do
        ((SECONDS < deadline)) ||
            start_failed "nginx on 127.0.0.1:$http_port did not answer within ${answer_timeout}s"
        sleep 0.1
    done

    printf 'WEB_HOST=127.0.0.1\nHTTP_PORT=%s\nWEB_ROOT=%s\nSERVERS_DIR=%s\n' \
        "$http_port" "$tree/www" "$tree" >"$env_file.new"
    mv "$env_file.new" "$env_file"
    echo "web-servers: nginx running under $tree on 127.0.0.1:$http_port; settings in $env_file"
}

case "${1:-}" in
    install) [[ $# -eq 1 ]] || usage; cmd_install ;;
    start) [[ $# -eq 2 && -n "$2" ]] || usage; cmd_start "$2" ;;
    stop) [[ $# -eq 2 && -n "$2" ]] || usage; cmd_stop "$2" ;;
    setup) [[ $# -eq 2 && -n "$2" ]] || usage; cmd_install; cmd_start "$2" ;;
    *) usage ;;
esac
