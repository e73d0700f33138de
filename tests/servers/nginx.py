"""nginx serving a directory on port 80 of each ADDRESS.  Options: --root DIR (the site)."""
import argparse
import os

from template import each_address, fill_template, host_port


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve nginx")
    parser.add_argument("--root", required=True)
    args = parser.parse_args(options)
    listen = "\n".join("    listen %s;" % host_port(each, 80) for each in each_address(address))
    config = fill_template("nginx.conf", state,
                           {"STATE": state, "LISTEN": listen.lstrip(),
                            "ROOT": os.path.abspath(args.root)})
    os.execvp("nginx", ["nginx", "-e", os.path.join(state, "error.log"), "-c", config])
