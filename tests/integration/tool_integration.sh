#!/usr/bin/env bash
# The tessel tool against the integration mail servers: a message sent with "tessel send"
# (AUTH LOGIN) is found, counted and fetched with "tessel pop" and "tessel imap", its
# attachment saved byte for byte, listed and deleted; a wrong password fails every command. Then
# the same over TLS: STARTTLS submission, POP3S, IMAP STARTTLS with an XOAUTH2 token, and the
# refusals of a server whose certificate cannot be checked and of one without STARTTLS.
#
#   tool_integration.sh TESSEL_BINARY
#
# TESSEL_MAIL_SERVERS_ENV names the servers' settings file (the ctest fixture sets it).
set -euo pipefail

fail() {
    echo "tool_integration: $*" >&2
    exit 1
}

tool=${1:-}
[[ -x "$tool" ]] || fail "usage: $0 TESSEL_BINARY (got '${tool}')"
env_file=${TESSEL_MAIL_SERVERS_ENV:-}
[[ -n "$env_file" ]] ||
    fail "TESSEL_MAIL_SERVERS_ENV is not set: run this test through ctest, whose mail_servers fixture starts the servers"
[[ -r "$env_file" ]] || fail "cannot read the mail server settings file $env_file"

setting() {
    local value
    value="$(sed -n "s/^$1=//p" "$env_file")"
    [[ -n "$value" ]] || fail "$env_file has no $1"
    echo "$value"
}
host=$(setting MAIL_HOST)
smtp_auth="$host:$(setting SMTP_AUTH_PORT)"
pop3="$host:$(setting POP3_PORT)"
imap="$host:$(setting IMAP_PORT)"
# The second user receives the AUTH LOGIN messages of the integration tests.
user=$(setting USER2)
address=$(setting ADDR2)
sender=$(setting ADDR1)
export TESSEL_TOOL_TEST_PASSWORD="$(setting PASS2)"
export TESSEL_TOOL_TEST_WRONG_PASSWORD="${TESSEL_TOOL_TEST_PASSWORD}x"

work="$(mktemp -d "${TMPDIR:-/tmp}/tessel-tool-integration.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# The tool's files in the temporary directory (the POP3 listing file) go with the test.
export TMPDIR="$work"

# run NAME ARGS...: runs the tool with ARGS, its output in $work/NAME.out and .err; fails the
# test unless it exits 0.
run() {
    local name=$1
    shift
    if ! "$tool" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null; then
        fail "'tessel $*' failed: $(cat "$work/$name.err" "$work/$name.out")"
    fi
}

# field NAME KEY: the value of a top-level KEY of the JSON object in $work/NAME.out, as written
# (strings keep their quotes and escapes).
field() {
    sed -n "s/^  \"$2\": \(.*\)$/\1/p" "$work/$1.out" | sed 's/,$//'
}

number_field() {
    local value
    value="$(field "$1" "$2")"
    [[ "$value" =~ ^[0-9]+$ ]] || fail "'$2' of $1 is not a number: '$value' in $(cat "$work/$1.out")"
    echo "$value"
}

pop_command=(pop --server "$pop3" --user "$user" --password-env TESSEL_TOOL_TEST_PASSWORD)
imap_command=(imap --server "$imap" --user "$user" --password-env TESSEL_TOOL_TEST_PASSWORD)

# --- send --------------------------------------------------------------------------------
token="$(od -An -N8 -tx8 /dev/urandom | tr -d ' \n')"
subject="tool integration $token"
printf 'First line\n.leading period\nlast line\n' >"$work/text.txt"
printf '<p>tool <b>HTML</b></p>\n' >"$work/page.html"
head -c 6000 /dev/urandom >"$work/data.bin"
run send send --server "$smtp_auth" --from "$sender" --to "$address" --subject "$subject" \
    --text "$work/text.txt" --html "$work/page.html" --attach "$work/data.bin" \
    --user "$user" --password-env TESSEL_TOOL_TEST_PASSWORD

