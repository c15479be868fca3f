"""The tessel tool's http and ftp commands against the integration nginx and vsftpd.

    tool_transfer_integration.py TESSEL_BINARY http   (TESSEL_WEB_SERVERS_ENV set by ctest)
    tool_transfer_integration.py TESSEL_BINARY ftp    (TESSEL_FTP_SERVER_ENV set by ctest)

http: a page and a binary file fetched byte for byte, the header of a page, a post read from
standard input, a missing page (with -o: the file untouched) and a refused connection as
failures with their reasons, an HTTPS page fetched with the test CA trusted, refused without it
and fetched with --insecure.
ftp: a file put, listed, fetched back byte for byte, renamed and removed, directories made and
removed, the current directory, an existing local file kept without --overwrite, and the
server's words when it refuses.
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

TOOL = None
SETTINGS = {}


def read_settings(variable):
    path = os.environ.get(variable)
    if not path:
        sys.exit("%s is not set: run this test through ctest, whose fixture starts the server"
                 % variable)
    with open(path, encoding="ascii") as env:
        for line in env:
            key, _, value = line.strip().partition("=")
            SETTINGS[key] = value


def free_port():
    """A loopback port that nothing listens on (closed again at once)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ToolRun(unittest.TestCase):
    def setUp(self):
        self.work = Path(tempfile.mkdtemp(prefix="tessel-tool-transfer."))

    def tearDown(self):
        subprocess.run(["rm", "-rf", str(self.work)], check=False)

    def tool(self, *args, stdin=b"", expect=0):
        done = subprocess.run([TOOL, *args], input=stdin, capture_output=True, timeout=60,
                              cwd=self.work, check=False)
        self.assertEqual(done.returncode, expect,
                         "tessel %s: %s%s" % (" ".join(args), done.stderr.decode(errors="replace"),
                                              done.stdout.decode(errors="replace")[:400]))
        return done

    def json(self, *args, **kwargs):
        return json.loads(self.tool("--json", *args, **kwargs).stdout)


class ToolHttp(ToolRun):
    def setUp(self):
        super().setUp()
        self.url = "http://%s:%s" % (SETTINGS["WEB_HOST"], SETTINGS["HTTP_PORT"])
        self.root = Path(SETTINGS["WEB_ROOT"])

    def test_get_head_and_post(self):
        page = self.tool("http", "get", self.url + "/index.html").stdout
        self.assertEqual(page, (self.root / "index.html").read_bytes())
        saved = self.json("http", "get", self.url + "/big.bin", "-o", "big.bin")
        self.assertEqual(saved["status"], 200)
        self.assertEqual((self.work / "big.bin").read_bytes(), (self.root / "big.bin").read_bytes())

        head = self.json("http", "head", self.url + "/index.html")
        self.assertEqual(head["status"], 200)
        self.assertEqual(int(head["headers"]["Content-Length"]),
                         (self.root / "index.html").stat().st_size)
        self.assertNotIn("body", head)
        text = self.tool("http", "head", self.url + "/index.html").stdout.decode()
        self.assertTrue(text.startswith("HTTP/1.1 200 OK\n"), text)

        posted = self.json("http", "post", self.url + "/echo", "--data", "-", stdin=b"a=1&b=2")
        self.assertEqual(posted["status"], 200)
        self.assertTrue(posted["body"].startswith("POST 7"), posted["body"])

    def test_failures_say_why(self):
        missing = self.tool("http", "get", self.url + "/no/such/page", expect=1)
        self.assertIn("404 Not Found", missing.stderr.decode())
        # An error page is shown, never saved as the document: no file, or the old one kept.
        saved = self.work / "page.html"
        for before in (None, b"old"):
            if before is not None:
                saved.write_bytes(before)
            missing = self.tool("http", "get", self.url + "/no/such/page", "-o", str(saved),
                                expect=1)
            self.assertIn("404 Not Found", missing.stderr.decode())
            if before is None:
                self.assertFalse(saved.exists())
            else:
                self.assertEqual(saved.read_bytes(), before)
        self.assertEqual(sorted(p.name for p in self.work.iterdir()), ["page.html"])
        port = free_port()
        refused = self.tool("http", "get", "http://127.0.0.1:%d/" % port, expect=1)
        self.assertIn("127.0.0.1:%d" % port, refused.stderr.decode())
        self.tool("http", "head", "no-url-at-all", expect=2)

    def test_https_checks_the_certificate(self):
        url = "https://localhost:%s/index.html" % SETTINGS["HTTPS_PORT"]
        page = (self.root / "index.html").read_bytes()
        trusted = self.tool("http", "--cafile", SETTINGS["CA_FILE"], "get", url)
        self.assertEqual(trusted.stdout, page)
        unchecked = self.tool("http", "get", url, expect=1)
        self.assertIn("localhost:%s" % SETTINGS["HTTPS_PORT"], unchecked.stderr.decode())
        insecure = self.tool("http", "--insecure", "get", url)
        self.assertEqual(insecure.stdout, page)
        self.assertIn("--insecure", insecure.stderr.decode())
        self.tool("http", "post", self.url + "/echo", "--data", "no-such-file", expect=2)


