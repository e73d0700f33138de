"""Servers that scripts/fetch-servers unpacked instead of installing: running their programs."""
import glob
import os
import pwd
import subprocess
import warnings


def program(packages, path):
    """The unpacked program at path ("usr/sbin/proftpd"); exits when it is not there."""
    full = os.path.join(packages, path)
    if not os.access(full, os.X_OK):
        raise SystemExit("%s is not unpacked (scripts/fetch-servers puts it there)" % full)
    return full


def environment(packages):
    """The environment that finds the unpacked libraries before the installed ones."""
    env = dict(os.environ)
    libraries = glob.glob(os.path.join(packages, "usr/lib/*-linux-gnu"))
    env["LD_LIBRARY_PATH"] = ":".join(libraries + [env.get("LD_LIBRARY_PATH", "")]).rstrip(":")
    return env


def password_hash(password):
    """A SHA-512 crypt(3) hash, as the servers' password files hold."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import crypt
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_SHA512))
    except ImportError:
        return subprocess.check_output(["openssl", "passwd", "-6", password], text=True).strip()


def nobody():
    """The unprivileged user the servers run their logins as."""
    return pwd.getpwnam("nobody")


def hand_to(user, directory):
    """Makes the directory (and what it holds) the user's, so a login as that user may write."""
    for place, subdirectories, files in os.walk(directory):
        for entry in [place] + [os.path.join(place, f) for f in files]:
            os.chown(entry, user.pw_uid, user.pw_gid)
