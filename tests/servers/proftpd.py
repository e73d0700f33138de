"""proftpd (unpacked by scripts/fetch-servers) serving a home directory on ADDRESS:21 (IPv4,
or IPv6 such as ::1).

Options: --packages DIR (the unpacked root), --user NAME, --password TEXT, --home DIR
(default: STATE/home), --passive-ports FIRST-LAST, --refuse-pasv (PASV is refused with
"501 PASV: Operation not permitted" while EPSV is served).
Its greeting is a multi-line 220 reply whose inner lines are a welcome file's, without the
code. The user runs as nobody, chrooted into the home, which is handed to nobody; the server
needs real root.
"""
import argparse
import grp
import os

import unpacked
from template import fill_template

WELCOME = "Welcome\n \n    indented\n"
REFUSE_PASV = "<Limit PASV>\n  DenyAll\n</Limit>\n"


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve proftpd")
    parser.add_argument("--packages", required=True)
    parser.add_argument("--user", default="telwire")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--home")
    parser.add_argument("--passive-ports", default="30000-30999")
    parser.add_argument("--refuse-pasv", action="store_true")
    args = parser.parse_args(options)
    server = unpacked.program(args.packages, "usr/sbin/proftpd")
    home = os.path.abspath(args.home or os.path.join(state, "home"))
    os.makedirs(home, exist_ok=True)
    user = unpacked.nobody()
    group = grp.getgrgid(user.pw_gid).gr_name
    unpacked.hand_to(user, home)

    passwd = os.path.join(state, "proftpd.passwd")
    with open(os.open(passwd, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as users:
        users.write("%s:%s:%d:%d::%s:/bin/false\n" % (
            args.user, unpacked.password_hash(args.password), user.pw_uid, user.pw_gid, home))
    with open(os.path.join(state, "proftpd.group"), "w") as groups:
        groups.write("%s:x:%d:\n" % (group, user.pw_gid))
    with open(os.path.join(state, "welcome"), "w") as welcome:
        welcome.write(WELCOME)
    first, last = args.passive_ports.split("-")
    config = fill_template("proftpd.conf", state, {
        "ADDRESS": address, "USE_IPV6": "on" if ":" in address else "off", "STATE": state,
        "RUN_USER": user.pw_name, "RUN_GROUP": group, "FIRST_PORT": first, "LAST_PORT": last,
        "LIMITS": REFUSE_PASV if args.refuse_pasv else ""})
    os.execve(server, [server, "--nodaemon", "--config", config],
              unpacked.environment(args.packages))
