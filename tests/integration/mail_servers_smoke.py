#!/usr/bin/env python3
"""Shows that the integration-test mail servers work end to end: every port greets, Postfix
takes mail for the test users (plainly and after AUTH LOGIN) and refuses the rest, and Dovecot
serves what Postfix delivered over POP3 and IMAP."""

import email
import email.policy
import imaplib
import os
import poplib
import smtplib
import socket
import time
import unittest
import uuid
from email.message import EmailMessage

DELIVERY_TIMEOUT = 20.0


def read_servers_env():
    path = os.environ.get("TESSEL_MAIL_SERVERS_ENV")
    if not path:
        raise SystemExit("TESSEL_MAIL_SERVERS_ENV is not set: the mail servers fixture did not run")
    settings = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                settings[key] = value
    return settings


ENV = read_servers_env()
HOST = ENV["MAIL_HOST"]


def port(name):
    return int(ENV[name + "_PORT"])


def compose(sender, recipient, subject, text):
    msg = EmailMessage()
    msg["From"] = sender
    msg["To"] = recipient
    msg["Subject"] = subject
    msg.set_content(text)
    return msg


def pop3_logon(user, password):
    pop = poplib.POP3(HOST, port("POP3"), timeout=10)
    try:
        pop.user(user)
        pop.pass_(password)
    except BaseException:
        pop.close()
        raise
    return pop


def text_of(msg):
    return msg.get_content().replace("\r\n", "\n")


def pop3_find(user, password, subject):
    """Returns the (number, message) pairs in USER's mailbox whose subject is SUBJECT."""
    pop = pop3_logon(user, password)
    try:
        found = []
        for entry in pop.list()[1]:
            number = int(entry.split()[0])
            raw = b"\n".join(pop.retr(number)[1]) + b"\n"
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            if msg["Subject"] == subject:
                found.append((number, msg))
        return found
    finally:
        pop.quit()


def pop3_wait_for(user, password, subject):
    """Waits until the message with SUBJECT has been delivered to USER."""
    deadline = time.monotonic() + DELIVERY_TIMEOUT
    while not (found := pop3_find(user, password, subject)):
        if time.monotonic() > deadline:
            raise AssertionError(f"no message {subject!r} for {user} after {DELIVERY_TIMEOUT}s")
        time.sleep(0.2)
    return found


def pop3_delete(user, password, numbers):
    pop = pop3_logon(user, password)
    for number in numbers:
        pop.dele(number)
    pop.quit()


