"""The Debian packages each job needs, beside a variant's toolchain and
what a place needs, and the install step that adds what is missing."""
import os

from . import ROOT, variants

GDB = ["gdb-multiarch"]
NATIVE_GDB = ["gdb", "gdbserver"]
PLOT = ["gnuplot-nox", "fonts-dejavu-core"]
# binutils gives c++filt; librsvg2-bin draws the flame graph's PNG.
PROFILE = ["python3-pyelftools", "binutils", "librsvg2-bin", "fonts-dejavu-core"]
# llvm gives llvm-mc and llvm-mca, for the cycle estimate (CYCLES=).
CYCLES = ["llvm"]
# git lists the files the source package is made of.
DEB = ["build-essential", "debhelper", "git"]
LAVA_JOB = ["python3-pyelftools", "python3-yaml"]
# g++ and libc6-dev give clang-tidy and clangd the host's headers; procps
# gives pgrep; git tells the tests what a package build left in the
# checkout; valgrind gives callgrind_annotate, which reads the profile;
# python3-junitparser reads a board farm job's JUnit XML as CI does;
# chromium, headless, shows the flame graph as a browser does.
TEST = ["googletest", "python3-pytest", "python3-pytest-xdist", "python3-pyelftools",
        "cppcheck", "clang-tidy", "clangd", "g++", "libc6-dev", "locales", "procps",
        "lintian", "git", "valgrind", "python3-junitparser", "chromium"]
BOARD_TEST = ["qemu-system-arm", "openssh-client"]
# What the tests' private lab's programs import, less what the dispatcher
# already needs.
LAB = ["gunicorn", "python3-aiohttp", "python3-celery", "python3-defusedxml",
       "python3-django", "python3-django-allauth", "python3-django-auth-ldap",
       "python3-django-environ", "python3-django-filters", "python3-django-tables2",
       "python3-djangorestframework", "python3-djangorestframework-extensions",
       "python3-djangorestframework-filters", "python3-docutils", "python3-eventlet",
       "python3-junit.xml", "python3-psycopg2", "python3-simplejson", "python3-tap",
       "python3-whitenoise", "python3-zmq", "tzdata",
       # The database server's libraries.
       "libzstd1", "liblz4-1", "libxml2", "libpam0g", "libssl3", "libgssapi-krb5-2",
       "zlib1g", "libldap-2.5-0", "libicu72", "libsystemd0", "libpq5"]
# Debian's, which give node and npm, for the editor sessions' test tools.
NPM = ["nodejs", "npm"]


def toolchain(target):
    return variants.read(target)["TOOLCHAIN_PKGS"].split()


def gdb(ctx):
    return GDB if ctx.vars["EMU"] else NATIVE_GDB


# dpkg's record of what is installed: it changes with every install and
# removal.
DPKG_STATUS = "/var/lib/dpkg/status"


def missing(packages):
    """The packages dpkg does not have installed, asked once: the install
    step, a shell script, is started only for those."""
    import subprocess
    done = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${db:Status-Abbrev}\n"]
                          + packages, capture_output=True, text=True)
    installed = {line.split()[0] for line in done.stdout.splitlines()
                 if line.split()[1:2] == ["ii"]}
    return [p for p in packages if p not in installed]


def seen_path(ctx, packages):
    """Where the cache records that these packages were all there, by the
    state of dpkg's record when they were."""
    import hashlib
    digest = hashlib.sha256(" ".join(packages).encode()).hexdigest()[:16]
    return os.path.join(ctx.vars["USER_CACHE"], "undula-board", "installed", digest)


def dpkg_state():
    try:
        st = os.stat(DPKG_STATUS)
    except OSError:
        return None
    return "%d %d %d\n" % (st.st_ino, st.st_size, st.st_mtime_ns)


def install(ctx, packages):
    """The install step: what is missing of these packages.  Once all were
    there, the same list is not asked of dpkg again until its record
    changes."""
    wanted = sorted(set(packages))
    seen, state = seen_path(ctx, wanted), dpkg_state()
    try:
        with open(seen) as f:
            # A record someone else made is not taken for ours.
            if state is not None and os.fstat(f.fileno()).st_uid == os.geteuid() and \
                    f.read() == state:
                return
    except OSError:
        pass
    if missing(wanted):
        import subprocess
        from .context import clean_environ
        done = subprocess.run([os.path.join(ROOT, "scripts", "install-deps")] + wanted,
                              env=dict(clean_environ(ctx.environ),
                                       INSTALL_WAIT=ctx.get("INSTALL_WAIT")))
        if done.returncode != 0:
            raise SystemExit(done.returncode)
        state = dpkg_state()
    if state is not None:
        remember(seen, state)


def remember(path, state):
    """A cache that cannot be written only costs the next command a look."""
    from . import proc
    try:
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        proc.write_whole(path, lambda f: f.write(state))
    except OSError:
        pass
