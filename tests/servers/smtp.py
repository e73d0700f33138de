"""aiosmtpd on ADDRESS:25, storing each accepted mail in STATE/maildir.

Options: --discard (accept every mail and store nothing, for the benchmarks).
The Mailbox handler adds X-Peer, X-MailFrom and X-RcptTo to the stored message, so a test
can see which sender and recipient the server was given.
"""
import argparse
import os


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve smtp")
    parser.add_argument("--discard", action="store_true")
    args = parser.parse_args(options)
    if args.discard:
        handler = ["aiosmtpd.handlers.Sink"]
    else:
        handler = ["aiosmtpd.handlers.Mailbox", os.path.join(state, "maildir")]
    os.execv("/usr/bin/python3", ["/usr/bin/python3", "-m", "aiosmtpd", "-n",
                                  "-l", address + ":25", "-c"] + handler)
