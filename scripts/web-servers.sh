#!/usr/bin/env bash
# Real web servers for the integration tests: Debian's nginx (HTTP on 127.0.0.1 and ::1, HTTPS)
# and lighttpd (HTTP with Digest authentication), configured, run and logged entirely under one
# directory, listening on loopback only and serving a fixture tree that this script writes. The
# configuration templates are in scripts/web-servers/; nothing under /etc is changed and the
# packages' own instances are never started. Certificates come from a private CA made at each
# start (scripts/lib/test_ca.sh).
#
#   web-servers.sh install     as root: installs nginx and lighttpd (without recommended packages);
#                              otherwise names what is missing and fails
#   web-servers.sh start DIR   writes the fixture tree and the configuration under DIR, starts
#                              nginx (stopping an instance already running there), waits until
#                              it answers and writes DIR/servers.env. DIR must be new, empty or
#                              used by start before.
#   web-servers.sh stop DIR    stops the servers and waits until all of their processes are gone
#   web-servers.sh setup DIR   install, then start (the CTest fixture's set-up step)
#
# DIR/servers.env holds KEY=VALUE lines (shell syntax, no quoting needed, no comments):
#   WEB_HOST      127.0.0.1
#   HTTP_PORT     nginx, plain HTTP, on 127.0.0.1 and on [::1]
#   HTTPS_PORT    nginx, HTTPS (certificate for localhost, 127.0.0.1 and ::1)
#   LIGHTTPD_PORT lighttpd, plain HTTP on 127.0.0.1
#   CA_FILE       the CA certificate that issued the servers' certificates
#   AUTH_USER     user name of the protected folder /private/ (Basic on nginx, Digest on
#   AUTH_PASSWORD lighttpd), and its password
#   WEB_ROOT      the directory served as "/" by both: index.html, big.bin (1 MiB + 7 bytes of
#                 pseudo-random data), pub/readme.txt, "dir with space/a b.txt",
#                 private/secret.txt; on nginx /moved redirects (302) to /index.html, /to-https
#                 (301) to the HTTPS server's /index.html, /echo answers "METHOD LENGTH
#                 X-TESSEL-HEADER"; any other path is a 404
#   SERVERS_DIR   where the servers' files are, with their logs nginx/error.log,
#                 nginx/access.log and lighttpd/error.log: DIR, or a directory under /tmp when
#                 the servers' worker user cannot reach DIR
#
# Ports: TESSEL_HTTP_PORT fixes the first; HTTPS_PORT and LIGHTTPD_PORT are the two above it.
# Without it, start picks free ports at random between 26000 and 28000 (below the kernel's
# ephemeral ports, like the other test servers).
set -euo pipefail

readonly script_name=web-servers
readonly packages=(nginx lighttpd)
readonly start_traces=(server-tree nginx/nginx.conf)
# shellcheck source-path=SCRIPTDIR source=lib/servers.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/servers.sh"
# shellcheck source-path=SCRIPTDIR source=lib/test_ca.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/test_ca.sh"
readonly auth_user=tess auth_password=s3cret auth_realm=tessel
readonly worker_user=nobody worker_group=nogroup
readonly answer_timeout=30

# --- paths and processes -------------------------------------------------------------------

set_paths() {
    set_dir_paths "$1"
    pid_file="$tree/nginx/nginx.pid"
    lighttpd_pid_file="$tree/lighttpd/lighttpd.pid"
}

cmd_stop() {
    started_in "$1" || return 0
    set_paths "$1"
    local master pids lighttpd
    master="$(live_pid "$pid_file" nginx)"
    lighttpd="$(live_pid "$lighttpd_pid_file" lighttpd)"
    rm -f "$env_file"
    if [[ -n "$master" ]]; then
        read -r -a pids <<<"$(with_descendants "$master")"
        # The master stops its workers on SIGTERM.
        stop_processes "$master" -- "${pids[@]}"
    fi
    if [[ -n "$lighttpd" ]]; then stop_processes "$lighttpd" -- "$lighttpd"; fi
    remove_private_tree
}

# --- start ---------------------------------------------------------------------------------

pick_port() {
    if [[ -n "${TESSEL_HTTP_PORT:-}" ]]; then
        http_port=$TESSEL_HTTP_PORT
    else
        # When every try finds its port busy, check_free_port says so.
        http_port="$(find_free_ports 26000 660 3 3)" || true
    fi
    https_port=$((http_port + 1))
    lighttpd_port=$((http_port + 2))
    local p
    for p in "$http_port" "$https_port" "$lighttpd_port"; do check_free_port "$p"; done
}

