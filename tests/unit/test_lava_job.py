"""The job of each device type, rendered from fixed inputs, is the one
committed in tests/golden/: a change to what a lab is sent shows as a
change of those files.  Where the change is meant, renew them
(/usr/bin/python3 tests/unit/test_lava_job.py) and commit them with it."""
import os
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent.parent
GOLDEN = TESTS / "golden"
DEVICES = ["qemu", "beaglebone-black"]
URL = "https://files.example/undula/armel/Debug/"
# Each file's name as the job names it, and its bytes (its sum goes in the job).
FILES = {"KERNEL": ("vmlinuz", b"kernel"), "DTB": ("vexpress-v2p-ca9.dtb", b"dtb"),
         "BBB_DTB": ("am335x-boneblack.dtb", b"bbb dtb"), "INITRD": ("initramfs.cpio", b"cpio")}
# What a pattern must escape, and a line that ends with a blank.
PROGRAMS = [("undula", "Value of PI is: 3.141590\n"),
            ("ordino", "before sort:\n8 6 10 3 1 2 5 4 \n(done) [ok] *all* $1 ^2 a|b\\c?\n")]
METADATA = {"variant": "armel", "configuration": "Debug", "commit": "0" * 40}


def golden(device):
    return GOLDEN / ("lava-job-%s.yaml" % device)


def rendered(device, folder):
    """The job make lava-job writes for the device, from the fixed inputs."""
    from front.lava import job as lava_job
    from front.lava.job import DEVICE_FILES
    paths = []
    for var in DEVICE_FILES[device]:
        name, data = FILES[var]
        path = Path(folder) / name
        path.write_bytes(data)
        paths.append(str(path))
    name = "undula and ordino on %s, armel Debug" % lava_job.BOARDS[device]
    return lava_job.as_text(lava_job.job(name, device, URL, *paths, PROGRAMS, METADATA))


@pytest.mark.parametrize("device", DEVICES)
def test_each_devices_job_is_the_golden_one(device, tmp_path):
    assert rendered(device, tmp_path) == golden(device).read_text(), \
        "the %s job changed: renew tests/golden/ with /usr/bin/python3 %s if that is meant" \
        % (device, os.path.relpath(__file__))


def renew():
    import tempfile
    for device in DEVICES:
        with tempfile.TemporaryDirectory() as folder:
            golden(device).write_text(rendered(device, folder))
        print("renewed", golden(device))


if __name__ == "__main__":
    sys.path.insert(0, str(TESTS.parent))
    renew()
