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
# 26000 and 28000 (below the kernel's ephemeral ports, like the other test servers).
set -euo pipefail

readonly script_name=web-servers
readonly packages=(nginx)
readonly start_traces=(server-tree nginx/nginx.conf)
# shellcheck source-path=SCRIPTDIR source=lib/servers.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/servers.sh"
readonly worker_user=nobody worker_group=nogroup
readonly answer_timeout=30

# --- paths and processes -------------------------------------------------------------------

set_paths() {
    set_dir_paths "$1"
    pid_file="$tree/nginx/nginx.pid"
}

cmd_stop() {
    started_in "$1" || return 0
    set_paths "$1"
    local master pids
    master="$(live_pid "$pid_file" nginx)"
    rm -f "$env_file"
    if [[ -n "$master" ]]; then
        read -r -a pids <<<"$(with_descendants "$master")"
        # The master stops its workers on SIGTERM.
        stop_processes "$master" -- "${pids[@]}"
    fi
    remove_private_tree
}

# --- start ---------------------------------------------------------------------------------

pick_port() {
    if [[ -n "${TESSEL_HTTP_PORT:-}" ]]; then
        http_port=$TESSEL_HTTP_PORT
    else
        # When every try finds its port busy, check_free_port says so.
        http_port="$(find_free_ports 26000 2000 1 1)" || true
    fi
    check_free_port "$http_port"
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

# A master running as root hands the work to an unprivileged user.
render_config() {
    local user_line=""
    if [[ $(id -u) -eq 0 ]]; then user_line="user $worker_user $worker_group;"; fi
    render "$1" "$2" TREE="$tree" HTTP_PORT="$http_port" USER_LINE="$user_line"
}

answers() {
    (
        exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
        printf 'GET /index.html HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3
        IFS= read -r -t 3 line <&3 || exit 1
        [[ "$line" == "HTTP/1."*" 200 "* ]]
    ) 2>/dev/null
}

show_start_logs() {
    show_logs 60 "$tree/nginx/error.log" "$tree/nginx/start.log"
}

cmd_start() {
    open_start_dir "$1"
    require_packages
    command -v nginx >/dev/null || die "nginx is installed but not on PATH"

    cmd_stop "$dir"
    touch "$marker"
    # The workers must be able to read the tree.
    choose_tree "$worker_user"
    pid_file="$tree/nginx/nginx.pid"
    rm -rf "$tree/nginx"
    mkdir -p "$tree/nginx/tmp"
    write_fixture_tree
    pick_port
    render_config nginx.conf.in "$tree/nginx/nginx.conf"

    nginx -p "$tree/nginx" -c "$tree/nginx/nginx.conf" >"$tree/nginx/start.log" 2>&1 ||
        start_failed "nginx did not start"
    wait_until $((SECONDS + answer_timeout)) answers "$http_port" ||
        start_failed "nginx on 127.0.0.1:$http_port did not answer within ${answer_timeout}s"

    write_env_file "WEB_HOST=127.0.0.1" "HTTP_PORT=$http_port" "WEB_ROOT=$tree/www" \
        "SERVERS_DIR=$tree"
    echo "web-servers: nginx running under $tree on 127.0.0.1:$http_port; settings in $env_file"
}

run_command "$@"