class ToolFtp(ToolRun):
    def setUp(self):
        super().setUp()
        self.server = "--server=%s:%s" % (SETTINGS["FTP_HOST"], SETTINGS["FTP_PORT"])
        self.upload = SETTINGS["FTP_UPLOAD"] + "/tool-%d-%s" % (os.getpid(), self._testMethodName)

    def ftp(self, *args, **kwargs):
        return self.json("ftp", self.server, *args, **kwargs)

    def test_files_round_trip(self):
        data = bytes((b * 13 + r) & 0xFF for r in range(200) for b in range(256))
        (self.work / "data.bin").write_bytes(data)
        self.assertEqual(self.ftp("mkdir", self.upload), {"created": self.upload})
        put = self.ftp("put", "data.bin", self.upload + "/data.bin")
        self.assertEqual(put["bytes"], len(data))
        listing = self.ftp("ls", self.upload)
        self.assertEqual([(e["name"], e["size"], e["attributes"]) for e in listing],
                         [("data.bin", len(data), "A")])
        got = self.ftp("get", self.upload + "/data.bin", "back.bin")
        self.assertEqual(got["bytes"], len(data))
        self.assertEqual((self.work / "back.bin").read_bytes(), data)

        # An existing local file stays unless --overwrite is given.
        (self.work / "back.bin").write_bytes(b"mine")
        kept = self.tool("ftp", self.server, "get", self.upload + "/data.bin", "back.bin",
                         expect=1)
        self.assertIn("--overwrite", kept.stderr.decode())
        self.assertEqual((self.work / "back.bin").read_bytes(), b"mine")
        self.ftp("get", self.upload + "/data.bin", "back.bin", "--overwrite")
        self.assertEqual((self.work / "back.bin").read_bytes(), data)
        # A local name that cannot even be looked at (a link that loops) fails with a reason.
        (self.work / "loop").symlink_to("loop")
        looped = self.tool("ftp", self.server, "get", self.upload + "/data.bin",
                           "loop/back.bin", expect=1)
        self.assertIn("loop/back.bin", looped.stderr.decode())

        self.ftp("mv", self.upload + "/data.bin", self.upload + "/renamed.bin")
        self.assertEqual([e["name"] for e in self.ftp("ls", self.upload)], ["renamed.bin"])
        self.ftp("rm", self.upload + "/renamed.bin")
        self.assertEqual(self.ftp("ls", self.upload), [])
        self.ftp("rmdir", self.upload)
        self.assertEqual(self.ftp("pwd"), {"directory": "/"})

    def test_refusals_carry_the_servers_words(self):
        refused = self.tool("ftp", self.server, "rm", self.upload + "/none", expect=1)
        self.assertIn("550", refused.stderr.decode())
        port = free_port()
        nobody = self.tool("ftp", "--server=127.0.0.1:%d" % port, "pwd", expect=1)
        self.assertIn("127.0.0.1:%d" % port, nobody.stderr.decode())

    def test_ftps_implicit_and_auth_tls(self):
        trust = ["--cafile", SETTINGS["CA_FILE"]]
        implicit = "--server=localhost:%s" % SETTINGS["FTPS_PORT"]
        self.assertEqual(self.json("ftp", implicit, "--tls", *trust, "pwd"), {"directory": "/"})
        upgraded = "--server=localhost:%s" % SETTINGS["FTP_PORT"]
        names = [e["name"] for e in self.json("ftp", upgraded, "--starttls", *trust, "ls")]
        self.assertIn(SETTINGS["FTP_UPLOAD"].strip("/"), names)
        unchecked = self.tool("ftp", implicit, "--tls", "pwd", expect=1)
        self.assertIn("localhost:%s" % SETTINGS["FTPS_PORT"], unchecked.stderr.decode())
        self.tool("ftp", implicit, "--tls", "--auth", "xoauth2", "pwd", expect=2)


if __name__ == "__main__":
    if len(sys.argv) < 3 or not os.access(sys.argv[1], os.X_OK) or sys.argv[2] not in ("http", "ftp"):
        sys.exit("usage: tool_transfer_integration.py TESSEL_BINARY http|ftp")
    TOOL = sys.argv.pop(1)
    mode = sys.argv.pop(1)
    read_settings("TESSEL_WEB_SERVERS_ENV" if mode == "http" else "TESSEL_FTP_SERVER_ENV")
    case = ToolHttp if mode == "http" else ToolFtp
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