# --- find it: Postfix delivers asynchronously ------------------------------------------------
number=0
deadline=$((SECONDS + 10))
while [[ $number -eq 0 ]]; do
    run status --json "${pop_command[@]}" status
    count=$(number_field status count)
    for ((n = count; n >= 1; n--)); do
        run info --json "${pop_command[@]}" info "$n"
        if [[ "$(field info subject)" == "\"$subject\"" ]]; then
            number=$n
            break
        fi
    done
    [[ $number -ne 0 ]] && break
    ((SECONDS < deadline)) || fail "the message \"$subject\" did not reach $address within 10 s"
    sleep 0.2
done

# --- pop status and get ----------------------------------------------------------------------
run status --json "${pop_command[@]}" status
pop_count=$(number_field status count)
pop_bytes=$(number_field status total_bytes)
((pop_count >= number)) || fail "pop status counts $pop_count messages, but message $number exists"
((pop_bytes > 6000)) || fail "pop status gives $pop_bytes bytes for a mailbox with a 6000-byte attachment"

mkdir "$work/pop-saved"
run pop-get --json "${pop_command[@]}" get "$number" --save-dir "$work/pop-saved"
[[ "$(field pop-get subject)" == "\"$subject\"" ]] || fail "pop get: wrong subject: $(cat "$work/pop-get.out")"
[[ "$(field pop-get from_address)" == "\"$sender\"" ]] || fail "pop get: wrong sender: $(cat "$work/pop-get.out")"
# The file's lines, now with CR LF; the line that starts with a period is unchanged.
text='"First line\r\n.leading period\r\nlast line\r\n'
[[ "$(field pop-get text)" == "$text"* ]] || fail "pop get: wrong text: $(field pop-get text)"
[[ "$(field pop-get html)" == '"<p>tool <b>HTML</b></p>\r\n'* ]] ||
    fail "pop get: wrong HTML: $(field pop-get html)"
cmp "$work/data.bin" "$work/pop-saved/data.bin" || fail "pop get: the saved attachment differs"

# --- imap status and get ---------------------------------------------------------------------
run imap-status --json "${imap_command[@]}" status
imap_count=$(number_field imap-status count)
((imap_count >= number)) || fail "imap status counts $imap_count messages, but message $number exists"
((imap_count >= pop_count)) || fail "imap status counts $imap_count messages, pop status $pop_count"
((imap_count > pop_count)) || [[ $(number_field imap-status total_bytes) -eq $pop_bytes ]] ||
    fail "imap and pop status disagree on the size of the same mailbox: $(cat "$work/imap-status.out")"

mkdir "$work/imap-saved"
run imap-get --json "${imap_command[@]}" get "$number" --save-dir "$work/imap-saved"
[[ "$(field imap-get subject)" == "\"$subject\"" ]] || fail "imap get: wrong subject: $(cat "$work/imap-get.out")"
cmp "$work/data.bin" "$work/imap-saved/data.bin" || fail "imap get: the saved attachment differs"

# --- raw fetches: the message as the server has it, the same over both, decodable ------------
run pop-raw "${pop_command[@]}" get "$number" --raw "$work/pop-raw.eml"
run imap-raw "${imap_command[@]}" get "$number" --raw "$work/imap-raw.eml"
cmp "$work/pop-raw.eml" "$work/imap-raw.eml" || fail "pop and imap raw fetches of message $number differ"
mkdir "$work/raw-saved"
run raw-decode mime decode --save-dir "$work/raw-saved" "$work/pop-raw.eml"
cmp "$work/data.bin" "$work/raw-saved/data.bin" || fail "the raw fetch does not decode to the attachment"

# --- listings ----------------------------------------------------------------------------------
run list --json "${pop_command[@]}" list
grep -Eq "\"number\": $number(,|$)" "$work/list.out" || fail "pop list has no message $number: $(cat "$work/list.out")"
run ids --json "${pop_command[@]}" ids
grep -Eq "\"number\": $number(,|$)" "$work/ids.out" || fail "pop ids has no message $number: $(cat "$work/ids.out")"

