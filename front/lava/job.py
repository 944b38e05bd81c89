"""A board farm's test job for the board: Debian's kernel, its device
tree and the project's initramfs, booted by the farm's qemu device type
(or a BeagleBone Black, a real board of a lab's, booted by its u-boot
over TFTP), with one test case per program that passes only when the
program's exact output and exit status 0 reach the console.

With a base URL the job names the three files by their file names under
it; without one it names the files here with file:// URLs, for a
dispatcher on this machine.
"""
import os
import re
import urllib.parse

import yaml

from .. import proc
from ..board import machine, unpacked
from ..board.parts import sha256

# The make vars of the files each device type's job fetches: kernel,
# device tree, initramfs.
DEVICE_FILES = {"qemu": ("KERNEL", "DTB", "INITRD"),
                "beaglebone-black": ("KERNEL", "BBB_DTB", "INITRD")}
# Every device type's, as make lava-publish lays them out, with the kernel
# the emulated board boots unpacked ahead of its boot.
ALL_FILES = tuple(dict.fromkeys(name for names in DEVICE_FILES.values() for name in names)) \
    + ("BOOT_KERNEL",)

# The marker lines of the board's init in console mode (board/init.cpp).
MARK = "@board: "
# Lines reach the dispatcher as \r\n or \r\r\n.
EOL = r"\r*\n"
# The dispatcher looks for a pattern only in the last 4000 characters it
# read: a whole program's block must fit, \r\r\n and all.
WINDOW = 4000

# The emulated board, as the qemu device type's template takes it (its
# default virtio NIC stops vexpress-a9).
QEMU_CONTEXT = {
    "arch": "arm",
    "machine": machine.MACHINE["machine"],
    "cpu": machine.MACHINE["cpu"],
    "memory": machine.MACHINE["memory"],
    "model": "model=" + machine.MACHINE["nic"],
    "netdevice": machine.NETWORK,
    "extra_options": ["%s %s" % pair for pair in machine.SILENT_AUDIO],
}

# panic=0: the dispatcher does not pass -no-reboot, so a kernel that
# reboots on panic would boot again and again until the job's timeout; one
# that waits shows its panic and ends by the timeout.  loglevel=6: the
# console keeps the kernel's notices and worse (its banner, which the
# dispatcher waits for, among them) but no late driver message that could
# cut into a program's lines.
CMDLINE = "rdinit=/init panic=0 loglevel=6 board.console=%s"
CONSOLE = machine.MACHINE["console"]


def minutes(n):
    return {"minutes": n}


def image_url(base, path):
    if base is None:
        return "file://" + urllib.parse.quote(os.path.abspath(path))
    return base.rstrip("/") + "/" + urllib.parse.quote(os.path.basename(path))


def fetched(base, path):
    """What a deploy action names a file by."""
    return {"url": image_url(base, path), "sha256sum": sha256(path)}


def image(arg, base, path):
    return dict(image_arg=arg, **fetched(base, path))


def literal(text):
    """A pattern that matches text as it is (spaces left as they are, for
    the lab's engineers to read)."""
    return re.sub(r"([.^$*+?{}\[\]\\|()])", r"\\\1", text)


def case(name, expected):
    """One interactive script per program, so that each has its own prompt:
    the start of another program or the end of them all, matched without
    consuming it (a lookahead), so that a program that never ran fails its
    own case and leaves the next program's lines to the next case."""
    lines = expected.splitlines()
    # Success: the program's start marker, each of its lines exactly (every
    # character that means something to a pattern escaped, so that
    # "3.141590" takes no "3,141590"), and its end marker with exit 0,
    # nothing between them:
    #   @board: start undula\r*\nValue of PI is: 3\.141590\r*\n@board: end undula exit 0\r*\n
    success = "".join(literal(line) + EOL
                      for line in [MARK + "start " + name] + lines +
                      [MARK + "end %s exit 0" % name])
    if len(expected) + 2 * len(lines) + 2 * len(name) + 80 > WINDOW:
        raise SystemExit("lava job: %s's output does not fit the console "
                         "reader's %d characters" % (name, WINDOW))
    ours = literal(name)
    return {
        "name": name,
        # The prompt that ends the case: "@board: start " of any other
        # program, or "@board: done", looked ahead at, not consumed:
        #   (?=@board: (start (?!undula\r)[^\r\n]+|done)\r*\n)
        "prompts": ["(?=%s(start (?!%s\\r)[^\\r\\n]+|done)%s)" % (MARK, ours, EOL)],
        "script": [{
            "name": name,
            "command": None,
            "wait_for_prompt": False,
            "successes": [{"message": success}],
            # Failure: its end marker with any other ending (exit 1,
            # signal 11), or after lines the success did not take:
            #   @board: end undula [^\r\n]*\r*\n
            "failures": [{"message": "%send %s [^\\r\\n]*%s" % (MARK, ours, EOL)}],
        }],
    }


