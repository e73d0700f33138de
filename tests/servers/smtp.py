"""aiosmtpd on ADDRESS:25, storing each accepted mail in STATE/maildir.  No options.

The Mailbox handler adds X-Peer, X-MailFrom and X-RcptTo to the stored message, so a test
can see which sender and recipient the server was given.
"""
import argparse
import os


def serve(address, state, options):
    argparse.ArgumentParser(prog="serve smtp").parse_args(options)
    maildir = os.path.join(state, "maildir")
    os.execv("/usr/bin/python3", ["/usr/bin/python3", "-m", "aiosmtpd", "-n",
                                  "-l", address + ":25",
                                  "-c", "aiosmtpd.handlers.Mailbox", maildir])
