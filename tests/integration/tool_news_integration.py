"""The tessel tool's news command against the integration INN: an article posted with
"tessel news post" (a body read from standard input, two files attached) is found by its
identifier, listed by NEWNEWS, walked to with next/last, fetched whole and decoded with its
files saved byte for byte under free names; AUTHINFO opens the private group, a wrong password
fails with the server's words and the host:port.

    tool_news_integration.py TESSEL_BINARY

TESSEL_NEWS_SERVER_ENV names the server's settings file (the ctest fixture sets it).
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest
from datetime import date, timedelta
from pathlib import Path

TOOL = None
SETTINGS = {}


def read_settings():
    path = os.environ.get("TESSEL_NEWS_SERVER_ENV")
    if not path:
        sys.exit("TESSEL_NEWS_SERVER_ENV is not set: run this test through ctest, whose "
                 "news_server fixture starts INN")
    with open(path, encoding="ascii") as env:
        for line in env:
            key, _, value = line.strip().partition("=")
            SETTINGS[key] = value


class ToolNews(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="tessel-tool-news."))
        self.server = "--server=%s:%s" % (SETTINGS["NEWS_HOST"], SETTINGS["NEWS_PORT"])
        self.group = SETTINGS["NEWS_GROUP"]

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.work)], check=False)

    def tool(self, *args, stdin=b"", env=None, expect=0):
        done = subprocess.run([TOOL, *args], input=stdin, capture_output=True, timeout=60,
                              env={**os.environ, **(env or {})}, check=False)
        self.assertEqual(done.returncode, expect,
                         "tessel %s: %s%s" % (" ".join(args), done.stderr.decode(errors="replace"),
                                              done.stdout.decode(errors="replace")))
        return done

    def json(self, *args, **kwargs):
        return json.loads(self.tool("--json", *args, **kwargs).stdout)

    def post(self, subject, body, *extra, group=None):
        posted = self.json("news", self.server, "post", "--from", "tool@tessel.test",
                           "--newsgroups", group or self.group, "--subject", subject,
                           "--text", "-", *extra, stdin=body)
        self.assertTrue(posted["posted"])
        self.assertRegex(posted["id"], r"^<[^<>@ ]+@[^<>@ ]+>$")
        return posted["id"]

    def number_of(self, message_id):
        """The article's number in the group, from the Xref line the server adds."""
        stat = self.json("news", self.server, "stat", message_id)
        self.assertEqual(stat["id"], message_id)
        head = self.json("news", self.server, "head", message_id)["text"]
        xref = [line for line in head.split("\r\n") if line.startswith("Xref: ")]
        self.assertEqual(len(xref), 1, head)
        for place in xref[0].split()[2:]:
            group, _, number = place.partition(":")
            if group == self.group:
                return int(number)
        self.fail("%s is not filed in %s: %s" % (message_id, self.group, xref[0]))

    def test_post_with_files_and_fetch_them_back(self):
        binary = bytes((b * 7 + r) & 0xFF for r in range(30) for b in range(256))
        text = b"begin here\n.\nend\n"
        (self.work / "table.bin").write_bytes(binary)
        (self.work / "notes.txt").write_bytes(text)
        subject = "tool files %d" % os.getpid()
        message_id = self.post(subject, b"Two files follow.\n",
                               "--attach", str(self.work / "table.bin"),
                               "--attach", str(self.work / "notes.txt"))
        number = str(self.number_of(message_id))

        head = self.json("news", self.server, "--group", self.group, "head", number)
        self.assertIn("Subject: " + subject, head["text"])
        self.assertIn("Message-ID: " + message_id, head["text"])
        body = self.tool("news", self.server, "body", message_id).stdout.decode()
        self.assertIn("Two files follow.", body)
        self.assertIn("begin 6", body)  # the uuencoded begin line

        saved = self.work / "saved"
        saved.mkdir()
        (saved / "table.bin").write_bytes(b"was here first")
        for _ in range(2):
            got = self.json("news", self.server, "--group", self.group, "get", number,
                            "--save-dir", str(saved))
            self.assertEqual(got["subject"], subject)
            self.assertEqual([a["name"] for a in got["attachments"]], ["table.bin", "notes.txt"])
        # The file that was there stays; each fetch took the next free name.
        self.assertEqual((saved / "table.bin").read_bytes(), b"was here first")
        self.assertEqual((saved / "table (2).bin").read_bytes(), binary)
        self.assertEqual((saved / "table (3).bin").read_bytes(), binary)
        self.assertEqual((saved / "notes.txt").read_bytes(), text)
        self.assertEqual([a["saved_as"] for a in got["attachments"]],
                         ["table (3).bin", "notes (2).txt"])
        got = self.json("news", self.server, "get", message_id, "--save-dir", str(saved),
                        "--overwrite")
        self.assertEqual(got["attachments"][0]["saved_as"], "table.bin")
        self.assertEqual((saved / "table.bin").read_bytes(), binary)

    def test_listings_walk_and_newnews(self):
        groups = self.json("news", self.server, "groups", "tessel.")
        names = {g["name"]: g for g in groups}
        self.assertIn(self.group, names)
        self.assertTrue(names[self.group]["posting"])
        self.assertNotIn(SETTINGS["NEWS_PRIVATE_GROUP"], names)

        first = self.post("tool walk one", b"one\n")
        second = self.post("tool walk two", b"two\n")
        first_number = self.number_of(first)
        walked = self.json("news", self.server, "--group", self.group, "next", str(first_number))
        self.assertEqual(walked, {"number": self.number_of(second), "id": second})
        back = self.json("news", self.server, "--group", self.group, "last",
                         str(walked["number"]))
        self.assertEqual(back, {"number": first_number, "id": first})

        group = self.json("news", self.server, "group", self.group)
        self.assertGreaterEqual(group["last"], walked["number"])
        yesterday = (date.today() - timedelta(days=1)).isoformat()
        ids = self.json("news", self.server, "newnews", self.group, yesterday)
        self.assertIn(first, ids)
        self.assertIn(second, ids)
        made = self.json("news", self.server, "newgroups", yesterday)
        self.assertIn(self.group, [g["name"] for g in made])
        tomorrow = (date.today() + timedelta(days=1)).isoformat()
        self.assertEqual(self.json("news", self.server, "newnews", self.group, tomorrow), [])

    def test_authinfo_and_failures(self):
        private = SETTINGS["NEWS_PRIVATE_GROUP"]
        user = ["--user", SETTINGS["NEWS_USER"], "--password-env", "TESSEL_NEWS_TEST_PASSWORD"]
        right = {"TESSEL_NEWS_TEST_PASSWORD": SETTINGS["NEWS_PASS"]}
        wrong = {"TESSEL_NEWS_TEST_PASSWORD": SETTINGS["NEWS_PASS"] + "x"}
        self.assertEqual(self.json("news", self.server, *user, "group", private, env=right)["name"],
                         private)
        refused = self.tool("news", self.server, *user, "groups", env=wrong, expect=1)
        message = refused.stderr.decode()
        self.assertIn("127.0.0.1:" + SETTINGS["NEWS_PORT"], message)
        self.assertIn("481", message)
        # Without a log-on the group is not there.
        missing = self.tool("news", self.server, "group", private, expect=1)
        self.assertIn("select group " + private, missing.stderr.decode())
        # A number needs a group; a date must be one.
        self.tool("news", self.server, "head", "1", expect=2)
        self.tool("news", self.server, "newnews", self.group, "yesterday", expect=2)
        unknown = self.tool("news", self.server, "article", "<no-such-article@tessel.test>",
                            expect=1)
        self.assertIn("430", unknown.stderr.decode())

    def test_tls_and_starttls(self):
        tls_server = "--server=localhost:%s" % SETTINGS["NEWS_TLS_PORT"]
        trust = ["--cafile", SETTINGS["NEWS_TLS_CA_FILE"]]
        user = ["--user", SETTINGS["NEWS_USER"], "--password-env", "TESSEL_NEWS_TEST_PASSWORD"]
        right = {"TESSEL_NEWS_TEST_PASSWORD": SETTINGS["NEWS_PASS"]}
        private = SETTINGS["NEWS_PRIVATE_GROUP"]
        group = self.json("news", tls_server, "--tls", *trust, *user, "group", private, env=right)
        self.assertEqual(group["name"], private)
        plain = "--server=localhost:%s" % SETTINGS["NEWS_PORT"]
        names = [g["name"] for g in self.json("news", plain, "--starttls", *trust, "groups")]
        self.assertIn(self.group, names)
        # The test CA is no system CA: without --cafile the server cannot be checked.
        unchecked = self.tool("news", tls_server, "--tls", "groups", expect=1)
        self.assertIn("connect to localhost:%s" % SETTINGS["NEWS_TLS_PORT"],
                      unchecked.stderr.decode())
        self.assertIn("certificate", unchecked.stderr.decode())


if __name__ == "__main__":
    if len(sys.argv) < 2 or not os.access(sys.argv[1], os.X_OK):
        sys.exit("usage: tool_news_integration.py TESSEL_BINARY")
    TOOL = sys.argv.pop(1)
    read_settings()
    unittest.main(verbosity=2)
