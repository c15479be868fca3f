#!/usr/bin/env python3
"""Reads a message file with Python's email package and prints what a mail reader shows of it,
one line each, as the hexadecimal digits of its UTF-8: the subject, the sender's display name,
the display names of To (joined by a tab), the plain text part, the HTML part and the file
names of the attachments (joined by a tab)."""
import email
import email.policy
import sys

with open(sys.argv[1], "rb") as f:
    message = email.message_from_binary_file(f, policy=email.policy.default)

parts = {"plain": None, "html": None}
for part in message.walk():
    if part.get_content_maintype() == "text" and part.get_content_subtype() in parts:
        if parts[part.get_content_subtype()] is None:
            parts[part.get_content_subtype()] = part.get_content()

fields = [
    str(message["Subject"]),
    message["From"].addresses[0].display_name,
    "\t".join(a.display_name for a in message["To"].addresses),
    parts["plain"] or "",
    parts["html"] or "",
    "\t".join(part.get_filename() for part in message.iter_attachments()),
]
for field in fields:
    print(field.encode("utf-8").hex())
