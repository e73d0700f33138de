"""vsftpd on ADDRESS:21 (IPv4, or IPv6 such as ::1) over explicit FTPS, for anonymous users
(any password).

Options: --cert FILE --key FILE (required), --port P (instead of 21), --implicit (TLS from the
first byte, as on port 990, instead of AUTH TLS). The anonymous root is STATE/root (read-only, as
vsftpd insists); uploads go into STATE/root/upload. vsftpd chroots and switches users, so it
needs real root.
"""
import argparse
import os
import pwd
import sys

from template import fill_template


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve vsftpd")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=21)
    parser.add_argument("--implicit", action="store_true")
    args = parser.parse_args(options)
    if os.geteuid() != 0:
        sys.exit("serve vsftpd: vsftpd needs root")
    ftp = pwd.getpwnam("ftp")
    for directory, mode in (("root", 0o755), ("empty", 0o755)):
        os.makedirs(os.path.join(state, directory), exist_ok=True)
        os.chmod(os.path.join(state, directory), mode)
    upload = os.path.join(state, "root", "upload")
    os.makedirs(upload, exist_ok=True)
    os.chown(upload, ftp.pw_uid, ftp.pw_gid)
    # One listener of one family: listen for IPv4, listen_ipv6 for IPv6.
    if ":" in address:
        listen = "listen=NO\nlisten_ipv6=YES\nlisten_address6=%s" % address
    else:
        listen = "listen=YES\nlisten_ipv6=NO\nlisten_address=%s" % address
    config = fill_template("vsftpd.conf", state, {
        "STATE": state, "LISTEN": listen, "PORT": str(args.port),
        "IMPLICIT": "YES" if args.implicit else "NO",
        "CERT": os.path.abspath(args.cert), "KEY": os.path.abspath(args.key)})
    os.execvp("vsftpd", ["vsftpd", config])
