"""apache2 serving a directory as a WebDAV folder at /dav on port 80 of ADDRESS (PUT, DELETE,
ranges). Options: --root DIR (the folder, which its user must be able to write), --port P."""
import argparse
import grp
import os
import pwd

from template import fill_template, host_port


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve apache2dav")
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=80)
    args = parser.parse_args(options)
    # apache2 leaves root for its own user, which writes the folder and the lock database.
    user = "www-data" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
    group = "www-data" if os.geteuid() == 0 else grp.getgrgid(os.getegid()).gr_name
    os.chmod(state, 0o777)
    os.chmod(args.root, 0o777)
    config = fill_template("apache2-dav.conf", state,
                           {"STATE": state, "LISTEN": host_port(address, args.port),
                            "ROOT": os.path.abspath(args.root), "USER": user, "GROUP": group})
    os.execvp("apache2", ["apache2", "-X", "-f", config])
