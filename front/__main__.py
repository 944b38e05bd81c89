"""usage: make COMMAND [SETTING=VALUE]...
   or: /usr/bin/python3 -m front COMMAND [SETTING=VALUE]..."""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from . import ROOT, places, proc, settings, variants
from .board import parts
from .context import Context, clean_environ

# Debian packages of each job, beside the variant's toolchain and what
# the place needs.
GDB_PACKAGES = ["gdb-multiarch"]
NATIVE_GDB_PACKAGES = ["gdb", "gdbserver"]
PLOT_PACKAGES = ["gnuplot-nox", "fonts-dejavu-core"]
# binutils gives c++filt; librsvg2-bin draws the flame graph's PNG.
PROFILE_PACKAGES = ["python3-pyelftools", "binutils", "librsvg2-bin", "fonts-dejavu-core"]
# git lists the files the source package is made of.
DEB_PACKAGES = ["build-essential", "debhelper", "git"]
# g++ and libc6-dev give clang-tidy and clangd the host's headers; procps
# gives pgrep; git tells the tests what a package build left in the
# checkout; valgrind gives callgrind_annotate, which reads the profile.
TEST_PACKAGES = ["googletest", "python3-pytest", "python3-pytest-xdist", "python3-pyelftools",
                 "cppcheck", "clang-tidy", "clangd", "g++", "libc6-dev", "locales", "procps",
                 "lintian", "git", "valgrind"]
BOARD_TEST_PACKAGES = ["qemu-system-arm", "openssh-client"]
# What the tests' private lab's programs import, less what the dispatcher
# already needs.
LAB_PACKAGES = ["gunicorn", "python3-aiohttp", "python3-celery", "python3-defusedxml",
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
NPM_PACKAGES = ["nodejs", "npm"]
LAVA_JOB_PACKAGES = ["python3-pyelftools", "python3-yaml"]
# The commands of a board farm's job, tied to no place.
LAVA_COMMANDS = ("lava-job", "lava-check", "lava-publish")


def toolchain(target):
    return variants.read(target)["TOOLCHAIN_PKGS"].split()


def install(ctx, packages):
    """The install step: what is missing of these packages."""
    wanted = sorted(set(packages))
    done = subprocess.run([os.path.join(ROOT, "scripts", "install-deps")] + wanted,
                          env=dict(clean_environ(ctx.environ),
                                   INSTALL_WAIT=ctx.get("INSTALL_WAIT")))
    if done.returncode != 0:
        raise SystemExit(done.returncode)


def gdb_packages(ctx):
    return GDB_PACKAGES if ctx.vars["EMU"] else NATIVE_GDB_PACKAGES


def place_of(ctx):
    return places.get(ctx.get("ON"))


def prepare(ctx, command, extra=()):
    """Installs and builds what the command needs at the place; the place."""
    place = place_of(ctx)
    packages, goals = place.needs(command, ctx)
    install(ctx, toolchain(ctx.target) + packages + list(extra))
    ctx.make(goals)
    return place


def programs(ctx):
    """What run runs: PROGRAM, or both."""
    chosen = [ctx.values["PROGRAM"]] if ctx.values.get("PROGRAM") else variants.PROGRAMS
    return [ctx.program(p) for p in chosen]


def run(ctx):
    place = prepare(ctx, "run")
    return place.run(ctx, programs(ctx))


def debug(ctx):
    from .gdb import session as job
    place = prepare(ctx, "debug", gdb_packages(ctx))
    return job.debug(ctx, place, ctx.program(ctx.get("PROGRAM")))


def attach(ctx):
    from .gdb import attach as job
    return job.attach(ctx, lambda: prepare(ctx, "attach"))


def plot(ctx):
    from .gdb import plot as job
    place = prepare(ctx, "plot", gdb_packages(ctx) + PLOT_PACKAGES)
    return job.plot(ctx, place, ctx.program("undula"))


def profile(ctx):
    from . import profile as job
    prepare(ctx, "profile", PROFILE_PACKAGES)
    program = ctx.program(ctx.get("PROGRAM"))
    result = job.counted(program, ctx.vars["EMU"], ctx.vars["SYSROOT"])
    print(job.write_views(result, program, os.path.dirname(program)))
    return 0


def bench(ctx):
    from . import bench as job
    prepare(ctx, "bench")
    return job.bench(ctx)


def serve(ctx):
    return prepare(ctx, "serve").serve(ctx)


def shell(ctx):
    return prepare(ctx, "shell").shell(ctx)


def lava_job(ctx):
    from .places import lava
    install(ctx, toolchain(ctx.target) + LAVA_JOB_PACKAGES)
    ctx.make(["job-files"])
    lava.where_to_publish(ctx, lava.write_job(ctx))
    return 0


def lava_check(ctx):
    from .places import lava
    from .lava import run as lava_run
    install(ctx, toolchain(ctx.target) + ["python3-pyelftools"] + lava.CHECK_PACKAGES)
    ctx.make(["lava-files"])
    path, text = lava.made_job(ctx)
    return lava_run.run(path, [], ctx.path("LAVA_CACHE"), lava.log_of(path),
                        base_url=ctx.get("LAVA_URL") or None, validate=True,
                        verbose=ctx.get("V") == "1", text=text)


def lava_publish(ctx):
    from .lava import publish as job
    chosen = [b for b in builds(ctx) if b[0] in variants.with_board()]
    install(ctx, [p for t in sorted({t for t, _ in chosen}) for p in toolchain(t)] +
            LAVA_JOB_PACKAGES)
    return job.publish(ctx, chosen, os.path.abspath(ctx.get("DEST")))


def builds(ctx):
    """The builds make test tests: every variant and configuration, but for
    those the user named."""
    targets = [ctx.get("TARGET")] if ctx.given("TARGET") else variants.names()
    configs = [ctx.get("CONFIG")] if ctx.given("CONFIG") else list(settings.CONFIGS)
    return [(t, c) for t in targets for c in configs]


def test_packages(ctx, targets):
    packages = TEST_PACKAGES + GDB_PACKAGES + PLOT_PACKAGES + PROFILE_PACKAGES + DEB_PACKAGES
    packages += ["qemu-user"] + NPM_PACKAGES
    for target in targets:
        packages += toolchain(target)
        if target == "host":
            packages += ["valgrind"] + NATIVE_GDB_PACKAGES
        if target in variants.with_board():
            from .places import board, lava
            packages += BOARD_TEST_PACKAGES + board.Place.packages["serve"] + \
                lava.CHECK_PACKAGES + lava.SERVER_PACKAGES + LAB_PACKAGES
    return packages


def install_npm_tools():
    """The editor sessions' test tools, as their lockfile pins them."""
    done = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests", "support",
                                                             "npm_tools.py")])
    if done.returncode != 0:
        raise SystemExit(done.returncode)


