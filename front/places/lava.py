"""ON=lava: a board farm's job for the board, the one make lava-job
writes, run here by Debian's dispatcher as a lab's worker runs it."""
import os
import re

from .. import variants
from .board import Place as Board
from . import Place as Base

# What Debian's dispatcher imports, less what only its other deployments
# and its worker service use.
PACKAGES = ["python3-yaml", "python3-jinja2", "python3-voluptuous", "python3-pexpect",
            "python3-requests", "python3-setproctitle", "python3-tz", "python3-netifaces",
            "python3-pyudev", "python3-magic", "python3-configobj"]
# A BeagleBone Black's job is validated with u-boot's mkimage too.
CHECK_PACKAGES = PACKAGES + ["u-boot-tools"]


class Place(Base):
    name = "lava"
    about = "a board farm's job for the board, run here by Debian's dispatcher"
    does = ("run",)
    why_not = {None: "a board farm's board has no link to this machine but its job's console"}
    packages = {"run": Board.packages["run"] + PACKAGES}
    goals = {"run": ["lava-files"]}

    def variants(self):
        return variants.with_board()

    def faults(self, command, ctx):
        lines = Base.faults(self, command, ctx)
        if command != "run":
            return lines
        if ctx.get("LAVA_URL"):
            lines.append("LAVA_URL '%s': make run ON=lava runs the job here, on the files "
                         "here: leave LAVA_URL out" % ctx.get("LAVA_URL"))
        if ctx.get("LAVA_DEVICE") != "qemu":
            lines.append("LAVA_DEVICE '%s': make run ON=lava runs the qemu job (make "
                         "lava-check validates a lab's)" % ctx.get("LAVA_DEVICE"))
        tmpdir = ctx.environ.get("TMPDIR", "")
        if re.search(r"\s", tmpdir):
            lines.append("TMPDIR '%s': the board farm's dispatcher cannot take a space: "
                         "choose a TMPDIR without one" % tmpdir)
        return lines

    def run(self, ctx, programs):
        # The job's modules need packages that the run installs first.
        from .. import lava_run
        names = [os.path.basename(p) for p in programs]
        path = write_job(ctx, names)
        return lava_run.run(path, names,
                            ctx.path("LAVA_CACHE"), log_of(path), verbose=ctx.get("V") == "1")


def job_path(ctx):
    if ctx.given("LAVA_JOB"):
        return ctx.get("LAVA_JOB")
    device = ctx.get("LAVA_DEVICE")
    return os.path.join(ctx.vars["INITRD"].rsplit("/", 1)[0],
                        "lava-job%s.yaml" % ("" if device == "qemu" else "-" + device))


def log_of(path):
    """The dispatcher's log of the last run, beside the job."""
    return path[:-len(".yaml")] + "-log.yaml"


def write_job(ctx, programs=variants.PROGRAMS):
    """The job make lava-job writes, for this build and these programs;
    its path."""
    from .. import lava_job
    path = job_path(ctx)
    device = ctx.get("LAVA_DEVICE")
    dtb = ctx.path("DTB" if device == "qemu" else "BBB_DTB")
    ctx.step("JOB", path)
    lava_job.write(path, "undula and ordino, %s %s" % (ctx.target, ctx.config), device,
                   ctx.get("LAVA_URL") or None, ctx.path("KERNEL"), dtb, ctx.path("INITRD"),
                   [(p, variants.expected(p).decode()) for p in programs])
    return path
