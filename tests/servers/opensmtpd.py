"""OpenSMTPD (unpacked by scripts/fetch-servers) on ADDRESS:25, storing every mail in
STATE/maildir.

Options: --packages DIR (the unpacked root).
It refuses a MAIL FROM or RCPT TO address without angle brackets. smtpd keeps its paths,
users and helpers where its package would put them (/etc/passwd entries for opensmtpd and
opensmtpq, /var/spool/smtpd, /var/lib/opensmtpd/empty, /run/smtpd.sock,
/usr/libexec/opensmtpd), so it runs in a mount namespace of its own in which state
directories and copies of the user files are mounted over those places; nothing outside
changes. It needs real root.
"""
import argparse
import grp
import os
import pwd
import shutil

import unpacked
from template import fill_template

# Mounts the state's copies over the package's places, then runs smtpd in the foreground.
MOUNT_AND_RUN = """set -e
state=$1 packages=$2
mount --bind "$state/passwd" /etc/passwd
mount --bind "$state/group" /etc/group
mount --bind "$state/var-lib" /var/lib
mount --bind "$state/var-spool" /var/spool
mount --bind "$state/run" /run
mount --bind "$state/libexec" /usr/libexec
exec "$packages/usr/sbin/smtpd" -d -f "$state/smtpd.conf"
"""


def free_id(taken, start=60100):
    while start in taken:
        start += 1
    return start


def write_user_files(state):
    """Copies of /etc/passwd and /etc/group with the two users smtpd runs as."""
    uids = {entry.pw_uid for entry in pwd.getpwall()}
    gids = {entry.gr_gid for entry in grp.getgrall()}
    users = []
    for name in ("opensmtpd", "opensmtpq"):
        uid, gid = free_id(uids), free_id(gids)
        uids.add(uid)
        gids.add(gid)
        users.append((name, uid, gid))
    with open("/etc/passwd") as original, open(os.path.join(state, "passwd"), "w") as copy:
        copy.write(original.read())
        for name, uid, gid in users:
            copy.write("%s:x:%d:%d::/var/lib/opensmtpd/empty:/usr/sbin/nologin\n" % (name, uid, gid))
    with open("/etc/group") as original, open(os.path.join(state, "group"), "w") as copy:
        copy.write(original.read())
        for name, uid, gid in users:
            copy.write("%s:x:%d:\n" % (name, gid))


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve opensmtpd")
    parser.add_argument("--packages", required=True)
    args = parser.parse_args(options)
    unpacked.program(args.packages, "usr/sbin/smtpd")
    os.chmod(state, 0o755)  # the delivery, running as nobody, enters it
    write_user_files(state)
    for place in ("var-lib/opensmtpd/empty", "var-spool", "run", "libexec"):
        os.makedirs(os.path.join(state, place), exist_ok=True)
    # A copy, not a link: the delivery runs as nobody, who may not reach the unpacked packages
    # (a clone in a home of mode 700), but enters the state.
    shutil.copytree(os.path.join(args.packages, "usr/libexec/opensmtpd"),
                    os.path.join(state, "libexec/opensmtpd"), symlinks=True)
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(state, "maildir", sub), exist_ok=True)
    unpacked.hand_to(unpacked.nobody(), os.path.join(state, "maildir"))
    fill_template("smtpd.conf", state, {"ADDRESS": address, "STATE": state})
    os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                           MOUNT_AND_RUN, "sh", state, os.path.abspath(args.packages)],
               unpacked.environment(args.packages))
