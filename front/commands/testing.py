"""make test and make test-quick: the packages of the tests, every build
made side by side, and pytest."""
import os

from .. import ROOT, packages, proc, variants
from ..context import clean_environ
from . import Command


def builds(ctx):
    """The builds make test tests: every variant and configuration, but for
    those the user named."""
    targets = [ctx.get("TARGET")] if ctx.given("TARGET") else variants.names()
    configs = [ctx.get("CONFIG")] if ctx.given("CONFIG") else variants.configs()
    return [(t, c) for t in targets for c in configs]


def test_packages(targets):
    wanted = packages.TEST + packages.GDB + packages.PLOT + packages.PROFILE + packages.DEB + \
        packages.CYCLES
    wanted += ["qemu-user"] + packages.NPM
    for target in targets:
        wanted += packages.toolchain(target)
        if target == "host":
            wanted += ["valgrind"] + packages.NATIVE_GDB
        if target in variants.with_board():
            from ..places import board, lava
            wanted += packages.BOARD_TEST + board.Place.packages["serve"] + \
                lava.CHECK_PACKAGES + lava.SERVER_PACKAGES + packages.LAB
    return wanted


def install_npm_tools(ctx):
    """The editor sessions' test tools, as their lockfile pins them."""
    import subprocess
    done = subprocess.run(["/usr/bin/python3",
                           os.path.join(ROOT, "tests", "support", "npm_tools.py")],
                          env=clean_environ(ctx.environ))
    if done.returncode != 0:
        raise SystemExit(done.returncode)


def build_all(ctx, chosen):
    """Each build made by its own make, side by side."""
    from concurrent.futures import ThreadPoolExecutor
    jobs = int(ctx.get("JOBS"))
    ctx.renew()

    def one(build):
        target, config = build
        return ctx.make(["test-files"], target, config, check=False)
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        failed = [s for s in pool.map(one, chosen) if s != 0]
    if failed:
        raise SystemExit(failed[0])


def pytest(ctx, chosen, options, workers):
    import subprocess
    # Nothing is written into the checkout while the tests run, not even
    # Python's or pytest's caches: the suite checks that git sees nothing
    # new.  The run has a private folder of its own instead: its compiled
    # modules, which its thousand or so Python processes share (each
    # compiling the front end, and pytest its test modules, anew was a
    # tenth of the suite's time), and the tests' own folders.  It is kept
    # for a look at what the tests left, as pytest keeps its own, and the
    # next run removes it while its tests start: the removal of some
    # 900 MB held the end of each run for seconds.
    with proc.private("tests.", 0, keep=True) as folder:
        env = dict(clean_environ(ctx.environ), BUILDS=" ".join("%s:%s" % b for b in chosen),
                   PYTHONPYCACHEPREFIX=os.path.join(folder, "pycache"))
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        return subprocess.call(["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider",
                                "--basetemp", os.path.join(folder, "tmp"), "-n", str(workers),
                                "--dist", "loadgroup"] + options + ["tests"], cwd=ROOT, env=env)


class Test(Command):
    name = "test"
    about = "install what is missing, build every variant and configuration, run the tests"

    def run(self, ctx):
        chosen = builds(ctx)
        packages.install(ctx, test_packages(sorted({t for t, _ in chosen})))
        install_npm_tools(ctx)
        build_all(ctx, chosen)
        # Twice as many tests as JOBS side by side: most of the suite's
        # time is spent waiting on emulated boards.
        return pytest(ctx, chosen, [], 2 * int(ctx.get("JOBS")))


class TestQuick(Command):
    name = "test-quick"
    about = "the fast loop: the reference build's tests that boot nothing and build no package"

    def run(self, ctx):
        chosen = [(ctx.target, ctx.config)]
        packages.install(ctx, test_packages([ctx.target]))
        install_npm_tools(ctx)
        ctx.make(["all", "unittests"])
        return pytest(ctx, chosen, ["-m", "not slow"], int(ctx.get("JOBS")))


COMMANDS = [Test, TestQuick]
