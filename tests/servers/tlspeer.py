"""A TLS server that misbehaves on purpose, for the tests of hostile secure servers.

Options: --port P, --cert FILE (the chain it presents), --key FILE, --mode MODE:
  page       the handshake, then an HTTP response with its Content-Length whose body is the
             server name the client sent (SNI), then close_notify
  tls1.0     only TLS 1.0 (the handshake of a client that asks for 1.2 at least fails)
  cut        the handshake, then a response announcing 1000 bytes of body, 100 of them, and a
             TCP close without close_notify
  cut-open   the same without Content-Length: the body would end at the close
  pop3-cut   a POP3 server answering "+OK" to everything but RETR, whose message is cut by a
             TCP close without close_notify before its final "."
Every connection is served the same way, one after the other.
"""
import argparse
import socket
import ssl

def pop3_cut(connection):
    connection.sendall(b"+OK ready\r\n")
    reader = connection.makefile("rb")
    for line in reader:
        if line.startswith(b"RETR"):
            connection.sendall(b"+OK\r\nSubject: cut\r\n\r\nthe first line\r\n")
            connection.shutdown(socket.SHUT_RDWR)
            return
        connection.sendall(b"+OK 1 100\r\n")


def respond(connection, mode, names):
    if mode == "pop3-cut":
        return pop3_cut(connection)
    request = b""
    while b"\r\n\r\n" not in request:
        block = connection.recv(4096)
        if not block:
            return
        request += block
    if mode == "page":
        page = b"sni=" + (names[-1] or "").encode() if names else b"sni="
        connection.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(page), page))
        connection.unwrap()
        return
    length = b"Content-Length: 1000\r\n" if mode == "cut" else b""
    connection.sendall(b"HTTP/1.0 200 OK\r\n" + length + b"\r\n" + b"x" * 100)
    # SSLSocket.shutdown ends the TCP connection without a close_notify.
    connection.shutdown(socket.SHUT_RDWR)


def serve(address, state, options):
    parser = argparse.ArgumentParser(prog="serve tlspeer")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--mode", required=True, choices=["page", "tls1.0", "cut", "cut-open", "pop3-cut"])
    args = parser.parse_args(options)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.mode == "tls1.0":
        context.set_ciphers("ALL:@SECLEVEL=0")
        context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1
    names = []
    context.sni_callback = lambda connection, name, context: names.append(name)
    listener = socket.create_server((address, args.port))
    while True:
        raw, _ = listener.accept()
        names.clear()
        try:
            with context.wrap_socket(raw, server_side=True) as connection:
                respond(connection, args.mode, names)
        except (OSError, ssl.SSLError):
            pass
        finally:
            raw.close()
