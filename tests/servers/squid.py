"""squid as a forward proxy and CONNECT tunnel on port 3128 of each ADDRESS, caching nothing.
Options: --port P for another port; --passwords FILE (an htpasswd file of crypt or MD5 lines)
to ask every client for Basic proxy authentication with those names; --cert FILE --key FILE to
take TLS connections as well (an https:// proxy) on --secure-port P (3129 unless given)."""
import argparse
import os
import pwd
import shutil

from template import each_address, fill_template, host_port


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve squid")
    parser.add_argument("--port", type=int, default=3128)
    parser.add_argument("--passwords")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--secure-port", type=int, default=3129)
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
                           {"STATE": state, "LISTEN": listen_lines(address, args.port, args),
                            "USER": user, "AUTH": auth, "ACCESS": access})
    command = ["squid", "-N", "-f", config]
    if os.geteuid() == 0 and not real_root():
        command = as_mapped_user(user) + command
    os.execvp(command[0], command)


def listen_lines(address, port, args):
    lines = ["http_port %s" % host_port(each, port) for each in each_address(address)]
    if args.cert:
        lines += ["https_port %s tls-cert=%s tls-key=%s"
                  % (host_port(each, args.secure_port), os.path.abspath(args.cert),
                     os.path.abspath(args.key)) for each in each_address(address)]
    return "\n".join(lines)


def real_root():
    """True outside a user namespace as root, where squid can switch to its own user."""
    with open("/proc/self/uid_map") as uid_map:
        return uid_map.readline().split() == ["0", "0", "4294967295"]


def as_mapped_user(name):
    """The root of a user namespace maps one user only, so squid cannot leave it for another;
    and squid refuses to stay root. A user namespace within it, where that one user is squid's
    own, starts squid as that user from the first: it has nothing to switch, and everything it
    writes or binds stays the caller's, in the same network namespace."""
    entry = pwd.getpwnam(name)
    return [shutil.which("unshare") or "unshare", "--user",
            "--map-user=%d" % entry.pw_uid, "--map-group=%d" % entry.pw_gid]
