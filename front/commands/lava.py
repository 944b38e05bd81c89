"""A board farm's job, tied to no place: written, checked by the
dispatcher's own validation, and its files laid out for a lab."""
import os

from .. import variants
from . import Command


class Job(Command):
    """The job is for the board's ARM userlands."""

    def faults(self, ctx):
        if ctx.target not in variants.with_board():
            return ["TARGET '%s': the board farm's job is for the ARM userlands: use one of %s"
                    % (ctx.target, " ".join(variants.with_board()))]
        return []


class LavaJob(Job):
    name = "lava-job"
    about = "a board farm's test job for the board, for LAVA_URL= or this machine"

    def run(self, ctx):
        from .. import packages
        from ..places import lava
        packages.install(ctx, packages.toolchain(ctx.target) + packages.LAVA_JOB)
        ctx.make(["job-files"])
        lava.where_to_publish(ctx, lava.write_job(ctx))
        return 0


class LavaCheck(Job):
    name = "lava-check"
    about = "write the job and check it with the dispatcher's own validation"

    def run(self, ctx):
        from .. import packages
        from ..lava import run
        from ..places import lava
        packages.install(ctx, packages.toolchain(ctx.target) + ["python3-pyelftools"] +
                         lava.CHECK_PACKAGES)
        ctx.make(["lava-files"])
        path, text = lava.made_job(ctx)
        return run.run(path, [], ctx.path("LAVA_CACHE"), lava.log_of(path),
                       base_url=ctx.get("LAVA_URL") or None, validate=True,
                       verbose=ctx.get("V") == "1", text=text)


class LavaPublish(Job):
    name = "lava-publish"
    about = ("lay out the files of a lab's jobs in DEST=, one folder for each variant and "
             "configuration")

    def faults(self, ctx):
        lines = Job.faults(self, ctx)
        if not ctx.get("DEST"):
            lines.append("DEST: make lava-publish lays the files out there: give DEST=FOLDER")
        return lines

    def run(self, ctx):
        from .. import packages
        from ..lava import publish
        from .testing import builds
        chosen = [b for b in builds(ctx) if b[0] in variants.with_board()]
        packages.install(ctx, [p for t in sorted({t for t, _ in chosen})
                               for p in packages.toolchain(t)] + packages.LAVA_JOB)
        return publish.publish(ctx, chosen, os.path.abspath(ctx.get("DEST")))


COMMANDS = [LavaJob, LavaCheck, LavaPublish]
