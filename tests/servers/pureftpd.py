"""pure-ftpd (unpacked by scripts/fetch-servers) serving a home directory on ADDRESS:21.

Options: --packages DIR (the unpacked root), --user NAME, --password TEXT, --home DIR
(default: STATE/home), --passive-ports FIRST-LAST. --cert FILE --key FILE offer explicit FTPS
(AUTH TLS, RFC 4217) beside the clear.
Its 227 reply has no full stop after the parentheses. The one virtual user runs as nobody,
chrooted into the home, which is handed to nobody; the server needs real root.
"""
import argparse
import os
import subprocess

import unpacked


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve pureftpd")
    parser.add_argument("--packages", required=True)
    parser.add_argument("--user", default="telwire")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--home")
    parser.add_argument("--passive-ports", default="30000-30999")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args(options)
    server = unpacked.program(args.packages, "usr/sbin/pure-ftpd")
    env = unpacked.environment(args.packages)
    home = os.path.abspath(args.home or os.path.join(state, "home"))
    os.makedirs(home, exist_ok=True)
    user = unpacked.nobody()
    unpacked.hand_to(user, home)

    passwd = os.path.join(state, "pureftpd.passwd")
    with open(passwd, "w") as users:
        users.write("%s:%s:%d:%d::%s/./::::::::::::\n" % (
            args.user, unpacked.password_hash(args.password), user.pw_uid, user.pw_gid, home))
    database = os.path.join(state, "pureftpd.pdb")
    subprocess.check_call([unpacked.program(args.packages, "usr/bin/pure-pw"), "mkdb", database,
                           "-f", passwd], env=env)
    first, last = args.passive_ports.split("-")
    arguments = [server, "--bind", address + ",21", "--login", "puredb:" + database,
                 "--noanonymous", "--chrooteveryone", "--dontresolve",
                 "--passiveportrange", first + ":" + last, "--syslogfacility", "none",
                 "--pidfile", os.path.join(state, "pureftpd.pid")]
    if args.cert:
        # pure-ftpd reads the certificate and its key from one file.
        pem = os.path.join(state, "pureftpd.pem")
        with open(os.open(pem, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as both:
            for part in (args.key, args.cert):
                with open(part) as source:
                    both.write(source.read())
        arguments += ["--tls=1", "--certfile", pem]
    os.execve(server, arguments, env)
