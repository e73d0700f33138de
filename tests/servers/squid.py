"""squid as a forward proxy and CONNECT tunnel on port 3128 of ADDRESS, caching nothing.
Options: --port P for another port; --passwords FILE (an htpasswd file of crypt or MD5 lines)
to ask every client for Basic proxy authentication with those names."""
import argparse
import os
import pwd

from template import fill_template, host_port


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve squid")
    parser.add_argument("--port", type=int, default=3128)
    parser.add_argument("--passwords")
    args = parser.parse_args(options)
    auth, access = "", "allow all"
    if args.passwords:
        auth = ("auth_param basic program /usr/lib/squid/basic_ncsa_auth %s\n"
                "auth_param basic realm lab proxy\n"
                "acl known proxy_auth REQUIRED" % os.path.abspath(args.passwords))
        access = "allow known"
    # squid leaves root for its own user, which must be able to write the state directory.
    user = "proxy" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
    os.chmod(state, 0o777)
    config = fill_template("squid.conf", state,
                           {"STATE": state, "LISTEN": host_port(address, args.port),
                            "USER": user, "AUTH": auth, "ACCESS": access})
    os.execvp("squid", ["squid", "-N", "-f", config])
