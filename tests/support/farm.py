"""What the board farm's tests share: the services a dispatcher must not
leave running, changes to a job that make one case of it (or the whole
job) fail, and what a run says of its cases."""
import os

import junitparser

# What the dispatcher's package would run or pull in as services.
SERVICES = {"lava-worker", "lava-dispatcher-host", "lava-docker-worker", "lava-coordinator",
            "systemd-udevd", "udevd", "mdadm", "dmeventd", "lvmpolld", "rpcbind", "rpc.mountd",
            "nfsd", "in.tftpd", "inetd", "ser2net"}


def services():
    """The names of the service processes running now."""
    names = set()
    for pid in os.listdir("/proc"):
        try:
            # Any process names itself: any bytes.
            with open("/proc/%s/comm" % pid, "rb") as f:
                name = os.fsdecode(f.read().strip())
        except OSError:
            continue
        if name in SERVICES:
            names.add(name)
    return names


def wrong_line(job):
    script = job["actions"][2]["test"]["interactive"][0]["script"][0]
    script["successes"][0]["message"] = script["successes"][0]["message"].replace(
        r"3\.141590", r"3\.141591")


def leave_out(program):
    def change(job):
        kernel = job["actions"][0]["deploy"]["images"]["kernel"]
        kernel["image_arg"] = kernel["image_arg"].replace(
            "board.console=undula,ordino",
            "board.console=" + ("ordino" if program == "undula" else "undula"))
    return change


def bad_sum(job):
    job["actions"][0]["deploy"]["images"]["kernel"]["sha256sum"] = "0" * 64


def junit_cases(path):
    """The cases of a JUnit XML file as a CI reads them: name -> (the kind
    of its result, its text), the kind None for a pass."""
    cases = {}
    for suite in junitparser.JUnitXml.fromfile(str(path)):
        for case in suite:
            results = [(type(r).__name__, r.text or r.message) for r in case.result]
            cases[case.name] = results[0] if results else (None, None)
    return cases


def says_of(stderr):
    """What a run says of a failed case: its lines indented under it."""
    return [line[4:] for line in stderr.splitlines() if line.startswith("    ")]
