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
  ftps       an FTP server with AUTH TLS (RFC 4217) on the control connection and one passive
             data connection for RETR, which sends "data"; that connection presents
             --data-cert FILE (with --data-key FILE, default --key) in a handshake of its own
--level N sets OpenSSL's security level (a key or signature weaker than the system allows).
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


def read_line(connection):
    """One line, read a byte at a time so that nothing after it is taken from the socket."""
    line = b""
    while not line.endswith(b"\n"):
        byte = connection.recv(1)
        if not byte:
            return None
        line += byte
    return line


def ftps(raw, context, data_context, address):
    raw.sendall(b"220 ready\r\n")
    while (line := read_line(raw)) is not None and not line.upper().startswith(b"AUTH TLS"):
        raw.sendall(b"530 AUTH TLS first\r\n")
    if line is None:
        return
    raw.sendall(b"234 go ahead\r\n")
    with context.wrap_socket(raw, server_side=True) as control:
        listener = None
        replies = {b"USER": b"331 password", b"PASS": b"230 in", b"PBSZ": b"200 ok",
                   b"PROT": b"200 ok", b"TYPE": b"200 binary", b"QUIT": b"221 bye"}
        while (line := read_line(control)) is not None:
            word = line.split()[0].upper() if line.split() else b""
            if word == b"PASV":
                listener = socket.create_server((address, 0))
                port = listener.getsockname()[1]
                numbers = address.replace(".", ",") + ",%d,%d" % (port // 256, port % 256)
                control.sendall(b"227 Entering Passive Mode (%s).\r\n" % numbers.encode())
            elif word == b"RETR" and listener is not None:
                raw_data, _ = listener.accept()
                try:
                    with data_context.wrap_socket(raw_data, server_side=True) as data:
                        control.sendall(b"150 sending\r\n")
                        data.sendall(b"data")
                        data.unwrap()
                    control.sendall(b"226 sent\r\n")
                except (OSError, ssl.SSLError):
                    control.sendall(b"425 no protected data connection\r\n")
                finally:
                    raw_data.close()
            else:
                control.sendall(replies.get(word, b"502 not here") + b"\r\n")
                if word == b"QUIT":
                    return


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
    parser.add_argument("--mode", required=True,
                        choices=["page", "tls1.0", "cut", "cut-open", "pop3-cut", "ftps"])
    parser.add_argument("--level", type=int)
    parser.add_argument("--data-cert")
    parser.add_argument("--data-key")
    args = parser.parse_args(options)

    def context_of(cert, key):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if args.level is not None:
            context.set_ciphers("DEFAULT:@SECLEVEL=%d" % args.level)
        context.load_cert_chain(cert, key)
        return context

    context = context_of(args.cert, args.key)
    data_context = context_of(args.data_cert or args.cert, args.data_key or args.key)
    if args.mode == "tls1.0":
        context.set_ciphers("ALL:@SECLEVEL=0")
        context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1
    names = []
    context.sni_callback = lambda connection, name, context: names.append(name)
    listener = socket.create_server((address, args.port))
    while True:
        raw, _ = listener.accept()
        names.clear()
        if args.mode == "ftps":
            try:
                ftps(raw, context, data_context, address)
            except (OSError, ssl.SSLError):
                pass
            finally:
                raw.close()
            continue
        try:
            with context.wrap_socket(raw, server_side=True) as connection:
                respond(connection, args.mode, names)
        except (OSError, ssl.SSLError):
            pass
        finally:
            raw.close()
