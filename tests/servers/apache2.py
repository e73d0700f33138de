"""apache2 serving a directory on port 80 of ADDRESS behind a Digest login (realm "lab", MD5,
qop=auth). Options: --root DIR (the site), --passwords FILE (htdigest lines
user:lab:MD5(user:lab:password)), --port P for another port."""
import argparse
import grp
import os
import pwd

from template import fill_template, host_port


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve apache2")
    parser.add_argument("--root", required=True)
    parser.add_argument("--passwords", required=True)
    parser.add_argument("--port", type=int, default=80)
    args = parser.parse_args(options)
    # apache2 leaves root for its own user, which must read the site and the passwords.
    user = "www-data" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
    group = "www-data" if os.geteuid() == 0 else grp.getgrgid(os.getegid()).gr_name
    os.chmod(state, 0o755)
    config = fill_template("apache2.conf", state,
                           {"STATE": state, "LISTEN": host_port(address, args.port),
                            "ROOT": os.path.abspath(args.root), "USER": user, "GROUP": group,
                            "PASSWORDS": os.path.abspath(args.passwords)})
    os.execvp("apache2", ["apache2", "-X", "-f", config])
