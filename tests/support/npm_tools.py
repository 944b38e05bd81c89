"""The editor sessions' test tools: a debug adapter and its test client
from the npm registry, as tests/ide/package-lock.json pins them, installed
by Debian's npm into the project's cache, nothing globally.  Each lock
has a folder of its own there, named by its digest, put in place whole
once installed: a second install finds it and asks the registry nothing.
npm ci checks each package against the lock's integrity hash; the files
it unpacked are then recorded, as the board's parts are, and checked
before each use: a cache another user could write, or a file changed
since, is never run."""
import hashlib
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from front import owned  # noqa: E402
from front.board import parts  # noqa: E402

SOURCE = os.path.join(ROOT, "tests", "ide")
FILES = ("package.json", "package-lock.json")


def user_cache():
    """The user's cache, as make has it."""
    from front.context import Context
    return Context().vars["USER_CACHE"]


# Beside the board's fetched parts, once for every checkout.
CACHE = os.path.join(user_cache(), "undula-board", "ide")
# The system's certificate authorities, as apt trusts them (Debian's
# update-ca-certificates adds a proxy's own there).
SYSTEM_CAFILE = "/etc/ssl/certs/ca-certificates.crt"


def folder():
    """Where the pinned tools are installed: a digest of the lock."""
    digest = hashlib.sha256()
    for name in FILES:
        with open(os.path.join(SOURCE, name), "rb") as f:
            digest.update(f.read())
    return os.path.join(CACHE, digest.hexdigest()[:16])


def fault(final):
    """What is wrong with an installed folder, or None when it is whole."""
    return parts.fault(final)


def checked():
    """The installed tools' node_modules, as npm ci left them; one line
    and the run ends when they are not."""
    final = folder()
    why = fault(final)
    if why:
        raise SystemExit("the editor sessions' test tools: %s: remove %s, and make test "
                         "installs them again" % (why, final))
    return os.path.join(final, "node_modules")


def npm_env(work):
    """npm's environment: its cache in the project's, and the system's
    certificates where the user's npm configuration names none of its own."""
    env = dict(os.environ, npm_config_cache=os.path.join(CACHE, "npm"))
    named = subprocess.run(["npm", "config", "get", "cafile", "ca"], cwd=work, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True).stdout
    own = [line for line in named.splitlines()
           if line.partition("=")[2] not in ("", "null", "undefined")]
    if not own and os.path.isfile(SYSTEM_CAFILE):
        env["npm_config_cafile"] = SYSTEM_CAFILE
    return env


def install():
    """Installs the pinned tools once; their node_modules folder."""
    final = folder()
    modules = os.path.join(final, "node_modules")
    why = owned.fault(CACHE)
    if why:
        raise SystemExit("the editor sessions' test tools: %s is not yours alone: %s"
                         % (CACHE, why))
    if os.path.isdir(final):
        why = fault(final)
        if not why:
            return modules
        sys.stderr.write("the editor sessions' test tools: %s: installing them again\n" % why)
        shutil.rmtree(final)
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
                              env=npm_env(work))
        if done.returncode != 0:
            raise SystemExit("npm could not install the editor sessions' test tools "
                             "(tests/ide/package-lock.json): npm ci exited with status %d"
                             % done.returncode)
        parts.seal(work)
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
