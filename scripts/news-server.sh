#!/usr/bin/env bash
# A real news server for the integration tests: Debian's INN (innd, with nnrpd for readers),
# configured, run and logged entirely under one directory, listening on 127.0.0.1 only, with no
# feeds. The configuration templates are in scripts/news-server/. The one system file changed is
# the package's own /etc/news/inn.conf, which must name a domain before the package can be set
# up at all (install does that; the running server reads only its own inn.conf under DIR).
#
#   news-server.sh install     as root: installs inn2 and finishes its package set-up;
#                              otherwise names the missing package and fails
#   news-server.sh start DIR   configures and starts INN under DIR as the user news (stopping an
#                              instance already running there), waits for its greeting, makes
#                              the groups and writes DIR/servers.env; needs root. DIR must be
#                              new, empty or used by start before.
#   news-server.sh stop DIR    stops innd with ctlinnd shutdown, ends innwatch and the readers,
#                              and waits until every one of their processes is gone
#   news-server.sh setup DIR   install, then start (the CTest fixture's set-up step)
#
# DIR/servers.env holds KEY=VALUE lines (shell syntax, no quoting needed, no comments):
#   NEWS_HOST           127.0.0.1
#   NEWS_PORT           innd; it hands every reader to nnrpd, which answers 200 (posting
#                       allowed) and takes MODE READER, AUTHINFO USER/PASS, POST and STARTTLS
#   NEWS_TLS_PORT       nnrpd as a daemon of its own with TLS from the first byte (NNTPS)
#   NEWS_TLS_CA_FILE    the CA certificate that the server's certificate (for localhost,
#                       127.0.0.1 and ::1, from scripts/lib/test_ca.sh) chains to
#   NEWS_GROUP          a group every client reads and posts to without logging on
#   NEWS_GROUP2         a second such group, for listings and cross-posts
#   NEWS_PRIVATE_GROUP  a group that only NEWS_USER sees, after AUTHINFO: to anyone else it
#                       does not exist (GROUP answers 411, LIST leaves it out)
#   NEWS_USER NEWS_PASS the log-on checked by ckpasswd; the password is random for each start
#   NEWS_DOMAIN         the domain INN puts in the identifiers it makes (tessel.test)
#   NEWS_LOG            INN's log directory (news, news.err, news.notice)
#   SERVERS_DIR         where the server's files are (inn/etc, inn/spool ...): DIR, or a
#                       directory under /tmp when the user news cannot reach DIR (a parent
#                       closed to others, such as /root)
# The groups start empty at each start and are shared by every test of one run: tests that may
# run in parallel should tell their articles apart (a unique subject, for one).
#
# Ports: TESSEL_NEWS_PORT fixes the plain one and the TLS port is the next one up; without it,
# start picks two free ones between 16000 and 18000, below the kernel's range of ephemeral
# ports like the other test servers.
set -euo pipefail

readonly script_name=news-server
readonly packages=(inn2 openssl python3)
readonly start_traces=(server-tree inn/etc/inn.conf)
# shellcheck source-path=SCRIPTDIR source=lib/servers.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/servers.sh"
# shellcheck source-path=SCRIPTDIR source=lib/test_ca.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/test_ca.sh"
readonly news_user=news
readonly domain=tessel.test
readonly inn_bin=/usr/lib/news/bin
readonly system_inn_conf=/etc/news/inn.conf
readonly groups=(tessel.test tessel.misc tessel.private)
readonly reader_name=tessel
readonly greeting_timeout=30

