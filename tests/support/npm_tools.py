"""The editor sessions' test tools: a debug adapter and its test client
from the npm registry, as tests/ide/package-lock.json pins them, installed
by Debian's npm into the project's cache, nothing globally.  Each lock
has a folder of its own there, named by its digest, put in place whole
once installed: a second install finds it and asks the registry nothing."""
import hashlib
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

SOURCE = os.path.join(ROOT, "tests", "ide")
FILES = ("package.json", "package-lock.json")


def user_cache():
    """The user's cache, as make takes it: XDG_CACHE_HOME when absolute."""
    xdg = os.environ.get("XDG_CACHE_HOME", "")
    return xdg if xdg.startswith("/") else os.path.join(os.path.expanduser("~"), ".cache")


# Beside the board's fetched parts, once for every checkout.
CACHE = os.path.join(user_cache(), "undula-board", "ide")
def folder():
    """Where the pinned tools are installed: a digest of the lock."""
    digest = hashlib.sha256()
    for name in FILES:
        with open(os.path.join(SOURCE, name), "rb") as f:
            digest.update(f.read())
    return os.path.join(CACHE, digest.hexdigest()[:16])


def install():
    """Installs the pinned tools once; their node_modules folder."""
    final = folder()
    modules = os.path.join(final, "node_modules")
    if os.path.isdir(modules):
        return modules
    os.makedirs(CACHE, exist_ok=True)
    work = "%s.%d.tmp" % (final, os.getpid())
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        for name in FILES:
            shutil.copy(os.path.join(SOURCE, name), work)
        # No install scripts: the adapter's would build a terminal helper
        # with node-gyp, fetching Node's headers from elsewhere; the serial
        # port's library ships its binaries built.  npm's own cache stays in
        # the project's too.
        done = subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund",
                               "--loglevel=error"], cwd=work, stdin=subprocess.DEVNULL,
                              env=dict(os.environ, npm_config_cache=os.path.join(CACHE, "npm")))
        if done.returncode != 0:
            raise SystemExit("npm could not install the editor sessions' test tools "
                             "(tests/ide/package-lock.json): npm ci exited with status %d"
                             % done.returncode)
        try:
            os.rename(work, final)
        except OSError:
            # Another install put the same in place meanwhile.
            if not os.path.isdir(modules):
                raise
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return modules


if __name__ == "__main__":
    install()
    sys.exit(0)