class MailServersTest(unittest.TestCase):
    def unique_subject(self, what):
        return f"{what} {uuid.uuid4().hex}"

    def test_every_port_greets(self):
        for name, prefix in (("SMTP", b"220 "), ("SMTP_AUTH", b"220 "), ("POP3", b"+OK"),
                             ("IMAP", b"* OK")):
            with self.subTest(port=name), socket.create_connection((HOST, port(name)), 10) as s:
                greeting = s.makefile("rb").readline()
                self.assertTrue(greeting.startswith(prefix), greeting)

    def test_plain_smtp_delivers_to_pop3_and_imap(self):
        subject = self.unique_subject("plain")
        text = "Line one.\nLine two, delivered by the real servers.\n"
        with smtplib.SMTP(HOST, port("SMTP"), timeout=10) as smtp:
            smtp.ehlo("client.tessel.test")
            self.assertFalse(smtp.has_extn("auth"), "the plain port must not offer AUTH")
            refused = smtp.send_message(compose(ENV["ADDR2"], ENV["ADDR1"], subject, text))
            self.assertEqual(refused, {})

        found = pop3_wait_for(ENV["USER1"], ENV["PASS1"], subject)
        self.assertEqual(len(found), 1)
        number, msg = found[0]
        self.assertEqual(text_of(msg), text)
        self.assertEqual(msg["From"], ENV["ADDR2"])

        imap = imaplib.IMAP4(HOST, port("IMAP"), timeout=10)
        try:
            imap.login(ENV["USER1"], ENV["PASS1"])
            imap.select("INBOX")
            status, data = imap.search(None, "SUBJECT", f'"{subject}"')
            self.assertEqual(status, "OK")
            ids = data[0].split()
            self.assertEqual(len(ids), 1)
            status, parts = imap.fetch(ids[0], "(RFC822)")
            self.assertEqual(status, "OK")
            fetched = email.message_from_bytes(parts[0][1], policy=email.policy.default)
            self.assertEqual(text_of(fetched), text)
            imap.logout()
        except BaseException:
            imap.shutdown()
            raise

        pop3_delete(ENV["USER1"], ENV["PASS1"], [number])
        self.assertEqual(pop3_find(ENV["USER1"], ENV["PASS1"], subject), [])

    def test_auth_login_accepts_the_password_and_rejects_a_wrong_one(self):
        subject = self.unique_subject("auth")
        with smtplib.SMTP(HOST, port("SMTP_AUTH"), timeout=10) as smtp:
            smtp.ehlo("client.tessel.test")
            self.assertIn("LOGIN", smtp.esmtp_features.get("auth", "").upper().split())
            smtp.user, smtp.password = ENV["USER2"], ENV["PASS2"] + "x"
            with self.assertRaises(smtplib.SMTPAuthenticationError) as wrong:
                smtp.auth("LOGIN", smtp.auth_login, initial_response_ok=False)
            self.assertEqual(wrong.exception.smtp_code, 535)

            smtp.password = ENV["PASS2"]
            code, _ = smtp.auth("LOGIN", smtp.auth_login, initial_response_ok=False)
            self.assertEqual(code, 235)
            smtp.send_message(compose(ENV["ADDR2"], ENV["ADDR2"], subject, "After AUTH LOGIN.\n"))

        found = pop3_wait_for(ENV["USER2"], ENV["PASS2"], subject)
        self.assertEqual(len(found), 1)
        pop3_delete(ENV["USER2"], ENV["PASS2"], [number for number, _ in found])

    def test_auth_port_refuses_mail_without_logon(self):
        with smtplib.SMTP(HOST, port("SMTP_AUTH"), timeout=10) as smtp:
            smtp.ehlo("client.tessel.test")
            smtp.mail(ENV["ADDR2"])
            code, _ = smtp.rcpt(ENV["ADDR1"])
            self.assertGreaterEqual(code, 500)

    def test_unknown_and_outside_recipients_are_refused_at_rcpt(self):
        for name in ("SMTP", "SMTP_AUTH"):
            with self.subTest(port=name), smtplib.SMTP(HOST, port(name), timeout=10) as smtp:
                smtp.ehlo("client.tessel.test")
                if name == "SMTP_AUTH":
                    smtp.user, smtp.password = ENV["USER1"], ENV["PASS1"]
                    smtp.auth("LOGIN", smtp.auth_login, initial_response_ok=False)
                smtp.mail(ENV["ADDR1"])
                for recipient in (ENV["UNKNOWN_ADDR"], "someone@example.com"):
                    code, reply = smtp.rcpt(recipient)
                    self.assertTrue(500 <= code < 600, (recipient, code, reply))
                code, _ = smtp.rcpt(ENV["ADDR2"])
                self.assertEqual(code, 250)
                smtp.rset()

    def test_wrong_password_is_refused_by_pop3_and_imap(self):
        with self.assertRaises(poplib.error_proto):
            pop3_logon(ENV["USER1"], ENV["PASS1"] + "x")
        imap = imaplib.IMAP4(HOST, port("IMAP"), timeout=10)
        try:
            with self.assertRaises(imaplib.IMAP4.error):
                imap.login(ENV["USER1"], ENV["PASS1"] + "x")
        finally:
            imap.shutdown()
        # The right password still works after the failures.
        pop3_logon(ENV["USER1"], ENV["PASS1"]).quit()


if __name__ == "__main__":
    unittest.main(verbosity=2)
