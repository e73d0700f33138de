"""pyftpdlib serving a home directory on port 21 of each ADDRESS with passive data connections.

Options: --port P (instead of 21), --user NAME, --password TEXT, --home DIR (default:
STATE/home), --passive-ports FIRST-LAST (on the control connection's address),
--login-message TEXT (the text of the reply to a good PASS).
Explicit FTPS (RFC 4217): --cert FILE --key FILE offer AUTH TLS; with --tls-required too, a
login must come after AUTH TLS, and a data connection after PROT P (protected itself).
"""
import argparse
import logging
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

from template import each_address


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve ftp")
    parser.add_argument("--port", type=int, default=21)
    parser.add_argument("--user", default="telwire")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--home")
    parser.add_argument("--passive-ports", default="30000-30999")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--tls-required", action="store_true")
    parser.add_argument("--login-message")
    args = parser.parse_args(options)
    home = os.path.abspath(args.home or os.path.join(state, "home"))
    os.makedirs(home, exist_ok=True)
    first, last = (int(port) for port in args.passive_ports.split("-"))

    logging.basicConfig(filename=os.path.join(state, "ftp.log"), level=logging.INFO)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, home, perm="elradfmw")

    base = FTPHandler
    if args.cert:
        from pyftpdlib.handlers import TLS_FTPHandler
        base = TLS_FTPHandler

    class Handler(base):
        pass

    if args.cert:
        Handler.certfile = args.cert
        Handler.keyfile = args.key
        Handler.tls_control_required = args.tls_required
        Handler.tls_data_required = args.tls_required

    if args.login_message is not None:
        Handler.msg_login = args.login_message
    Handler.authorizer = authorizer
    Handler.passive_ports = range(first, last + 1)
    # One server per address, all on the same loop, which the last one runs.
    servers = [FTPServer((each, args.port), Handler) for each in each_address(address)]
    servers[-1].serve_forever()
    return 0
