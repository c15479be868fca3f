#!/usr/bin/env bash
# Real mail servers for the integration tests: Debian's Dovecot (POP3, IMAP, LMTP) and Postfix
# (SMTP), with and without TLS, configured, run and logged entirely under one directory,
# listening on 127.0.0.1 only. Their certificates come from a private CA made at each start
# (scripts/lib/test_ca.sh); XOAUTH2 tokens are checked by a small local token server
# (scripts/mail-servers/token-server.py, python3).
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
#   POP3_PORT       Dovecot POP3, plaintext USER/PASS; also offers STLS
#   IMAP_PORT       Dovecot IMAP, plaintext LOGIN; also offers STARTTLS
#   SMTP_SUBMISSION_PORT  Postfix offering STARTTLS, AUTH (LOGIN, PLAIN) only after it; a
#                   client must log on before a recipient is accepted
#   SMTPS_PORT      Postfix with TLS from the first byte, then AUTH as on SMTP_SUBMISSION_PORT
#   POP3S_PORT      Dovecot POP3 with TLS from the first byte
#   IMAPS_PORT      Dovecot IMAP with TLS from the first byte
#   TLS_CA_FILE     the CA certificate that the TLS services' certificate (for localhost,
#                   127.0.0.1 and ::1) chains to: what a client trusts
#   TOKEN_PORT      the token server that Dovecot's XOAUTH2 asks (POST /introspect)
#   TOKENn          a bearer token that the token server accepts for USERn, random each start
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
# Ports: TESSEL_SMTP_PORT, TESSEL_SMTP_AUTH_PORT, TESSEL_POP3_PORT, TESSEL_IMAP_PORT,
# TESSEL_SMTP_SUBMISSION_PORT, TESSEL_SMTPS_PORT, TESSEL_POP3S_PORT, TESSEL_IMAPS_PORT and
# TESSEL_TOKEN_PORT fix them (all or none); without those, start picks a block of nine free
# ports at random between 20000 and 26000 (below the kernel's ephemeral ports, like the other
# test servers).
set -euo pipefail

readonly script_name=mail-servers
readonly packages=(dovecot-core dovecot-pop3d dovecot-imapd dovecot-lmtpd postfix openssl python3)
readonly start_traces=(server-tree dovecot/dovecot.conf)
# shellcheck source-path=SCRIPTDIR source=lib/servers.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/servers.sh"
# shellcheck source-path=SCRIPTDIR source=lib/test_ca.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/test_ca.sh"
readonly domain=tessel.test
readonly user_names=(tessel tessel2 tessel3 tessel4)
readonly mail_uid=nobody mail_gid=nogroup
readonly greeting_timeout=30

# "No configuration": the package sets up no system instance of its own.
preseed_packages() {
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
}

# --- paths and processes -------------------------------------------------------------------

set_paths() {
    set_dir_paths "$1"
    set_tree_paths
}

set_tree_paths() {
    dovecot_conf="$tree/dovecot/dovecot.conf"
    dovecot_pid_file="$tree/dovecot/run/master.pid"
    postfix_conf="$tree/postfix/conf"
    postfix_pid_file="$tree/postfix/queue/pid/master.pid"
    token_pid_file="$tree/token-server.pid"
}