# The package's set-up stops with "hostname does not resolve or domain not set in inn.conf" on
# a host without a domain. The package is unpacked by then: name a domain in its inn.conf and
# finish the set-up. Its alias for the user usenet goes in first, as the set-up would add it and
# then run newaliases, which fails while Postfix has no configuration of its own.
finish_package_setup() {
    dpkg-query -W -f='${Status}' inn2 2>/dev/null | grep -q "install ok installed" && return 0
    [[ -f $system_inn_conf ]] || die "inn2 is not unpacked ($system_inn_conf is missing)"
    if ! grep -q '^domain:' "$system_inn_conf"; then
        sed -i -e "s/^#\?domain:.*/domain:                      $domain/" "$system_inn_conf"
        grep -q '^domain:' "$system_inn_conf" || echo "domain: $domain" >>"$system_inn_conf"
    fi
    if [[ -f /etc/aliases ]] && ! grep -q '^usenet:' /etc/aliases; then
        echo "usenet: root" >>/etc/aliases
    fi
    # As in cmd_install: the set-up must not start the system's own innd.
    local made_policy=0 status=0
    if [[ ! -e $policy_rc ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy_rc"
        chmod 0755 "$policy_rc"
        made_policy=1
    fi
    DEBIAN_FRONTEND=noninteractive dpkg --configure -a || status=$?
    if [[ $made_policy -eq 1 ]]; then rm -f "$policy_rc"; fi
    [[ $status -eq 0 ]] || die "inn2's package set-up failed"
}

install_packages() {
    [[ -z "$(missing_packages)" ]] && return 0
    [[ $(id -u) -eq 0 ]] || cmd_install
    # On a host without a domain the install leaves inn2 unpacked but not set up (see above).
    if [[ ! -f $system_inn_conf ]]; then (cmd_install) || true; fi
    finish_package_setup
    require_packages
}

# --- paths and processes -------------------------------------------------------------------

set_paths() {
    set_dir_paths "$1"
    set_tree_paths
}

set_tree_paths() {
    inn="$tree/inn"
    inn_conf="$inn/etc/inn.conf"
    innd_pid_file="$inn/run/innd.pid"
    innwatch_pid_file="$inn/run/innwatch.pid"
}

# The pid file of the TLS daemon: nnrpd names it after its port.
tls_pid_file() {
    local found
    found="$(compgen -G "$inn/run/nnrpd-*.pid" | head -n 1)" || true
    echo "${found:-$inn/run/nnrpd-none.pid}"
}

# as_news COMMAND...: runs an INN program as the user news with this instance's inn.conf.
as_news() {
    runuser -u "$news_user" -- env INNCONF="$inn_conf" HOME="$inn" "$@"
}

cmd_stop() {
    started_in "$1" || return 0
    set_paths "$1"
    rm -f "$env_file"
    local innd_pid watch_pid tls_pid masters=() pids=() targets=() pid
    innd_pid="$(live_pid "$innd_pid_file" innd)"
    watch_pid="$(live_pid "$innwatch_pid_file" innwatch)"
    tls_pid="$(live_pid "$(tls_pid_file)" nnrpd)"
    [[ -n "$innd_pid" ]] && masters+=("$innd_pid")
    [[ -n "$watch_pid" ]] && masters+=("$watch_pid")
    [[ -n "$tls_pid" ]] && masters+=("$tls_pid")
    if [[ ${#masters[@]} -gt 0 ]]; then
        # The readers (nnrpd) are innd's children and may outlive it; innwatch sleeps in a
        # child of its own.
        read -r -a pids <<<"$(with_descendants "${masters[@]}")"
        targets=("${pids[@]}")
        if [[ -n "$innd_pid" ]] &&
           as_news "$inn_bin/ctlinnd" -t 20 shutdown "tests done" >/dev/null 2>&1; then
            targets=()
            for pid in "${pids[@]}"; do [[ $pid == "$innd_pid" ]] || targets+=("$pid"); done
        fi
        stop_processes "${targets[@]}" -- "${pids[@]}"
    fi
    rm -f "$innd_pid_file" "$innwatch_pid_file" "$(tls_pid_file)"
    remove_private_tree
}

# --- start ---------------------------------------------------------------------------------

pick_port() {
    if [[ -n "${TESSEL_NEWS_PORT:-}" ]]; then
        port=$TESSEL_NEWS_PORT
    else
        # Two ports for each slot: the second is kept free for a TLS port beside it.
        port="$(find_free_ports 16000 1000 2 2)" || die "found no free block of ports"
    fi
    tls_port=$((port + 1))
    check_free_port "$port"
    check_free_port "$tls_port"
}

# The password file of ckpasswd -f: "user:crypt(3) hash" lines.
write_password_file() {
    local hash
    hash="$(perl -e 'my @c = ("a".."z", "A".."Z", 0..9, ".", "/");
        my $salt = join "", map { $c[rand @c] } 1..16;
        print crypt($ARGV[0], "\$6\$$salt\$")' "$1")"
    [[ "$hash" == "\$6\$"* ]] || die "could not hash the password"
    (umask 077 && printf '%s:%s\n' "$reader_name" "$hash" >"$inn/etc/passwd")
}

render_config() {
    render "$1" "$2" TREE="$tree" PORT="$port" DOMAIN="$domain" PATHHOST="news.$domain" \
        USER="$reader_name" PRIVATE_GROUP="${groups[2]}"
}

show_start_logs() {
    show_logs 40 "$inn/start.log" "$inn/log/news.err" "$inn/log/news.notice" "$inn/log/errlog"
}

cmd_start() {
    open_start_dir "$1"
    [[ $(id -u) -eq 0 ]] || die "start needs root (INN runs as the user $news_user)"
    require_packages
    getent passwd "$news_user" >/dev/null || die "no user $news_user (the inn2 package makes it)"

    cmd_stop "$dir"
    touch "$marker"
    choose_tree "$news_user"
    set_tree_paths
    rm -rf "$inn"
    chmod 0755 "$tree"
    local sub
    for sub in etc db run log tmp http spool spool/articles spool/overview spool/archive \
               spool/incoming spool/incoming/bad spool/outgoing; do
        install -d -m 0755 "$inn/$sub"
    done

    pick_port
    render_config inn.conf.in "$inn_conf"
    render_config readers.conf.in "$inn/etc/readers.conf"
    render_config newsfeeds.in "$inn/etc/newsfeeds"
    render_config incoming.conf.in "$inn/etc/incoming.conf"
    render_config storage.conf.in "$inn/etc/storage.conf"
    render_config expire.ctl.in "$inn/etc/expire.ctl"
    # The rest of the configuration as the package ships it.
    for sub in control.ctl control.ctl.local distrib.pats distributions innwatch.ctl \
               inn-secrets.conf moderators nnrpd.track subscriptions localgroups; do
        if [[ -f /etc/news/$sub ]]; then cp "/etc/news/$sub" "$inn/etc/$sub"; fi
    done
    ln -s /etc/news/filter "$inn/etc/filter"
    # nnrpd wants its key readable by the news user only.
    make_test_certificates "$inn/etc/tls" || start_failed "could not make the test certificates"
    chmod 0600 "$inn/etc/tls/server.key"
    local pw
    pw="$(random_password)"
    write_password_file "$pw"
    printf '%s\n' "control 0000000000 0000000001 n" "control.cancel 0000000000 0000000001 n" \
        "junk 0000000000 0000000001 n" >"$inn/db/active"
    : >"$inn/db/newsgroups"
    : >"$inn/db/active.times"
    : >"$inn/db/history"
    # rc.news mails the news master about a missing daily run otherwise.
    touch "$inn/db/.news.daily"
    chown -R "$news_user:$news_user" "$inn"
    as_news "$inn_bin/makedbz" -i -o -s 10000 >"$inn/start.log" 2>&1 ||
        start_failed "makedbz could not make the history database"

    (cd "$inn" && as_news "$inn_bin/rc.news") </dev/null >>"$inn/start.log" 2>&1 ||
        start_failed "rc.news failed"
    wait_until $((SECONDS + greeting_timeout)) greets "$port" "200 " QUIT ||
        start_failed "innd on 127.0.0.1:$port sent no greeting within ${greeting_timeout}s"
    as_news "$inn_bin/nnrpd" -D -b 127.0.0.1 -p "$tls_port" -S </dev/null >>"$inn/start.log" 2>&1 ||
        start_failed "nnrpd with TLS on 127.0.0.1:$tls_port did not start"
    wait_until $((SECONDS + greeting_timeout)) greets_tls "$tls_port" "200 " QUIT \
        "$inn/etc/tls/ca.pem" ||
        start_failed "nnrpd on 127.0.0.1:$tls_port sent no greeting over TLS within" \
            "${greeting_timeout}s"
    local group
    for group in "${groups[@]}"; do
        as_news "$inn_bin/ctlinnd" -t 20 newgroup "$group" y tessel >>"$inn/start.log" 2>&1 ||
            start_failed "ctlinnd newgroup $group failed"
    done

    write_env_file "NEWS_HOST=127.0.0.1" "NEWS_PORT=$port" "NEWS_GROUP=${groups[0]}" \
        "NEWS_GROUP2=${groups[1]}" "NEWS_PRIVATE_GROUP=${groups[2]}" \
        "NEWS_USER=$reader_name" "NEWS_PASS=$pw" "NEWS_DOMAIN=$domain" \
        "NEWS_LOG=$inn/log" "SERVERS_DIR=$tree" "NEWS_TLS_PORT=$tls_port" \
        "NEWS_TLS_CA_FILE=$inn/etc/tls/ca.pem"
    echo "news-server: INN on 127.0.0.1:$port (TLS $tls_port) under $tree; settings in $env_file"
}

case "${1:-}" in
    install) [[ $# -eq 1 ]] || usage; install_packages ;;
    setup) [[ $# -eq 2 && -n "$2" ]] || usage; install_packages; cmd_start "$2" ;;
    *) run_command "$@" ;;
esac
