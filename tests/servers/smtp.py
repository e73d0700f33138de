"""aiosmtpd on port 25 of each ADDRESS, storing each accepted mail in STATE/maildir.

Options: --discard (accept every mail and store nothing, for the benchmarks).
The Mailbox handler adds X-Peer, X-MailFrom and X-RcptTo to the stored message, so a test
can see which sender and recipient the server was given.
"""
import argparse
import asyncio
import os

from aiosmtpd.handlers import Mailbox, Sink
from aiosmtpd.smtp import SMTP

from template import each_address


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve smtp")
    parser.add_argument("--discard", action="store_true")
    args = parser.parse_args(options)
    handler = Sink() if args.discard else Mailbox(os.path.join(state, "maildir"))
    # What `python3 -m aiosmtpd -n -c HANDLER` runs, listening on every address at once
    # (its -l takes one).
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop.run_until_complete(
        loop.create_server(lambda: SMTP(handler), host=each_address(address), port=25))
    loop.run_forever()
    return 0
