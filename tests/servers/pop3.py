"""dovecot's POP3 server on port 110 of each ADDRESS with one mailbox.

Options: --port P (instead of 110), --user NAME, --password TEXT, --messages DIR (each file
becomes one message of the maildir, in the order of the file names; the bytes are stored as
they are); --cert FILE --key FILE to offer STLS on the port (RFC 2595) and serve POP3S on 995.

dovecot runs its processes as the dovecot and dovenull users and drops supplementary groups,
so it needs real root: the root of a user namespace (unshare --user --map-root-user) maps one
user alone and may not call setgroups.
"""
import argparse
import os
import pwd
import shutil
import sys

from template import each_address, fill_template


def fill_maildir(maildir, messages, uid, gid):
    """Makes the maildir with the messages already seen (in cur), owned by the dovecot user."""
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
    names = sorted(os.listdir(messages)) if messages else []
    for number, name in enumerate(names, start=1):
        # Maildir names begin with the delivery time; dovecot numbers messages in that order.
        stored = "%d.M%dP1.telwire:2,S" % (1000000000 + number, number)
        shutil.copyfile(os.path.join(messages, name), os.path.join(maildir, "cur", stored))
    for directory, subdirectories, files in os.walk(maildir):
        for entry in [directory] + [os.path.join(directory, f) for f in files]:
            os.chown(entry, uid, gid)


def switches_users():
    """True for real root: the whole range of user ids mapped, as outside a user namespace."""
    with open("/proc/self/uid_map") as uid_map:
        inside, outside, count = (int(field) for field in uid_map.readline().split())
    return os.geteuid() == 0 and (inside, outside, count) == (0, 0, 4294967295)


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve pop3")
    parser.add_argument("--port", type=int, default=110)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--messages")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args(options)

    if not switches_users():
        sys.exit("serve pop3: dovecot needs real root, not the root of a user namespace")
    dovecot = pwd.getpwnam("dovecot")
    os.chmod(state, 0o755)  # the mail process, running as the dovecot user, enters it
    maildir = os.path.join(state, "mail")
    fill_maildir(maildir, args.messages, dovecot.pw_uid, dovecot.pw_gid)
    with open(os.path.join(state, "users"), "w") as users:
        users.write("%s:{PLAIN}%s:%d:%d::%s\n"
                    % (args.user, args.password, dovecot.pw_uid, dovecot.pw_gid, maildir))
    ssl_settings, pop3s = "ssl = no", ""
    if args.cert:
        ssl_settings = "ssl = yes\nssl_cert = <%s\nssl_key = <%s" % (
            os.path.abspath(args.cert), os.path.abspath(args.key))
        pop3s = "inet_listener pop3s {\n    port = 995\n    ssl = yes\n  }"
    config = fill_template("dovecot.conf", state,
                           {"STATE": state, "ADDRESS": ", ".join(each_address(address)),
                            "SSL": ssl_settings, "POP3S": pop3s,
                            "PORT": str(args.port)})
    os.execvp("dovecot", ["dovecot", "-F", "-c", config])
