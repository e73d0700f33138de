"""nginx serving a directory on ADDRESS:80.  Options: --root DIR (the site)."""
import argparse
import os

from template import fill_template


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve nginx")
    parser.add_argument("--root", required=True)
    args = parser.parse_args(options)
    config = fill_template("nginx.conf", state,
                           {"STATE": state, "ADDRESS": address, "ROOT": os.path.abspath(args.root)})
    os.execvp("nginx", ["nginx", "-e", os.path.join(state, "error.log"), "-c", config])