cmd_stop() {
    started_in "$1" || return 0
    set_paths "$1"
    local masters=() dovecot_pid postfix_pid token_pid pids
    dovecot_pid="$(live_pid "$dovecot_pid_file" dovecot)"
    postfix_pid="$(live_pid "$postfix_pid_file" master)"
    [[ -n "$dovecot_pid" ]] && masters+=("$dovecot_pid")
    [[ -n "$postfix_pid" ]] && masters+=("$postfix_pid")
    token_pid="$(live_pid "$token_pid_file" python3)"
    [[ -n "$token_pid" ]] && masters+=("$token_pid")
    rm -f "$env_file"
    if [[ ${#masters[@]} -gt 0 ]]; then
        read -r -a pids <<<"$(with_descendants "${masters[@]}")"
        # Both masters stop their own children on SIGTERM.
        stop_processes "${masters[@]}" -- "${pids[@]}"
    fi
    remove_private_tree
}

# --- start ---------------------------------------------------------------------------------

pick_ports() {
    local names=(SMTP SMTP_AUTH POP3 IMAP SMTP_SUBMISSION SMTPS POP3S IMAPS TOKEN) name base i
    local fixed=""
    for name in "${names[@]}"; do
        local variable="TESSEL_${name}_PORT"
        fixed+="${!variable:-}"
    done
    ports=()
    if [[ -n "$fixed" ]]; then
        for name in "${names[@]}"; do
            local variable="TESSEL_${name}_PORT"
            [[ -n "${!variable:-}" ]] || die "set all nine TESSEL_*_PORT variables or none"
            ports+=("${!variable}")
        done
    else
        base="$(find_free_ports 20000 600 10 ${#names[@]})" || die "found no free block of ports"
        for i in "${!names[@]}"; do ports+=($((base + i))); done
    fi
    smtp_port=${ports[0]} smtp_auth_port=${ports[1]} pop3_port=${ports[2]} imap_port=${ports[3]}
    smtp_submission_port=${ports[4]} smtps_port=${ports[5]} pop3s_port=${ports[6]}
    imaps_port=${ports[7]} token_port=${ports[8]}
    for i in "${ports[@]}"; do
        check_free_port "$i"
    done
}

hash_password() {
    local hash
    hash="$(printf '%s\n%s\n' "$1" "$1" | doveadm pw -s SHA512-CRYPT 2>&1)"
    [[ "$hash" == "{SHA512-CRYPT}"* ]] || die "doveadm pw failed: $hash"
    echo "$hash"
}

# render_config TEMPLATE OUTPUT: the template with the values set by start.
render_config() {
    render "$1" "$2" DIR="$tree" DOMAIN="$domain" INSTANCE="$instance" SMTP_PORT="$smtp_port" \
        SMTP_AUTH_PORT="$smtp_auth_port" POP3_PORT="$pop3_port" IMAP_PORT="$imap_port" \
        SMTP_SUBMISSION_PORT="$smtp_submission_port" SMTPS_PORT="$smtps_port" \
        POP3S_PORT="$pop3s_port" IMAPS_PORT="$imaps_port" TOKEN_PORT="$token_port"
}

show_start_logs() {
    show_logs 60 "$tree/dovecot/dovecot.log" "$tree/postfix/postfix.log" \
        "$tree/postfix/start.log" "$tree/token-server.log"
}

wait_for_greetings() {
    local deadline=$((SECONDS + greeting_timeout)) entry port prefix quit name
    for entry in "$smtp_port:220 :QUIT:Postfix SMTP" \
                 "$smtp_auth_port:220 :QUIT:Postfix SMTP (AUTH)" \
                 "$pop3_port:+OK:QUIT:Dovecot POP3" \
                 "$imap_port:* OK:a LOGOUT:Dovecot IMAP"; do
        IFS=: read -r port prefix quit name <<<"$entry"
        wait_until "$deadline" greets "$port" "$prefix" "$quit" ||
            start_failed "$name on 127.0.0.1:$port sent no greeting within ${greeting_timeout}s"
    done
    for entry in "$smtps_port:220 :QUIT:Postfix SMTPS" "$pop3s_port:+OK:QUIT:Dovecot POP3S" \
                 "$imaps_port:* OK:a LOGOUT:Dovecot IMAPS"; do
        IFS=: read -r port prefix quit name <<<"$entry"
        wait_until "$deadline" greets_tls "$port" "$prefix" "$quit" "$tree/tls/ca.pem" ||
            start_failed "$name on 127.0.0.1:$port sent no greeting over TLS within" \
                "${greeting_timeout}s"
    done
    wait_until "$deadline" greets "$smtp_submission_port" "220 " QUIT ||
        start_failed "Postfix submission on 127.0.0.1:$smtp_submission_port sent no greeting"
    wait_until "$deadline" port_in_use "$token_port" ||
        start_failed "the token server on 127.0.0.1:$token_port did not start"
}

cmd_start() {
    open_start_dir "$1"
    [[ $(id -u) -eq 0 ]] || die "start needs root (Postfix's master process runs as root)"
    require_packages

    cmd_stop "$dir"
    touch "$marker"
    choose_tree "$mail_uid"
    set_tree_paths
    rm -rf "$tree/dovecot" "$tree/postfix" "$tree/mail" "$tree/tls"
    chmod 0755 "$tree"
    mkdir -p "$tree/dovecot/run" "$tree/dovecot/state" "$postfix_conf" \
             "$tree/postfix/queue" "$tree/postfix/data"
    chown postfix:postfix "$tree/postfix/data"
    install -d -o "$mail_uid" -g "$mail_gid" -m 0700 "$tree/mail"

    pick_ports
    instance="tessel-$(basename "$dir")-$$"
    local i name pw token users="" mailboxes="" tokens="" env=() owner
    owner="$(id -u "$mail_uid"):$(id -g "$mail_uid")"
    env+=("MAIL_HOST=127.0.0.1" "MAIL_DOMAIN=$domain")
    env+=("SMTP_PORT=$smtp_port" "SMTP_AUTH_PORT=$smtp_auth_port")
    env+=("POP3_PORT=$pop3_port" "IMAP_PORT=$imap_port")
    env+=("SMTP_SUBMISSION_PORT=$smtp_submission_port" "SMTPS_PORT=$smtps_port")
    env+=("POP3S_PORT=$pop3s_port" "IMAPS_PORT=$imaps_port" "TOKEN_PORT=$token_port")
    env+=("TLS_CA_FILE=$tree/tls/ca.pem")
    make_test_certificates "$tree/tls" || start_failed "could not make the test certificates"
    env+=("USER_COUNT=${#user_names[@]}")
    for i in "${!user_names[@]}"; do
        name=${user_names[$i]}
        pw="$(random_password)"
        users+="$name@$domain:$(hash_password "$pw"):$owner::$tree/mail/$name::"$'\n'
        mailboxes+="$name@$domain OK"$'\n'
        install -d -o "$mail_uid" -g "$mail_gid" -m 0700 "$tree/mail/$name"
        token="$(random_password)"
        tokens+="$token $name@$domain"$'\n'
        env+=("USER$((i + 1))=$name" "PASS$((i + 1))=$pw" "ADDR$((i + 1))=$name@$domain")
        env+=("TOKEN$((i + 1))=$token")
    done
    env+=("UNKNOWN_ADDR=nobody-here@$domain" "SERVERS_DIR=$tree")

    (umask 077 && printf '%s' "$users" >"$tree/dovecot/users")
    chown dovecot:dovecot "$tree/dovecot/users"
    printf '%s' "$mailboxes" >"$tree/postfix/mailboxes"
    (umask 077 && printf '%s' "$tokens" >"$tree/tokens")
    render_config dovecot.conf.in "$dovecot_conf"
    render_config oauth2.conf.ext.in "$tree/dovecot/oauth2.conf.ext"
    render_config main.cf.in "$postfix_conf/main.cf"
    render_config master.cf.in "$postfix_conf/master.cf"
    # Postfix reads a file changed in the last second again and again until it is older.
    touch -d '-5 seconds' "$postfix_conf/main.cf" "$postfix_conf/master.cf" \
        "$tree/postfix/mailboxes"

    # The token server runs detached from the caller, like the daemons.
    setsid python3 "$templates/token-server.py" "$token_port" "$tree/tokens" \
        </dev/null >"$tree/token-server.log" 2>&1 &
    echo $! >"$token_pid_file"
    dovecot -c "$dovecot_conf" >"$tree/dovecot/start.log" 2>&1 ||
        start_failed "dovecot did not start: $(cat "$tree/dovecot/start.log")"
    postfix -c "$postfix_conf" start >"$tree/postfix/start.log" 2>&1 ||
        start_failed "postfix did not start"
    wait_for_greetings

    write_env_file "${env[@]}"
    echo "mail-servers: running under $tree (SMTP $smtp_port, SMTP AUTH $smtp_auth_port," \
         "POP3 $pop3_port, IMAP $imap_port, submission $smtp_submission_port," \
         "SMTPS $smtps_port, POP3S $pop3s_port, IMAPS $imaps_port); settings in $env_file"
}

run_command "$@"
