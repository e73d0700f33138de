#!/usr/bin/env python3
"""Fails when a shared library exports a private name: one of Telwire's that the public
headers never mention (a name of the sources, such as SocketRecord, or an instantiation
over one, such as std::unique_ptr<telwire::TlsSession>).

  ExportedNames.py INCLUDE_DIR[:INCLUDE_DIR...] LIBRARY...
"""
import glob
import re
import subprocess
import sys

include_dirs, libraries = sys.argv[1].split(":"), sys.argv[2:]
public = set()
for folder in include_dirs:
    for header in glob.glob(folder + "/**/*.h", recursive=True):
        with open(header) as text:
            public |= set(re.findall(r"\w+", text.read()))
private, exported = set(), 0
for library in libraries:
    symbols = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True,
                             capture_output=True, text=True).stdout.splitlines()
    exported += len(symbols)
    for line in symbols:
        symbol = line.split(" ", 2)[-1]
        # Each telwire::A::B in the symbol: every part must be a public name.
        for chain in re.findall(r"telwire((?:::~?\w+)+)", symbol):
            if any(part.lstrip("~") not in public for part in chain.split("::")[1:]):
                private.add(symbol)
for symbol in sorted(private):
    print("exported, not public:", symbol)
print("%d names exported by %d libraries, %d of them private"
      % (exported, len(libraries), len(private)))
sys.exit(1 if private or not libraries else 0)