def qemu(base, kernel, dtb, initrd, cmdline):
    """The emulated board: the three files from tmpfs on qemu's command
    line."""
    return QEMU_CONTEXT, {
        "to": "tmpfs",
        "images": {
            "kernel": image('-kernel {kernel} -append "console=%s %s %s"'
                            % (CONSOLE, machine.QUICK_BOOT, cmdline), base, kernel),
            "dtb": image("-dtb {dtb}", base, dtb),
            "initrd": image("-initrd {initrd}", base, initrd),
        },
    }, {"method": "qemu", "media": "tmpfs"}


def beaglebone_black(base, kernel, dtb, initrd, cmdline):
    """A BeagleBone Black: the same kernel (a zImage) and initramfs, with
    the board's device tree, over TFTP from its u-boot.  Its console is the
    first UART, ttyS0 to this kernel."""
    files = {"kernel": (kernel, {"type": "zimage"}), "dtb": (dtb, {}),
             "ramdisk": (initrd, {})}
    deploy = {"to": "tftp"}
    for key, (path, extra) in files.items():
        deploy[key] = dict(fetched(base, path), **extra)
    context = {"console_device": "ttyS0", "extra_kernel_args": cmdline}
    return context, deploy, {"method": "u-boot", "commands": "ramdisk"}


DEVICE_TYPES = {"qemu": qemu, "beaglebone-black": beaglebone_black}


def kernel_for(device_type, kernel, image):
    """The kernel a device type's job names: the emulated board boots the
    one unpacked ahead of its boot, as make run ON=board does (when it was
    made from this kernel); a real board's u-boot takes the zImage."""
    return unpacked.booted(kernel, image) if device_type == "qemu" else kernel
# What each device type's job boots, for its name.
BOARDS = {"qemu": "the emulated Cortex-A9 board", "beaglebone-black": "a BeagleBone Black"}


def job(name, device_type, base, kernel, dtb, initrd, programs, metadata=None):
    cmdline = CMDLINE % ",".join(p for p, _ in programs)
    context, deploy, boot = DEVICE_TYPES[device_type](base, kernel, dtb, initrd, cmdline)
    deploy["timeout"] = minutes(3)
    boot.update(timeout=minutes(3), prompts=[MARK + "begin"])
    return {
        "job_name": name,
        "device_type": device_type,
        "visibility": "public",
        "priority": "medium",
        "metadata": dict(metadata or {}),
        "timeouts": {"job": minutes(10), "action": minutes(3), "connection": minutes(2)},
        "context": context,
        "actions": [
            {"deploy": deploy},
            {"boot": boot},
            {"test": {
                "timeout": minutes(3),
                "interactive": [case(p, text) for p, text in programs],
            }},
        ],
    }


def as_text(job):
    """The job's YAML as make lava-job writes it: its keys in the order a
    lab's engineer reads them, no line folded."""
    return yaml.safe_dump(job, sort_keys=False, width=1000)


def write(output, name, device_type, url, kernel, dtb, initrd, programs, metadata=None):
    """Writes the job to output, whole; programs are (name, expected
    output) pairs, metadata what a lab shows of the job (text values).
    Returns the job's text."""
    folder = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(folder):
        raise SystemExit("lava job: cannot write %s: the folder %s does not exist"
                         % (output, folder))
    # The hashes a job records are of files as their packages gave them,
    # and of a whole image.
    machine.check_files(machine.BootFiles(kernel, dtb, initrd, None, None))
    text = as_text(job(name, device_type, url, kernel, dtb, initrd, programs, metadata))
    try:
        proc.write_whole(output, lambda f: f.write(text))
    except OSError as e:
        raise SystemExit("lava job: cannot write %s: %s" % (output, e.strerror or e))
    return text
