"""ON=lava: a board farm's job for the board, the one make lava-job
writes, run here by Debian's dispatcher as a lab's worker runs it."""
import os
import re
import subprocess

from .. import ROOT, variants
from ..lava import root as lava_root
from ..lava.results import log_of
from .board import Place as BoardPlace
from . import Place as Base

# What Debian's dispatcher imports, less what only its other deployments
# and its worker service use.
PACKAGES = ["python3-yaml", "python3-jinja2", "python3-voluptuous", "python3-pexpect",
            "python3-requests", "python3-setproctitle", "python3-tz", "python3-netifaces",
            "python3-pyudev", "python3-magic", "python3-configobj"]
# A lab's server runs the job: lavacli reads its identity.
SERVER_PACKAGES = ["python3-yaml", "lavacli"]
# A BeagleBone Black's job is validated with u-boot's mkimage too.
CHECK_PACKAGES = PACKAGES + ["u-boot-tools"]


class Place(Base):
    name = "lava"
    about = ("a board farm's job for the board, run here by Debian's dispatcher (or a lab's, "
             "LAVA_SERVER=); it ends 0 when every case passed, 1 when a case failed, 3 when the "
             "lab failed the job (incomplete, canceled, timed out, unreachable, refused, device "
             "unavailable), which make shows as Error 1 or 3 and ends 2")
    does = ("run",)
    why_not = {None: "a board farm's board has no link to this machine but its job's console"}
    packages = {"run": BoardPlace.packages["run"] + PACKAGES}
    goals = {"run": ["lava-files"]}

    def variants(self):
        return variants.with_board()

    def requirements(self, need, ctx):
        if need == "run" and ctx.get("LAVA_SERVER"):
            # The lab's worker runs the job: its files and lavacli are all.
            return SERVER_PACKAGES, ["job-files"]
        return Base.requirements(self, need, ctx)

    def faults(self, command, ctx):
        lines = Base.faults(self, command, ctx)
        if command.need != "run":
            return lines
        if ctx.get("LAVA_SERVER"):
            return lines + server_faults(ctx)
        if ctx.get("LAVA_JOB_ID"):
            lines.append("LAVA_JOB_ID '%s': a job a lab's server runs: give its LAVA_SERVER"
                         % ctx.get("LAVA_JOB_ID"))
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
        if not lines:
            # Asked of the machine only for a command line that is right.
            way, why_not = lava_root.root_way()
            if way is None:
                lines.append("ON 'lava': " + why_not)
        return lines

    def run(self, ctx, programs):
        names = [os.path.basename(p) for p in programs]
        # The job's modules need packages that the run installs first.
        if ctx.get("LAVA_SERVER"):
            from ..lava import server as lava_server
            # A job the server runs already is reported beside LAVA_JOB.
            job_id = ctx.get("LAVA_JOB_ID") or None
            path, text = (job_path(ctx), None) if job_id else made_job(ctx, names)
            return lava_server.run(path, names, ctx.get("LAVA_SERVER"),
                                   int(ctx.get("LAVA_TIMEOUT")), text=text, job_id=job_id,
                                   verbose=ctx.get("V") == "1")
        path, text = made_job(ctx, names)
        from ..lava import run as lava_run
        # The text as written: another make may write another job there.
        return lava_run.run(path, names, ctx.path("LAVA_CACHE"), log_of(path),
                            verbose=ctx.get("V") == "1", text=text)


def server_faults(ctx):
    """A lab's worker fetches the job's files from LAVA_URL; a job it runs
    already has them."""
    if not ctx.get("LAVA_URL") and not ctx.get("LAVA_JOB_ID"):
        return ["LAVA_SERVER '%s': a lab's worker fetches the job's files from LAVA_URL: "
                "give LAVA_URL (make lava-publish lays them out)" % ctx.get("LAVA_SERVER")]
    return []


def job_path(ctx):
    if ctx.given("LAVA_JOB"):
        return ctx.get("LAVA_JOB")
    device = ctx.get("LAVA_DEVICE")
    return os.path.join(ctx.vars["INITRD"].rsplit("/", 1)[0],
                        "lava-job%s.yaml" % ("" if device == "qemu" else "-" + device))


def commit():
    """The commit the checkout is at (-dirty when its tracked files differ),
    or unknown outside a git checkout."""
    try:
        done = subprocess.run(["git", "describe", "--always", "--dirty", "--abbrev=40"],
                              cwd=ROOT, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"
    return done.stdout.strip() if done.returncode == 0 and done.stdout.strip() else "unknown"


def files(ctx):
    """The job's three files: kernel, device tree, initramfs."""
    from ..lava import job as lava_job
    device = ctx.get("LAVA_DEVICE")
    kernel, dtb, initrd = (ctx.path(name) for name in lava_job.DEVICE_FILES[device])
    return lava_job.kernel_for(device, kernel, ctx.path("BOOT_KERNEL")), dtb, initrd


def made_job(ctx, programs=variants.PROGRAMS):
    """Writes the job make lava-job writes, for this build and these
    programs; its path and its text."""
    from ..lava import job as lava_job
    path = job_path(ctx)
    device = ctx.get("LAVA_DEVICE")
    kernel, dtb, initrd = files(ctx)
    ctx.step("JOB", path)
    name = "%s on %s, %s %s" % (" and ".join(programs), lava_job.BOARDS[device], ctx.target,
                                ctx.config)
    metadata = {"variant": ctx.target, "configuration": ctx.config, "commit": commit()}
    text = lava_job.write(path, name, device, ctx.get("LAVA_URL") or None, kernel, dtb, initrd,
                          [(p, variants.expected(p).decode()) for p in programs],
                          metadata=metadata)
    return path, text


def write_job(ctx, programs=variants.PROGRAMS):
    """The job make lava-job writes, for this build and these programs;
    its path."""
    return made_job(ctx, programs)[0]


def from_checkout(path):
    """A path as make names it: in the checkout, from its top."""
    inside = os.path.relpath(path, ROOT)
    return path if inside.startswith("..") else inside


def where_to_publish(ctx, path):
    """What make lava-job says of the job it wrote: what its URLs reach,
    and what a lab needs published where."""
    from ..lava import job as lava_job
    here = [from_checkout(f) for f in files(ctx)]
    url = ctx.get("LAVA_URL")
    if url:
        lines = ["lava-job: %s names its files under %s: publish these there, in one "
                 "folder for %s %s, before submitting it:" % (path, url, ctx.target, ctx.config)]
        lines += ["  %s -> %s" % (f, lava_job.image_url(url, f)) for f in here]
    else:
        lines = ["lava-job: %s names its files with file:// URLs, which serve this machine "
                 "only (make run ON=lava); for a lab, publish these in one folder for %s %s "
                 "that its worker reaches and give its URL as LAVA_URL:"
                 % (path, ctx.target, ctx.config)]
        lines += ["  " + f for f in here]
    print("\n".join(lines), flush=True)
