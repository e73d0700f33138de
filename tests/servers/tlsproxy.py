"""A TLS front for a plaintext server: takes TLS connections on ADDRESS:PORT and relays each,
one after another, to ADDRESS:UPSTREAM, so that a scripted server speaks to a client through
TLS. How the upstream ends is how the client sees the TLS connection end: a close becomes
close_notify, a reset a TCP reset without close_notify.

Options: --port P, --upstream P, --cert FILE, --key FILE.
"""
import argparse
import select
import socket
import ssl
import struct


def relay(client, upstream):
    """Moves bytes both ways until the upstream has ended and the client has closed."""
    upstream_open = True
    while True:
        readable = [client] if client.pending() else \
            select.select([client] + ([upstream] if upstream_open else []), [], [])[0]
        if upstream in readable:
            try:
                data = upstream.recv(65536)
            except ConnectionResetError:
                # A reset: the client's connection ends without close_notify, by a reset too.
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if data:
                client.sendall(data)
            else:
                upstream_open = False
                try:
                    client.unwrap()  # close_notify, and the client's in return
                except (OSError, ssl.SSLError):
                    pass
                return
        if client in readable:
            try:
                data = client.recv(65536)
            except (OSError, ssl.SSLError):
                data = b""
            if data:
                if upstream_open:
                    upstream.sendall(data)
            else:
                try:
                    upstream.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                if not upstream_open:
                    return
                # What the upstream still sends goes nowhere; wait for it to end.
                while upstream.recv(65536):
                    pass
                return


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve tlsproxy")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args(options)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    listener = socket.create_server((address, args.port))
    while True:
        raw, _ = listener.accept()
        try:
            with context.wrap_socket(raw, server_side=True) as client:
                with socket.create_connection((address, args.upstream)) as upstream:
                    relay(client, upstream)
        except (OSError, ssl.SSLError):
            pass  # the launcher's probe, or a client that gave up
        finally:
            raw.close()
