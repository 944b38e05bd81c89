"""One command's settings and build: the values the user gave (checked),
each setting's default, the facts of the build that make owns (make
vars, or the make that started the command), and make itself, called for
the files a command needs."""
import os
import sys

from . import ROOT, settings

# What a make above passes to a make below: the front end calls make
# afresh, with the user's settings on its command line.
MAKE_ENV = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES", "FRONT_SETTINGS",
            "FRONT_CHECKED", "FRONT_FACTS")


def facts(text):
    """The build's facts as make vars prints them: NAME=VALUE a line."""
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def clean_environ(environ=None):
    environ = os.environ if environ is None else environ
    return {k: v for k, v in environ.items() if k not in MAKE_ENV}


class Context:
    def __init__(self, args=(), environ=None, reference=None, facts_text=None, checked=False):
        environ = os.environ if environ is None else environ
        self.environ = environ
        self.values = settings.given(args, environ)
        # What came from make's command line or from arguments: it goes on
        # to every make below, where it decides as it did above.
        self.cmdline = dict(settings.from_make(environ.get("FRONT_SETTINGS", "")))
        self.cmdline.update(a.partition("=")[::2] for a in args)
        self.silent = "s" in environ.get("MAKEFLAGS", "").split(" ")[0].lstrip("-") \
            if not environ.get("MAKEFLAGS", "").startswith(" ") else False
        self._vars = None if facts_text is None else facts(facts_text)
        # Whether the settings were checked: the makes it starts need not.
        self.checked = checked
        self._reference = reference
        # The board's cache is checked once for each command, however
        # many makes it starts side by side.
        self.renewed = False

    def given(self, name):
        return name in self.values

    def get(self, name):
        if self.values.get(name):
            return self.values[name]
        row = settings.BY_NAME[name]
        if row.build:
            return self.vars[name]
        return row.default

    @property
    def reference(self):
        return self._reference or self.vars["REFERENCE"]

    @property
    def target(self):
        return self.values.get("TARGET") or self.reference

    @property
    def config(self):
        return self.get("CONFIG")

    def make_argv(self, goals, target=None, config=None, silent=None):
        """make's command line: the user's settings, the build's variant
        and configuration (make's defaults where the user gave none)."""
        argv = ["make", "--no-print-directory"]
        if self.silent if silent is None else silent:
            argv.append("-s")
        build = dict(self.cmdline)
        build.update(TARGET=target or self.values.get("TARGET"),
                     CONFIG=config or self.values.get("CONFIG"))
        argv += ["%s=%s" % kv for kv in build.items() if kv[1] is not None]
        return argv + list(goals)

    def make_environ(self):
        """A make of the front end's own, told when the settings it takes
        have been checked already."""
        env = clean_environ(self.environ)
        if self.checked:
            env["FRONT_CHECKED"] = "1"
        return env

    def make(self, goals, target=None, config=None, check=True):
        """make builds these goals, or (check) the command ends with its
        status; a damaged part of the board's cache is fetched again."""
        import subprocess
        from .board import parts
        if parts.GOALS & set(goals):
            self.renew()
        done = subprocess.run(self.make_argv(goals, target, config), cwd=ROOT,
                              env=self.make_environ(), stdin=subprocess.DEVNULL)
        if check and done.returncode != 0:
            raise SystemExit(done.returncode)
        return done.returncode

    def renew(self):
        """Each damaged part of the board's cache is removed, so that make
        fetches it again; once for the command."""
        from .board import parts
        if not self.renewed:
            parts.renew(self.path("BOARD_CACHE"))
            self.renewed = True

    def vars_of(self, target=None, config=None):
        import subprocess
        done = subprocess.run(self.make_argv(["vars"], target, config, silent=True), cwd=ROOT,
                              env=self.make_environ(), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stderr)
            raise SystemExit(2)
        return facts(done.stdout)

    @property
    def vars(self):
        """The build's facts, as make has them: paths, toolchain, emulator."""
        if self._vars is None:
            self._vars = self.vars_of()
        return self._vars

    def step(self, what, name):
        """The one line of a step, as make prints its own."""
        if not self.silent and self.get("V") != "1":
            print("  %-7s %s" % (what, name), flush=True)

    def path(self, name):
        return os.path.join(ROOT, self.vars[name])

    def program(self, name):
        return os.path.join(ROOT, name, self.vars["OUT"], name)


class Driven(Context):
    """The context of a part driven on its own, as the tests drive one (a
    place, a gdb session, the dispatcher): the settings from the
    environment, and any of the build's facts overridden there too
    (KERNEL, INITRD, BOARD_DIR, EMU, LAVA_CACHE...)."""

    @property
    def vars(self):
        if self._vars is None:
            found = self.vars_of()
            found.update((k, self.environ[k]) for k in found if k in self.environ)
            self._vars = found
        return self._vars