write_fixture_tree() {
    local www=$tree/www
    rm -rf "$www"
    mkdir -p "$www/pub" "$www/private" "$www/dir with space"
    printf '<html><head><title>tessel</title></head><body>Hello from nginx</body></html>\n' \
        >"$www/index.html"
    printf 'read me\r\n' >"$www/pub/readme.txt"
    printf 'for tess only\n' >"$www/private/secret.txt"
    printf 'spaced out\n' >"$www/dir with space/a b.txt"
    # Pseudo-random but the same every time; the tests compare it with the file itself.
    head -c $((1024 * 1024 + 7)) /dev/urandom >"$www/big.bin"
    chmod -R a+rX "$www"
}

# A master running as root hands the work to an unprivileged user.
render_config() {
    local user_line="" lighttpd_user=""
    if [[ $(id -u) -eq 0 ]]; then
        user_line="user $worker_user $worker_group;"
        lighttpd_user="server.username = \"$worker_user\""$'\n'"server.groupname = \"$worker_group\""
    fi
    render "$1" "$2" TREE="$tree" HTTP_PORT="$http_port" HTTPS_PORT="$https_port" \
        LIGHTTPD_PORT="$lighttpd_port" USER_LINE="$user_line" LIGHTTPD_USER="$lighttpd_user" \
        AUTH_REALM="$auth_realm"
}

# The password files of /private/: Basic for nginx, Digest for lighttpd.
write_password_files() {
    printf '%s:%s\n' "$auth_user" "$(openssl passwd -apr1 "$auth_password")" \
        >"$tree/nginx/htpasswd"
    printf '%s:%s:%s\n' "$auth_user" "$auth_realm" \
        "$(printf '%s' "$auth_user:$auth_realm:$auth_password" | md5sum | cut -d' ' -f1)" \
        >"$tree/lighttpd/htdigest"
    chmod 0644 "$tree/nginx/htpasswd" "$tree/lighttpd/htdigest"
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
    show_logs 60 "$tree/nginx/error.log" "$tree/nginx/start.log" "$tree/lighttpd/error.log" \
        "$tree/lighttpd/start.log"
}

cmd_start() {
    open_start_dir "$1"
    require_packages
    command -v nginx >/dev/null || die "nginx is installed but not on PATH"
    command -v lighttpd >/dev/null || die "lighttpd is installed but not on PATH"

    cmd_stop "$dir"
    touch "$marker"
    # The workers must be able to read the tree.
    choose_tree "$worker_user"
    pid_file="$tree/nginx/nginx.pid"
    lighttpd_pid_file="$tree/lighttpd/lighttpd.pid"
    rm -rf "$tree/nginx" "$tree/lighttpd" "$tree/tls"
    mkdir -p "$tree/nginx/tmp" "$tree/lighttpd"
    make_test_certificates "$tree/tls" || start_failed "could not make the test certificates"
    write_fixture_tree
    write_password_files
    pick_port
    render_config nginx.conf.in "$tree/nginx/nginx.conf"
    render_config lighttpd.conf.in "$tree/lighttpd/lighttpd.conf"
    if [[ $(id -u) -eq 0 ]]; then chown "$worker_user:$worker_group" "$tree/lighttpd"; fi

    nginx -p "$tree/nginx" -c "$tree/nginx/nginx.conf" >"$tree/nginx/start.log" 2>&1 ||
        start_failed "nginx did not start"
    lighttpd -f "$tree/lighttpd/lighttpd.conf" >"$tree/lighttpd/start.log" 2>&1 ||
        start_failed "lighttpd did not start"
    local port
    for port in "$http_port" "$lighttpd_port"; do
        wait_until $((SECONDS + answer_timeout)) answers "$port" ||
            start_failed "the server on 127.0.0.1:$port did not answer within ${answer_timeout}s"
    done

    write_env_file "WEB_HOST=127.0.0.1" "HTTP_PORT=$http_port" "HTTPS_PORT=$https_port" \
        "LIGHTTPD_PORT=$lighttpd_port" "CA_FILE=$tree/tls/ca.pem" "AUTH_USER=$auth_user" \
        "AUTH_PASSWORD=$auth_password" "WEB_ROOT=$tree/www" "SERVERS_DIR=$tree"
    echo "web-servers: nginx on 127.0.0.1:$http_port, [::1]:$http_port and :$https_port (HTTPS)," \
         "lighttpd on 127.0.0.1:$lighttpd_port, under $tree; settings in $env_file"
}

run_command "$@"
