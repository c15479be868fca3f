# A private certificate authority for the test servers, made fresh at each start (no keys are
# committed). Source it and call:
#   make_test_certificates DIR
# which writes into DIR (made if needed, mode 0755; keys mode 0644 so that the servers' own users
# can read them, which is fine for throw-away test keys):
#   ca.pem          the CA certificate (what a client trusts)
#   server.pem      a certificate for localhost, 127.0.0.1 and ::1, signed by the CA
#   server.key      its key
#   server-chain.pem  server.pem followed by ca.pem
# shellcheck shell=bash

make_test_certificates() {
    local out=$1 ext
    mkdir -p "$out"
    chmod 0755 "$out"
    ext="$(mktemp)"
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=digitalSignature,keyEncipherment" \
        "extendedKeyUsage=serverAuth" "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" >"$ext"
    {
        openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=tessel test CA" \
            -keyout "$out/ca.key" -out "$out/ca.pem" &&
        openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
            -keyout "$out/server.key" -out "$out/server.csr" &&
        openssl x509 -req -in "$out/server.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" \
            -CAcreateserial -days 30 -extfile "$ext" -out "$out/server.pem"
    } >"$out/openssl.log" 2>&1
    local rc=$?
    rm -f "$ext" "$out/server.csr" "$out/ca.srl"
    [[ $rc -eq 0 ]] || { cat "$out/openssl.log" >&2; return 1; }
    cat "$out/server.pem" "$out/ca.pem" >"$out/server-chain.pem"
    chmod 0644 "$out/server.key" "$out/server.pem" "$out/ca.pem" "$out/server-chain.pem"
    rm -f "$out/ca.key"
}
