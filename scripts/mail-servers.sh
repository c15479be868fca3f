#!/usr/bin/env bash
# Real mail servers for the integration tests: Debian's Dovecot (POP3, IMAP, LMTP) and Postfix
# (SMTP), configured, run and logged entirely under one directory, listening on 127.0.0.1 only.
# The configuration templates are in scripts/mail-servers/; nothing under /etc is changed.
# Mail for any other domain is refused, and Postfix has no SMTP client: nothing leaves.
#
#   mail-servers.sh install     as root: installs the Debian packages below; otherwise names
#                               the missing ones and fails
#   mail-servers.sh start DIR   configures and starts both servers under DIR (stopping an
#                               instance already running there), waits for every greeting and
#                               writes DIR/servers.env; needs root (Postfix's master does).
#                               DIR must be new, empty or used by start before.
#   mail-servers.sh stop DIR    stops both and waits until every one of their processes is gone
#   mail-servers.sh setup DIR   install, then start (the CTest fixture's set-up step)
#
# DIR/servers.env holds KEY=VALUE lines (shell syntax, no quoting needed, no comments):
#   MAIL_HOST       127.0.0.1
#   MAIL_DOMAIN     the virtual domain of the test users (tessel.test)
#   SMTP_PORT       Postfix, plain SMTP without AUTH; accepts mail for the test users only and
#                   refuses any other recipient with 5xx at RCPT
#   SMTP_AUTH_PORT  Postfix with AUTH LOGIN and AUTH PLAIN (no TLS) checked by Dovecot; a
#                   client must log on before a recipient is accepted
#   POP3_PORT       Dovecot POP3, plaintext USER/PASS
#   IMAP_PORT       Dovecot IMAP, plaintext LOGIN
#   USER_COUNT      number of test users; for N in 1..USER_COUNT:
#   USERn PASSn     log-on name (without domain) and its password, random for each start
#   ADDRn           the user's address, USERn@MAIL_DOMAIN
#   UNKNOWN_ADDR    an address in MAIL_DOMAIN that has no mailbox
#   SERVERS_DIR     where the servers' files are, with their logs dovecot/dovecot.log and
#                   postfix/postfix.log: DIR, or a directory under /tmp when the servers' own
#                   users cannot reach DIR (a parent closed to others, such as /root)
# The users share the servers with every test of one run: tests that may run in parallel
# should use different users or tell their messages apart (a unique subject, for one).
#
# Ports: TESSEL_SMTP_PORT, TESSEL_SMTP_AUTH_PORT, TESSEL_POP3_PORT and TESSEL_IMAP_PORT fix
# them; without those, start picks a block of four free ports at random between 20000 and 32000.
set -euo pipefail

readonly packages=(dovecot-core dovecot-pop3d dovecot-imapd dovecot-lmtpd postfix)
templates="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/mail-servers"
readonly templates
readonly domain=tessel.test
readonly user_names=(tessel tessel2 tessel3 tessel4)
readonly mail_uid=nobody mail_gid=nogroup
readonly greeting_timeout=30
readonly private_tree_prefix=/tmp/tessel-mail-servers.
readonly policy_rc=/usr/sbin/policy-rc.d

die() {
    echo "mail-servers: $*" >&2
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
        echo "mail-servers: the integration tests need these Debian packages; as root run:" >&2
        echo "  apt-get install --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    # "No configuration": the package sets up no system instance of its own.
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    # Nor may the packages start the system's Dovecot, which would listen on every address:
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
    marker="$dir/.mail-servers"
    env_file="$dir/servers.env"
    tree_link="$dir/server-tree"
    tree=$dir
    if [[ -r "$tree_link" ]]; then tree="$(<"$tree_link")"; fi
    set_tree_paths
}

# The servers live in $tree: DIR itself, or a directory of their own when their users cannot
# reach DIR.
set_tree_paths() {
    dovecot_conf="$tree/dovecot/dovecot.conf"
    dovecot_pid_file="$tree/dovecot/run/master.pid"
    postfix_conf="$tree/postfix/conf"
    postfix_pid_file="$tree/postfix/queue/pid/master.pid"
}

