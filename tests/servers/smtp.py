"""aiosmtpd on port 25 of each ADDRESS, storing each accepted mail in STATE/maildir.

Options: --discard (accept every mail and store nothing, for the benchmarks); --smtputf8
(offer SMTPUTF8, RFC 6531, and take UTF-8 addresses); --bare-codes
(the replies to HELO and to the end of the data are multi-line, their last line the code alone,
as RFC 5321 4.2 allows); --raw (store each mail's data as it arrived, unstuffed, line ends as
sent, in STATE/raw/1, 2, ..., with its recipients one a line in STATE/raw/1.rcpt, ..., for
byte-for-byte tests).
The Mailbox handler adds X-Peer, X-MailFrom and X-RcptTo to the stored message, so a test
can see which sender and recipient the server was given.

Secure forms: --port P with --cert FILE --key FILE and one of --starttls (offered in the EHLO
reply, RFC 3207; usually port 587) or --implicit-tls (TLS from the first byte, RFC 8314;
port 465); --auth USER:PASSWORD then requires AUTH (PLAIN or LOGIN, only over TLS) before
MAIL FROM. --submission with the certificate and --auth serves the plain form on --port and
both secure forms on 587 and 465, into the same maildir (the lab).
"""
import argparse
import asyncio
import os
import ssl

from aiosmtpd.handlers import Mailbox, Sink
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

from template import each_address


class RawStore:
    """Keeps each mail's data exactly as the server took it, and its recipients."""

    def __init__(self, directory):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.directory, str(self.count))
        with open(path + ".rcpt", "w") as recipients:
            recipients.write("".join(rcpt + "\n" for rcpt in envelope.rcpt_tos))
        with open(path, "wb") as data:
            data.write(envelope.original_content)
        return "250 OK"


class BareCodes(Mailbox):
    """A mailbox whose replies to HELO and to the end of the data end with the bare code."""

    async def handle_HELO(self, server, session, envelope, hostname):
        session.host_name = hostname
        return "250-%s greets %s\r\n250" % (server.hostname, hostname)

    async def handle_DATA(self, server, session, envelope):
        status = await super().handle_DATA(server, session, envelope)
        return status.replace(" ", "-", 1) + "\r\n" + status[:3]


def run(listeners, addresses):
    """Serves each listener (port, session factory, TLS context or None) on every address at
    once, on one event loop (aiosmtpd's own -l takes one address)."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    for port, factory, context in listeners:
        loop.run_until_complete(
            loop.create_server(factory, host=addresses, port=port, ssl=context))
    loop.run_forever()


def secure_listeners(handler, args):
    """The secure forms the options ask for, each listener with its own TLS and AUTH
    settings."""
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    user, _, password = (args.auth or "").partition(":")

    def authenticator(server, session, envelope, mechanism, data):
        good = isinstance(data, LoginPassword) and \
            (data.login, data.password) == (user.encode(), password.encode())
        return AuthResult(success=good, handled=False)

    def factory(starttls, auth):
        def make_session():
            return SMTP(handler, hostname="localhost",
                        tls_context=context if starttls else None,
                        require_starttls=starttls,
                        authenticator=authenticator if auth else None,
                        auth_required=auth,
                        # Over implicit TLS the whole connection is protected already.
                        auth_require_tls=starttls,
                        data_size_limit=None)
        return make_session

    forms = []  # (port, STARTTLS, implicit TLS, AUTH)
    if args.submission:
        forms = [(args.port, False, False, False), (587, True, False, True),
                 (465, False, True, True)]
    else:
        forms = [(args.port, args.starttls, args.implicit_tls, bool(args.auth))]
    return [(port, factory(starttls, auth), context if implicit else None)
            for port, starttls, implicit, auth in forms]


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve smtp")
    parser.add_argument("--discard", action="store_true")
    parser.add_argument("--raw", action="store_true")
    parser.add_argument("--bare-codes", action="store_true")
    parser.add_argument("--smtputf8", action="store_true")
    parser.add_argument("--port", type=int, default=25)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--starttls", action="store_true")
    mode.add_argument("--implicit-tls", action="store_true")
    parser.add_argument("--auth", help="USER:PASSWORD")
    parser.add_argument("--submission", action="store_true",
                        help="plain on --port, and STARTTLS on 587 and implicit TLS on 465, "
                             "both with --auth")
    args = parser.parse_args(options)
    maildir = os.path.join(state, "maildir")
    handler = Sink() if args.discard else \
        BareCodes(maildir) if args.bare_codes else Mailbox(maildir)
    if args.raw:
        handler = RawStore(os.path.join(state, "raw"))
    if args.starttls or args.implicit_tls or args.submission:
        listeners = secure_listeners(handler, args)
    else:
        # What `python3 -m aiosmtpd -n -c HANDLER` serves.
        listeners = [(args.port, lambda: SMTP(handler, enable_SMTPUTF8=args.smtputf8), None)]
    run(listeners, each_address(address))
    return 0
