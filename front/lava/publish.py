"""The files a lab's jobs fetch, laid out as LAVA_URL expects them: one
folder DEST/TARGET/CONFIG for each variant and configuration (the
initramfs differs), with the kernel, both device trees (the emulated
board's and a BeagleBone Black's) and SHA256SUMS, so that publishing is
one copy of DEST to a file server; a job then takes
LAVA_URL=BASE/TARGET/CONFIG/."""
import os
import shutil

from .. import ROOT, proc
from ..board import parts
from .job import ALL_FILES


def lay_out(folder, paths):
    """Copies the files into folder, each whole, and writes their sums."""
    os.makedirs(folder, exist_ok=True)
    sums = []
    for path in paths:
        name = os.path.basename(path)
        proc.write_whole(os.path.join(folder, name),
                         lambda f, path=path: copy(path, f), "wb")
        sums.append("%s  %s\n" % (parts.sha256(path), name))
    proc.write_whole(os.path.join(folder, "SHA256SUMS"), lambda f: f.write("".join(sums)))


def copy(path, out):
    with open(path, "rb") as f:
        shutil.copyfileobj(f, out)


def publish(ctx, builds, dest):
    """Builds each (target, config)'s files and lays them out under dest."""
    for target, config in builds:
        ctx.make(["job-files"], target=target, config=config)
        facts = ctx.vars_of(target, config)
        folder = os.path.join(dest, target, config)
        ctx.step("PUBLISH", folder)
        lay_out(folder, [os.path.join(ROOT, facts[name]) for name in ALL_FILES])
    print("lava: copy %s to a file server the lab's workers reach, at a base URL BASE; a "
          "job then takes LAVA_URL=BASE/TARGET/CONFIG/ (make run ON=lava LAVA_URL=BASE/%s/%s/ "
          "LAVA_SERVER=...)" % (dest, builds[0][0], builds[0][1]))
    return 0

