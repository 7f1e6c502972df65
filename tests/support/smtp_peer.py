#!/usr/bin/python3
"""A local SMTP server for the mailer tests.

smtp_peer.py PORT MODE OUTDIR CERT KEY USER PASSWORD
MODE is plain, starttls or implicit; an empty USER offers no log-in. Every
message is stored as N.eml with N.env (the envelope) and N.sum (what Python's
email package reads in it, one "key<TAB>json" a line) and N.partK (the decoded
leaf parts). Every EHLO is a line of standard output. The server ends by
itself when its parent goes or after five minutes.
"""
import email
import email.policy
import email.utils
import json
import os
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

port, mode, outdir, cert, key, user, password = sys.argv[1:8]
port = int(port)


def say(text):
    print(text, flush=True)


class Handler:
    def __init__(self):
        self.count = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        say("EHLO " + hostname)
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("bounce"):
            return "550 5.1.1 <%s>: Recipient address rejected: User unknown" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(outdir, str(self.count))
        data = envelope.original_content
        with open(base + ".eml", "wb") as f:
            f.write(data)
        with open(base + ".env", "w") as f:
            f.write(json.dumps({"from": envelope.mail_from, "rcpt": envelope.rcpt_tos}))
        msg = email.message_from_bytes(data, policy=email.policy.default)
        lines = []

        def put(k, v):
            lines.append(k + "\t" + json.dumps(v))

        for h in ("From", "Reply-To", "To", "Cc", "Subject"):
            put(h, str(msg[h]) if msg[h] is not None else None)
            put(h + " count", len(msg.get_all(h, [])))
        put("Bcc count", len(msg.get_all("Bcc", [])))
        date = email.utils.parsedate_to_datetime(str(msg["Date"])) if msg["Date"] else None
        zone = date is not None and date.tzinfo is not None
        put("Date zone", zone)
        put("Date epoch", int(date.timestamp()) if zone else None)
        put("Content-Type", msg.get_content_type())
        put("bare LF", b"\n" in data.replace(b"\r\n", b""))
        k = 0
        for part in msg.walk():
            if part.is_multipart():
                continue
            k += 1
            put("part%d type" % k, part.get_content_type())
            put("part%d filename" % k, part.get_filename())
            put("part%d encoding" % k, part.get("Content-Transfer-Encoding"))
            with open("%s.part%d" % (base, k), "wb") as f:
                f.write(part.get_payload(decode=True))
            if part.get_content_maintype() == "text":
                put("part%d text" % k, part.get_content())
        put("parts", k)
        with open(base + ".sum.tmp", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(base + ".sum.tmp", base + ".sum")
        say("DATA " + str(self.count))
        return "250 Message accepted for delivery"


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
          and auth_data.password.decode() == password)
    say("AUTH " + ("good" if ok else "bad"))
    return AuthResult(success=ok, handled=False)


kwargs = {"hostname": "127.0.0.1", "port": port}
ctx = None
if mode != "plain":
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
if mode == "starttls":
    kwargs.update(tls_context=ctx, require_starttls=True)
elif mode == "implicit":
    kwargs.update(ssl_context=ctx)
if user:
    kwargs.update(authenticator=authenticate, auth_required=True,
                  auth_require_tls=(mode == "starttls"))

controller = Controller(Handler(), **kwargs)
controller.start()
say("ready")
parent = os.getppid()
deadline = time.monotonic() + 300
try:
    while os.getppid() == parent and time.monotonic() < deadline:
        time.sleep(0.2)
finally:
    controller.stop()