def build_all(ctx, chosen):
    """Each build made by its own make, side by side."""
    jobs = int(ctx.get("JOBS"))
    parts.renew(ctx.path("BOARD_CACHE"))

    def one(build):
        target, config = build
        argv = ctx.make_argv(["test-files"], target, config)
        return subprocess.run(argv, cwd=ROOT, env=clean_environ(ctx.environ),
                              stdin=subprocess.DEVNULL).returncode
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        failed = [s for s in pool.map(one, chosen) if s != 0]
    if failed:
        raise SystemExit(failed[0])


def pytest(ctx, chosen, options):
    # Nothing is written into the checkout while the tests run, not even
    # Python's or pytest's caches: the suite checks that git sees nothing new.
    env = dict(clean_environ(ctx.environ), BUILDS=" ".join("%s:%s" % b for b in chosen),
               PYTHONDONTWRITEBYTECODE="1")
    jobs = ctx.get("JOBS")
    return subprocess.call(["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                            "-n", jobs, "--dist", "loadgroup"] + options + ["tests"], cwd=ROOT,
                           env=env)


def test(ctx):
    chosen = builds(ctx)
    install(ctx, test_packages(ctx, sorted({t for t, _ in chosen})))
    install_npm_tools()
    build_all(ctx, chosen)
    return pytest(ctx, chosen, [])


def test_quick(ctx):
    """The fast loop: the reference build's tests that boot nothing and
    build no package, and the front end's own."""
    chosen = [(ctx.target, ctx.config)]
    install(ctx, test_packages(ctx, [ctx.target]))
    install_npm_tools()
    ctx.make(["all", "unittests"])
    return pytest(ctx, chosen, ["-m", "not slow"])


COMMANDS = {
    "run": (run, "install what is missing, build, run both programs (or PROGRAM=) ON= the "
                 "place"),
    "debug": (debug, "PROGRAM= under gdb, stopped at main"),
    "attach": (attach, "for gdb's target remote | make -s attach: PROGRAM= started stopped "
                       "ON= the place, gdb's protocol on standard input and output"),
    "plot": (plot, "undula's buffers as a CSV file and a picture"),
    "profile": (profile, "PROGRAM='s instructions by function, line and call, on the emulator"),
    "bench": (bench, "time undula on the emulator, compare its code with a plain C build"),
    "serve": (serve, "ON=board: the board as an ssh server until Ctrl-C, with the settings "
                     "for ON=ssh"),
    "shell": (shell, "a shell ON= the board"),
    "lava-job": (lava_job, "a board farm's test job for the board, for LAVA_URL= or this "
                           "machine"),
    "lava-check": (lava_check, "write the job and check it with the dispatcher's own "
                               "validation"),
    "lava-publish": (lava_publish, "lay out the files of a lab's jobs in DEST=, one folder "
                                   "for each variant and configuration"),
    "test": (test, "install what is missing, build every variant and configuration, run "
                   "the tests"),
    "test-quick": (test_quick, "the fast loop: the reference build's tests that boot "
                               "nothing and build no package"),
    "help": (None, "this text"),
}
# What make itself does: files.
FILES = {
    "all": "build both programs and undula.o (the default)",
    "install": "install the programs, their manual pages (and undula.o into OBJECTDIR)",
    "install-strip": "install, with the programs stripped",
    "uninstall": "remove what install put there (give the same settings)",
    "deb": "the Debian package of the variant and its -dbgsym, in deb/OUTPUT-FOLDER/",
    "vars": "what the build is made of: paths, toolchain, emulator, one NAME=VALUE a line",
    "clean": "remove the build output (the board's fetched parts stay)",
}


def command_faults(ctx, command):
    """The faults of the settings for one command: the table's, then the
    place's."""
    lines = settings.faults(ctx.values)
    if lines or command not in places.NEEDS and command not in LAVA_COMMANDS:
        return lines
    if command == "lava-publish" and not ctx.get("DEST"):
        lines.append("DEST: make lava-publish lays the files out there: give DEST=FOLDER")
    if command in places.NEEDS:
        if ctx.get("REMOTE") and ctx.get("ON") != "user":
            lines.append("REMOTE '%s': names a gdbserver of your own board: leave ON out"
                         % ctx.get("REMOTE"))
        lines += place_of(ctx).faults(command, ctx)
        if command == "plot" and ctx.get("PROGRAM") != "undula":
            lines.append("PROGRAM '%s': make plot reads undula's buffers: use PROGRAM=undula "
                         "or leave it out" % ctx.get("PROGRAM"))
        if command in ("profile", "bench") and not variants.read(ctx.target).get("QEMU"):
            lines.append("TARGET '%s': runs natively, and make %s counts on an emulator"
                         % (ctx.target, command))
    elif ctx.target not in variants.with_board():
        lines.append("TARGET '%s': the board farm's job is for the ARM userlands: use one "
                     "of %s" % (ctx.target, " ".join(variants.with_board())))
    return lines


def install_faults(ctx):
    """make install puts a variant this machine cannot run into a root file
    system, never into this machine's own folders."""
    if not ctx.get("DESTDIR") and variants.read(ctx.target).get("QEMU"):
        return ["DESTDIR '': the programs of TARGET=%s do not run on this machine: give "
                "DESTDIR, the root file system to install them into (TARGET=host installs "
                "here)" % ctx.target]
    return []


def check(args):
    """make's own check, before it reads anything else: REFERENCE, the
    command line's settings as make passes them on, the goals.  Prints
    the faults apart by a unit separator (nothing when there are none)."""
    reference, text, goals = args[0], args[1], args[2:]
    ctx = Context(environ=dict(os.environ, FRONT_SETTINGS=text), reference=reference)
    lines = settings.faults(ctx.values)
    for goal in goals:
        if not lines and goal in COMMANDS:
            lines += command_faults(ctx, goal)
        if not lines and goal in ("install", "install-strip"):
            lines += install_faults(ctx)
    sys.stdout.write("\x1f".join(dict.fromkeys(lines)))
    return 0


def show_help(ctx):
    row = "  %-16s %s"
    print("usage: make [COMMAND] [SETTING=VALUE]...\n\nCommands:")
    for name, (_, about) in sorted(list(COMMANDS.items()) + [(k, (None, v))
                                                             for k, v in FILES.items()]):
        print(row % (name, about))
    print("\nSettings:")
    for s in settings.TABLE:
        if s.place:
            continue
        value = ctx.target if s.name == "TARGET" else ctx.get(s.name)
        shown = " [%s]" % value if value else ""
        if s.name == "TARGET":
            print(row % (s.name, s.about + shown + "; one of:"))
            for v in variants.names():
                print("    %-14s %s" % (v, variants.read(v)["about"]))
        elif s.name == "CONFIG":
            print(row % (s.name, s.about + shown + "; one of:"))
            for c, about in settings.CONFIGS.items():
                print("    %-14s %s" % (c, about))
        elif s.name == "ON":
            print(row % (s.name, s.about + shown + "; one of:"))
            for p in places.names():
                print("    %-14s %s" % (p, places.get(p).about))
                for own in settings.TABLE:
                    if own.place == p:
                        value = ctx.get(own.name)
                        print("      %-14s %s" % (own.name, own.about +
                                                  (" [%s]" % value if value else "")))
        else:
            print(row % (s.name, s.about + shown))
    return 0


def unknown(name):
    near = settings.nearest(name, list(COMMANDS) + list(FILES))
    sys.stderr.write("make: no command or file '%s':%s make help lists them\n"
                     % (name, " did you mean '%s'?" % near if near else ""))
    return 2


def main(argv):
    if not argv:
        sys.stderr.write(__doc__ + "\n")
        return 2
    command, args = argv[0], argv[1:]
    if command == "check":
        return check(args)
    if command == "install-deps":
        ctx = Context(args[1:])
        return install(ctx, toolchain(ctx.target) + DEB_PACKAGES) or 0
    if command not in COMMANDS:
        return unknown(command)
    if "MAKELEVEL" in os.environ:
        proc.end_with_parent()
    ctx = Context(args)
    lines = command_faults(ctx, command)
    if lines:
        sys.stderr.write("".join(line + "\n" for line in dict.fromkeys(lines)))
        return 2
    if command == "help":
        return show_help(ctx)
    return COMMANDS[command][0](ctx) or 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