# --- delete: IMAP flags the message, POP3 removes it -----------------------------------------------
run imap-delete --json "${imap_command[@]}" delete "$number"
[[ "$(field imap-delete flagged)" == "true" ]] || fail "imap delete: $(cat "$work/imap-delete.out")"
run pop-delete --json "${pop_command[@]}" delete "$number"
[[ "$(field pop-delete deleted)" == "true" ]] || fail "pop delete: $(cat "$work/pop-delete.out")"
run after-delete --json "${pop_command[@]}" status
(($(number_field after-delete count) == pop_count - 1)) ||
    fail "after pop delete the mailbox still counts $(number_field after-delete count) of $pop_count messages"

# --- a wrong password fails, with the server's words -------------------------------------------
# wrong NAME TEXT ARGS...: the tool with ARGS exits 1 and its error shows TEXT.
wrong() {
    local name=$1 shown=$2
    shift 2
    if "$tool" "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null; then
        fail "'tessel $*' succeeded with a wrong password"
    else
        local code=$?
        [[ $code -eq 1 ]] || fail "'tessel $*' with a wrong password exited $code, not 1"
    fi
    grep -qF -- "$shown" "$work/$name.err" ||
        fail "'tessel $*': the error does not show '$shown': $(cat "$work/$name.err")"
}
wrong pop-wrong "-ERR" pop --server "$pop3" --user "$user" \
    --password-env TESSEL_TOOL_TEST_WRONG_PASSWORD status
wrong imap-wrong " NO " imap --server "$imap" --user "$user" \
    --password-env TESSEL_TOOL_TEST_WRONG_PASSWORD status
wrong send-wrong "535" send --server "$smtp_auth" --from "$sender" --to "$address" \
    --subject "never sent" --text "$work/text.txt" --user "$user" \
    --password-env TESSEL_TOOL_TEST_WRONG_PASSWORD

# --- TLS ---------------------------------------------------------------------------------------
ca=$(setting TLS_CA_FILE)
submission="$host:$(setting SMTP_SUBMISSION_PORT)"
pop3s="$host:$(setting POP3S_PORT)"
export TESSEL_TOOL_TEST_TOKEN="$(setting TOKEN2)"
run tls-send send --server "$submission" --starttls --cafile "$ca" --from "$sender" \
    --to "$address" --subject "$subject over TLS" --text "$work/text.txt" \
    --user "$user" --password-env TESSEL_TOOL_TEST_PASSWORD --auth plain
run pop3s-status --json pop --server "$pop3s" --tls --cafile "$ca" --user "$user" \
    --password-env TESSEL_TOOL_TEST_PASSWORD status
number_field pop3s-status count >/dev/null
run imap-token --json imap --server "$imap" --starttls --cafile "$ca" --user "$user" \
    --auth xoauth2 --token-env TESSEL_TOOL_TEST_TOKEN status
number_field imap-token count >/dev/null
# The test CA is in no system store: refused with the reason, or taken unchecked on request.
wrong pop3s-unchecked "certificate verify failed" pop --server "$pop3s" --tls --user "$user" \
    --password-env TESSEL_TOOL_TEST_PASSWORD status
run pop3s-insecure pop --server "$pop3s" --tls --insecure --user "$user" \
    --password-env TESSEL_TOOL_TEST_PASSWORD status
grep -q "warning: --insecure" "$work/pop3s-insecure.err" ||
    fail "--insecure gave no warning: $(cat "$work/pop3s-insecure.err")"
wrong starttls-missing "STARTTLS required" send --server "$host:$(setting SMTP_PORT)" \
    --starttls --cafile "$ca" --from "$sender" --to "$address" --subject "never sent" \
    --text "$work/text.txt"
TESSEL_TOOL_TEST_TOKEN=wrong wrong token-wrong "Authentication failed" imap --server "$imap" \
    --starttls --cafile "$ca" --user "$user" --auth xoauth2 --token-env TESSEL_TOOL_TEST_TOKEN \
    status

echo "tool_integration: sent, found as message $number, listed, fetched and saved over POP3 and IMAP, deleted; sent and read over TLS"