# Prints the pid in FILE when that process is alive and runs the program NAME.
live_pid() {
    local file=$1 name=$2 pid
    [[ -r "$file" ]] || return 0
    pid="$(tr -dc 0-9 <"$file")"
    [[ -n "$pid" && -r /proc/$pid/comm && "$(cat "/proc/$pid/comm" 2>/dev/null)" == "$name" ]] &&
        echo "$pid"
    return 0
}

# Prints PIDs and all their descendants.
with_descendants() {
    local -A children=()
    local stat pid rest parent
    for stat in /proc/[0-9]*/stat; do
        # The parent pid follows the state, after the command name in parentheses.
        read -r rest 2>/dev/null <"$stat" || continue
        pid=${rest%% *}
        rest=${rest##*) }
        read -r _ parent _ <<<"$rest"
        children[$parent]+=" $pid"
    done
    local -a todo=("$@") found=() kids
    while [[ ${#todo[@]} -gt 0 ]]; do
        pid=${todo[0]}
        read -r -a kids <<<"${children[$pid]:-}"
        todo=("${todo[@]:1}" "${kids[@]}")
        found+=("$pid")
    done
    echo "${found[@]}"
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

# started_in DIR: start has used DIR (its marker, or the servers' files it writes).
started_in() {
    [[ -e "$1/.mail-servers" || -e "$1/server-tree" || -e "$1/dovecot/dovecot.conf" ]]
}

cmd_stop() {
    started_in "$1" || return 0
    set_paths "$1"
    local masters=() dovecot_pid postfix_pid
    dovecot_pid="$(live_pid "$dovecot_pid_file" dovecot)"
    postfix_pid="$(live_pid "$postfix_pid_file" master)"
    [[ -n "$dovecot_pid" ]] && masters+=("$dovecot_pid")
    [[ -n "$postfix_pid" ]] && masters+=("$postfix_pid")
    rm -f "$env_file"
    if [[ ${#masters[@]} -gt 0 ]]; then stop_processes "${masters[@]}"; fi
    if [[ "$tree" != "$dir" && "$tree" == "$private_tree_prefix"* ]]; then rm -rf "$tree"; fi
    rm -f "$tree_link"
}

# Stops the servers whose master processes are given, and waits for all their processes.
stop_processes() {
    local masters=("$@") pids left

    read -r -a pids <<<"$(with_descendants "${masters[@]}")"
    # Both masters stop their own children on SIGTERM.
    kill -TERM "${masters[@]}" 2>/dev/null || true
    if ! left="$(wait_gone 10 "${pids[@]}")"; then
        echo "mail-servers: killing processes that outlived their master: $left" >&2
        read -r -a pids <<<"$left"
        kill -KILL "${pids[@]}" 2>/dev/null || true
        left="$(wait_gone 5 "${pids[@]}")" || die "processes still running: $left"
    fi
}

# --- start ---------------------------------------------------------------------------------

port_in_use() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

pick_ports() {
    local all_or_none="set all four TESSEL_*_PORT variables or none"
    if [[ -n "${TESSEL_SMTP_PORT:-}${TESSEL_SMTP_AUTH_PORT:-}${TESSEL_POP3_PORT:-}" ||
          -n "${TESSEL_IMAP_PORT:-}" ]]; then
        smtp_port=${TESSEL_SMTP_PORT:?$all_or_none}
        smtp_auth_port=${TESSEL_SMTP_AUTH_PORT:?$all_or_none}
        pop3_port=${TESSEL_POP3_PORT:?$all_or_none}
        imap_port=${TESSEL_IMAP_PORT:?$all_or_none}
    else
        local base p busy
        for _ in {1..50}; do
            base=$((20000 + (RANDOM % 3000) * 4))
            busy=0
            for p in $base $((base + 1)) $((base + 2)) $((base + 3)); do
                port_in_use "$p" && busy=1 && break
            done
            [[ $busy -eq 0 ]] && break
        done
        [[ $busy -eq 0 ]] || die "found no free block of four ports"
        smtp_port=$base smtp_auth_port=$((base + 1))
        pop3_port=$((base + 2)) imap_port=$((base + 3))
    fi
    for p in "$smtp_port" "$smtp_auth_port" "$pop3_port" "$imap_port"; do
        [[ "$p" =~ ^[0-9]+$ ]] || die "not a port number: $p"
        port_in_use "$p" && die "port $p on 127.0.0.1 is already in use"
    done
    return 0
}

random_password() {
    local pw
    pw="$(head -c 300 /dev/urandom | LC_ALL=C tr -dc 'A-Za-z0-9')"
    [[ ${#pw} -ge 20 ]] || die "could not make a random password"
    echo "${pw:0:20}"
}

hash_password() {
    local hash
    hash="$(printf '%s\n%s\n' "$1" "$1" | doveadm pw -s SHA512-CRYPT 2>&1)"
    [[ "$hash" == "{SHA512-CRYPT}"* ]] || die "doveadm pw failed: $hash"
    echo "$hash"
}

# render TEMPLATE OUTPUT: replaces the @NAME@ placeholders with the values set by start.
render() {
    local text key value
    text="$(<"$templates/$1")"
    for key in DIR DOMAIN INSTANCE SMTP_PORT SMTP_AUTH_PORT POP3_PORT IMAP_PORT; do
        case $key in
            DIR) value=$tree ;;
            DOMAIN) value=$domain ;;
            INSTANCE) value=$instance ;;
            SMTP_PORT) value=$smtp_port ;;
            SMTP_AUTH_PORT) value=$smtp_auth_port ;;
            POP3_PORT) value=$pop3_port ;;
            IMAP_PORT) value=$imap_port ;;
        esac
        text=${text//@$key@/$value}
    done
    [[ "$text" != *@[A-Z_]*@* ]] || die "unreplaced placeholder in $1"
    printf '%s\n' "$text" >"$2"
}

# greets PORT PREFIX QUIT: the server on PORT sends a first line starting with PREFIX.
greets() {
    (
        exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
        IFS= read -r -t 3 line <&3 || exit 1
        printf '%s\r\n' "$3" >&3
        [[ "$line" == "$2"* ]]
    ) 2>/dev/null
}

show_logs() {
    local log
    for log in "$tree/dovecot/dovecot.log" "$tree/postfix/postfix.log" "$tree/postfix/start.log"; do
        if [[ -s "$log" ]]; then
            echo "----- $log" >&2
            tail -n 60 "$log" >&2
        fi
    done
}

start_failed() {
    echo "mail-servers: $*" >&2
    show_logs
    cmd_stop "$dir" || true
    exit 1
}

wait_for_greetings() {
    local deadline=$((SECONDS + greeting_timeout)) entry port prefix quit name
    for entry in "$smtp_port:220 :QUIT:Postfix SMTP" \
                 "$smtp_auth_port:220 :QUIT:Postfix SMTP (AUTH)" \
                 "$pop3_port:+OK:QUIT:Dovecot POP3" \
                 "$imap_port:* OK:a LOGOUT:Dovecot IMAP"; do
        IFS=: read -r port prefix quit name <<<"$entry"
        until greets "$port" "$prefix" "$quit"; do
            ((SECONDS < deadline)) ||
                start_failed "$name on 127.0.0.1:$port sent no greeting within ${greeting_timeout}s"
            sleep 0.1
        done
    done
}

cmd_start() {
    mkdir -p "$1"
    set_paths "$1"
    # Start clears what an earlier start left in DIR, so DIR must be new, empty or used before.
    if ! started_in "$dir" && [[ -n "$(ls -A "$dir")" ]]; then
        die "$dir is neither empty nor a directory this script has used; give a new one"
    fi
    [[ $(id -u) -eq 0 ]] || die "start needs root (Postfix's master process runs as root)"
    local missing
    mapfile -t missing < <(missing_packages)
    [[ ${#missing[@]} -eq 0 ]] || die "missing packages (run '$0 install' as root): ${missing[*]}"

    cmd_stop "$dir"
    touch "$marker"
    tree=$dir
    if ! runuser -u "$mail_uid" -- test -x "$dir"; then
        # A parent of DIR is closed to others (/root, say): the servers' users could not reach
        # their files there.
        tree="$(mktemp -d "$private_tree_prefix"XXXXXX)"
        echo "$tree" >"$tree_link"
    fi
    set_tree_paths
    rm -rf "$tree/dovecot" "$tree/postfix" "$tree/mail"
    chmod 0755 "$tree"
    mkdir -p "$tree/dovecot/run" "$tree/dovecot/state" "$postfix_conf" \
             "$tree/postfix/queue" "$tree/postfix/data"
    chown postfix:postfix "$tree/postfix/data"
    install -d -o "$mail_uid" -g "$mail_gid" -m 0700 "$tree/mail"

    pick_ports
    instance="tessel-$(basename "$dir")-$$"
    local i name pw users="" mailboxes="" env="" owner
    owner="$(id -u "$mail_uid"):$(id -g "$mail_uid")"
    env+="MAIL_HOST=127.0.0.1"$'\n'"MAIL_DOMAIN=$domain"$'\n'
    env+="SMTP_PORT=$smtp_port"$'\n'"SMTP_AUTH_PORT=$smtp_auth_port"$'\n'
    env+="POP3_PORT=$pop3_port"$'\n'"IMAP_PORT=$imap_port"$'\n'
    env+="USER_COUNT=${#user_names[@]}"$'\n'
    for i in "${!user_names[@]}"; do
        name=${user_names[$i]}
        pw="$(random_password)"
        users+="$name@$domain:$(hash_password "$pw"):$owner::$tree/mail/$name::"$'\n'
        mailboxes+="$name@$domain OK"$'\n'
        install -d -o "$mail_uid" -g "$mail_gid" -m 0700 "$tree/mail/$name"
        env+="USER$((i + 1))=$name"$'\n'"PASS$((i + 1))=$pw"$'\n'"ADDR$((i + 1))=$name@$domain"$'\n'
    done
    env+="UNKNOWN_ADDR=nobody-here@$domain"$'\n'"SERVERS_DIR=$tree"$'\n'

    (umask 077 && printf '%s' "$users" >"$tree/dovecot/users")
    chown dovecot:dovecot "$tree/dovecot/users"
    printf '%s' "$mailboxes" >"$tree/postfix/mailboxes"
    render dovecot.conf.in "$dovecot_conf"
    render main.cf.in "$postfix_conf/main.cf"
    render master.cf.in "$postfix_conf/master.cf"
    # Postfix reads a file changed in the last second again and again until it is older.
    touch -d '-5 seconds' "$postfix_conf/main.cf" "$postfix_conf/master.cf" \
        "$tree/postfix/mailboxes"

    dovecot -c "$dovecot_conf" >"$tree/dovecot/start.log" 2>&1 ||
        start_failed "dovecot did not start: $(cat "$tree/dovecot/start.log")"
    postfix -c "$postfix_conf" start >"$tree/postfix/start.log" 2>&1 ||
        start_failed "postfix did not start"
    wait_for_greetings

    (umask 077 && printf '%s' "$env" >"$env_file.new")
    mv "$env_file.new" "$env_file"
    echo "mail-servers: running under $tree (SMTP $smtp_port, SMTP AUTH $smtp_auth_port," \
         "POP3 $pop3_port, IMAP $imap_port); settings in $env_file"
}

case "${1:-}" in
    install) [[ $# -eq 1 ]] || usage; cmd_install ;;
    start) [[ $# -eq 2 && -n "$2" ]] || usage; cmd_start "$2" ;;
    stop) [[ $# -eq 2 && -n "$2" ]] || usage; cmd_stop "$2" ;;
    setup) [[ $# -eq 2 && -n "$2" ]] || usage; cmd_install; cmd_start "$2" ;;
    *) usage ;;
esac
