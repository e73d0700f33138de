"""nginx serving a directory on port 80 of each ADDRESS.  Options: --root DIR (the site);
--cert FILE --key FILE to serve it over HTTPS on port 443 of each ADDRESS as well; --port P and
--secure-port P for other ports than 80 and 443; --basic-auth FILE (an htpasswd file) to ask
for a Basic login on both; --private-auth FILE to ask for it under /private/ only; --client-ca FILE
to ask every HTTPS client for a certificate that CA signed (ssl_verify_client on); --compress to
compress every answer's body with gzip or brotli, as the request's Accept-Encoding lets it
(brotli when its module is installed)."""
import argparse
import os

from template import each_address, fill_template, host_port


def listen_lines(address, port, options=""):
    """A listen line for the port of each address, as the lines of a server block."""
    return "\n    ".join("listen %s%s;" % (host_port(each, port), options)
                         for each in each_address(address))


BROTLI_MODULE = "/usr/lib/nginx/modules/ngx_http_brotli_filter_module.so"


def compress_lines(compress):
    """The module lines and the http block's lines that compress every answer's body."""
    if not compress:
        return "", ""
    # A file beside its .gz is sent from that, as it is; any other compressed on the fly.
    lines = "gzip_static on; gzip on; gzip_types *; gzip_min_length 0; gzip_http_version 1.0;"
    modules = ""
    if os.path.exists(BROTLI_MODULE):
        modules = "load_module %s;" % BROTLI_MODULE
        lines += " brotli on; brotli_types *; brotli_min_length 0;"
    return modules, lines


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve nginx")
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--port", type=int, default=80)
    parser.add_argument("--secure-port", type=int, default=443)
    parser.add_argument("--basic-auth")
    parser.add_argument("--private-auth")
    parser.add_argument("--client-ca")
    parser.add_argument("--compress", action="store_true")
    args = parser.parse_args(options)
    root = os.path.abspath(args.root)
    auth = ""
    if args.basic_auth:
        auth = 'auth_basic "lab"; auth_basic_user_file %s;' % os.path.abspath(args.basic_auth)
    elif args.private_auth:
        auth = ('location /private/ { auth_basic "lab"; auth_basic_user_file %s; }'
                % os.path.abspath(args.private_auth))
    secure = ""
    verify = ""
    if args.client_ca:
        verify = ("\n    ssl_client_certificate %s; ssl_verify_client on;"
                  % os.path.abspath(args.client_ca))
    if args.cert:
        secure = ("server {\n    %s\n    ssl_certificate %s;\n"
                  "    ssl_certificate_key %s;\n    root %s;\n    %s\n  }"
                  % (listen_lines(address, args.secure_port, " ssl"), os.path.abspath(args.cert),
                     os.path.abspath(args.key), root, auth + verify))
    modules, compress = compress_lines(args.compress)
    config = fill_template("nginx.conf", state,
                           {"STATE": state, "LISTEN": listen_lines(address, args.port), "ROOT": root,
                            "SECURE": secure, "AUTH": auth, "MODULES": modules,
                            "COMPRESS": compress})
    os.execvp("nginx", ["nginx", "-e", os.path.join(state, "error.log"), "-c", config])
