"""Fills a configuration template of this directory into a server's state directory, and
reads the address list a server is given."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def fill_template(name, state, values):
    """Writes state/name from the template name, with every @KEY@ replaced; gives its path."""
    with open(os.path.join(HERE, name)) as template:
        text = template.read()
    for key, value in values.items():
        text = text.replace("@" + key + "@", value)
    path = os.path.join(state, name)
    with open(path, "w") as config:
        config.write(text)
    return path


def each_address(address):
    """Each address of a list "A,B,..." (IPv4, or IPv6 such as "::1")."""
    return address.split(",")


def host_port(address, port):
    """ADDRESS:PORT, an IPv6 address within brackets (RFC 3986 3.2.2)."""
    return ("[%s]:%d" if ":" in address else "%s:%d") % (address, port)
