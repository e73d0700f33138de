"""nginx serving a directory on ADDRESS:80.  Options: --root DIR (the site);
--cert FILE --key FILE to serve it over HTTPS on ADDRESS:443 as well."""
import argparse
import os

from template import fill_template


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve nginx")
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args(options)
    root = os.path.abspath(args.root)
    secure = ""
    if args.cert:
        secure = ("server {\n    listen %s:443 ssl;\n    ssl_certificate %s;\n"
                  "    ssl_certificate_key %s;\n    root %s;\n  }"
                  % (address, os.path.abspath(args.cert), os.path.abspath(args.key), root))
    config = fill_template("nginx.conf", state,
                           {"STATE": state, "ADDRESS": address, "ROOT": root, "SECURE": secure})
    os.execvp("nginx", ["nginx", "-e", os.path.join(state, "error.log"), "-c", config])
