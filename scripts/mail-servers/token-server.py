#!/usr/bin/env python3
"""A token-checking server for the mail-server tests, on 127.0.0.1 only.

    token-server.py PORT TOKENS_FILE

Answers Dovecot's oauth2 introspection: a POST to /introspect with the form field "token" gets
{"active": true, "username": NAME} when TOKENS_FILE has a line "TOKEN NAME", else
{"active": false}. Every other request gets 404. It runs until it is stopped.
"""

import json
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def load_tokens(path):
    tokens = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            parts = line.split()
            if len(parts) == 2:
                tokens[parts[0]] = parts[1]
    return tokens


class Introspection(BaseHTTPRequestHandler):
    tokens = {}

    def do_POST(self):
        if self.path.split("?")[0] != "/introspect":
            self.send_error(404)
            return
        length = min(int(self.headers.get("Content-Length") or 0), 65536)
        form = urllib.parse.parse_qs(self.rfile.read(length).decode("utf-8", "replace"))
        token = (form.get("token") or [""])[0]
        name = self.tokens.get(token)
        answer = {"active": True, "username": name} if name else {"active": False}
        body = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.send_error(404)

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        sys.stderr.write("token-server: " + (format % args) + "\n")


def main():
    port, tokens_file = int(sys.argv[1]), sys.argv[2]
    Introspection.tokens = load_tokens(tokens_file)
    server = ThreadingHTTPServer(("127.0.0.1", port), Introspection)
    server.serve_forever()


if __name__ == "__main__":
    main()
