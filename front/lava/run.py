"""A board farm's test job run here with Debian's dispatcher, as a lab's
worker would run it, and its test cases reported; or only validated, as
a lab's server does when it is submitted and as its worker does before it
runs it.

The device dictionary (board/lava/devices/TYPE-01.jinja2) is rendered
from the server's own template for the job's device type, with the job's
context, as a server renders it; the dispatcher's settings name
127.0.0.1, so that it looks for no network.  To validate a job for a real
board, the programs of a lab's worker that the validation looks for and
this machine lacks are stood in for by board/lava/worker/placeholder.

Each file the job names must be there to fetch first, or the job is
neither run nor validated: one line says so for each file that is not.

A run prints one line per test case, then "N passed, N failed", and ends
0 only when the job completed and every case passed, one for each program
named among them (a case the job lacks is "missing", and fails); 1 when a
case failed, 3 when the job could not give them a fair run
(front/lava/results.py).  A case that fails says which of its lines the
console never showed and what the program printed instead.  The log and
the cases as JUnit XML are kept beside the job.  The dispatcher works on
its own copy of the job in a private folder, removed afterwards with every
process that ran in it, whatever ends the run: board/lava/dispatcher stays
beside it to end it with this process, even one killed with kill -9.

The dispatcher insists on root: it runs as this user when that is root,
else in a user namespace of its own (which gives it nothing more), else
through sudo -n; where none of these works it is not started, and one
line says what to allow.
"""
import importlib.machinery
import importlib.util
import os
import re
import signal
import subprocess
import sys
import urllib.error
import urllib.request
from concurrent.futures import ThreadPoolExecutor

import yaml
from jinja2 import FileSystemLoader
from jinja2.sandbox import SandboxedEnvironment

from .. import ROOT, proc
from ..child import Child
from ..board import parts
from ..context import Driven
from . import results as lava_results
from .results import records
from .root import as_root, root_way

HERE = os.path.join(ROOT, "board", "lava")
DEVICES = os.path.join(HERE, "devices")
# Longer than any job's own timeout: the dispatcher ends a job itself.
TIMEOUT = 30 * 60
# Seconds to wait for each file the job names, asked for before the
# dispatcher runs: it retries one it cannot fetch for many minutes, with
# nothing said.
FETCH_TIMEOUT = 10


def render_device(job, cache, path):
    """The device dictionary of the job's device type (devices/TYPE-01),
    which extends the server's template, rendered with the job's context."""
    env = SandboxedEnvironment(
        loader=FileSystemLoader([DEVICES, os.path.join(cache, "device-types")]),
        autoescape=False, trim_blocks=True)
    device_type = str(job.get("device_type"))
    name = "%s-01.jinja2" % device_type
    if not re.fullmatch(r"[a-z0-9][a-z0-9_-]*", device_type) or \
            not os.path.exists(os.path.join(DEVICES, name)):
        raise SystemExit("lava: no device here for device type %r" % device_type)
    with open(path, "w") as f:
        f.write(env.get_template(name).render(**(job.get("context") or {})))


def own_processes(folder):
    """Processes whose command line names the private folder: the
    dispatcher and the emulator it started, and nothing of anyone else's."""
    pids = []
    mark = folder.encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if mark in f.read():
                    pids.append(int(pid))
        except OSError:
            pass
    return pids


def end(proc, folder):
    if proc is not None and proc.running():
        # The dispatcher cancels the job and stops its emulator itself,
        # within less than this wait.
        proc.popen.terminate()
        proc.wait(30)
    for pid in own_processes(folder):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    if proc is not None:
        proc.wait()


def dispatch(text, validate, cache, folder, way):
    """Runs the dispatcher on a copy of the job (its text) in the private
    folder; returns the path of its log and its result of the job."""
    job = yaml.safe_load(text)
    jobpath = os.path.join(folder, "job.yaml")
    with open(jobpath, "w") as f:
        f.write(text)
    device = os.path.join(folder, "device.yaml")
    render_device(job, cache, device)
    settings = os.path.join(folder, "dispatcher.yaml")
    with open(settings, "w") as f:
        yaml.safe_dump({"dispatcher_ip": "127.0.0.1"}, f)
    out, log = os.path.join(folder, "out"), os.path.join(folder, "log.yaml")
    # Who gets the dispatcher's files back, when sudo made them root's.
    owner = "%d:%d" % (os.getuid(), os.getgid()) if way == "sudo" else "-"
    argv = ["/usr/bin/python3", os.path.join(HERE, "dispatcher"), folder, str(os.getpid()),
            owner, os.path.join(cache, "lava-run"), "--job-id", str(os.getpid()),
            "--output-dir", out, "--device", device, "--dispatcher", settings]
    if validate:
        argv.append("--validate")
    argv.append(jobpath)
    # Compiled modules go to the private folder: none is read from the
    # cache, whose sources alone are checked.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.join(HERE, "python"), os.path.join(cache, "python")]),
        PYTHONPYCACHEPREFIX=os.path.join(folder, "pycache"))
    if validate:
        # Last, so that a worker's own programs come first.
        env["PATH"] = os.environ.get("PATH", os.defpath) + os.pathsep + os.path.join(HERE, "worker")
    argv, env = as_root(way, argv, env)
    proc = None
    try:
        with open(log, "wb") as f:
            # It cancels the job and stops its emulator itself when it is
            # ended (end), which a parent-death kill would not let it do.
            proc = Child(argv, with_parent=False, stdin=subprocess.DEVNULL, stdout=f,
                         stderr=subprocess.STDOUT, env=env, cwd=folder)
            if proc.wait(TIMEOUT) is None:
                sys.stderr.write("lava: the dispatcher did not end within %d s\n" % TIMEOUT)
    finally:
        end(proc, folder)
    result = {}
    if os.path.exists(os.path.join(out, "result.yaml")):
        with open(os.path.join(out, "result.yaml")) as f:
            result = yaml.safe_load(f) or {}
    else:
        with open(log, "rb") as f:
            tail = f.read().decode(errors="replace").splitlines()[-20:]
        sys.stderr.write("lava: the dispatcher ended without a result; its last lines:\n%s\n"
                         % "\n".join(tail))
    return log, result


def report(log, result, programs, verbose, job, kept, junit):
    """The cases, one line each, then the count; a failed case says why
    on stderr, and the dispatcher's log is named (kept, where it is kept)
    and the cases written as JUnit XML to junit.  The exit status."""
    cases = []
    for record in records(log):
        msg = record.get("msg")
        if record.get("lvl") == "target" and verbose:
            sys.stderr.write("%s\n" % msg)
        if record.get("lvl") == "results" and isinstance(msg, dict) and \
                msg.get("definition") != "lava":
            cases.append((msg.get("case"), msg.get("result")))
    sys.stderr.flush()
    cases, reasons = lava_results.report(cases, programs, job, log)
    fault = None if result.get("result") == "pass" else why(result)
    if fault:
        sys.stderr.write("lava: the job is incomplete: %s\n" % fault)
    lava_results.write_junit(junit, job.get("job_name", kept), cases, reasons, fault)
    sys.stderr.write("lava: the dispatcher's log: %s\nlava: the cases as JUnit XML: %s\n"
                     % (kept, junit))
    return lava_results.status(cases, fault)


def job_urls(job):
    """The URLs of the files the job's deploy actions fetch."""
    urls = []

    def walk(node):
        if isinstance(node, dict):
            if isinstance(node.get("url"), str):
                urls.append(node["url"])
            for value in node.values():
                walk(value)
        elif isinstance(node, list):
            for value in node:
                walk(value)
    for action in job.get("actions") or []:
        if isinstance(action, dict):
            walk(action.get("deploy"))
    return urls


def fetch_fault(url):
    """Why the file at url cannot be fetched, or None.  As the dispatcher
    asks: HEAD, then GET (here of its first byte) where HEAD is refused,
    as by a server whose signed URLs name the method."""
    try:
        try:
            with urllib.request.urlopen(urllib.request.Request(url, method="HEAD"),
                                        timeout=FETCH_TIMEOUT):
                return None
        except urllib.error.HTTPError:
            request = urllib.request.Request(url, headers={"Range": "bytes=0-0"})
            with urllib.request.urlopen(request, timeout=FETCH_TIMEOUT):
                return None
    except urllib.error.HTTPError as e:
        return "%d %s" % (e.code, e.reason)
    except urllib.error.URLError as e:
        reason = e.reason
        return getattr(reason, "strerror", None) or str(reason)
    except (OSError, ValueError) as e:
        return getattr(e, "strerror", None) or str(e) or type(e).__name__


def unreachable(job, base_url):
    """One line for each file of the job that cannot be fetched, asked for
    all at once so that the wait is that of the slowest."""
    urls = job_urls(job)
    base = (base_url or "").rstrip("/") + "/"
    with ThreadPoolExecutor(max_workers=max(len(urls), 1)) as pool:
        faults = list(pool.map(fetch_fault, urls))
    return ["lava: %s cannot be fetched (%s)%s" % (
                url, fault, ": publish the files at LAVA_URL first"
                if base != "/" and url.startswith(base) else "")
            for url, fault in zip(urls, faults) if fault]


def cached_module(cache, package, name):
    """A module of a package unpacked into the cache, which is no part of
    the system's Python."""
    if package not in sys.modules:
        sys.dont_write_bytecode = True
        found = importlib.machinery.PathFinder.find_spec(package, [os.path.join(cache, "python")])
        if found is None:
            raise SystemExit("lava: no %s in %s (make fetches it)" % (package, cache))
        module = importlib.util.module_from_spec(found)
        sys.modules[package] = module
        found.loader.exec_module(module)
    return importlib.import_module(name)


def server_check(job, cache):
    """What a server says of the job on submission, by the schema it
    checks jobs against: None when it takes it."""
    validate = cached_module(cache, "lava_common", "lava_common.schemas").validate
    from voluptuous import Invalid
    try:
        validate(job, strict=True)
    except Invalid as e:
        return str(e)
    return None


def why(result):
    if not result:
        return "the dispatcher left no result"
    return lava_results.one_line("%s: %s" % (result.get("error_type"), result.get("error_msg")))


def run(jobpath, programs, cache, keep_log, base_url=None, validate=False, verbose=False,
        text=None):
    """Runs (or validates) the job at jobpath (or its text, as written
    there) with the dispatcher in cache; keeps its log at keep_log; the
    exit status (a run's as front/lava/results.py tells them apart)."""
    try:
        return attempt(jobpath, programs, cache, keep_log, base_url, validate, verbose, text)
    except SystemExit as e:
        # What keeps the dispatcher from running the job is the lab's.
        if validate or not isinstance(e.code, str):
            raise
        sys.stderr.write(e.code + "\n")
        return lava_results.LAB_FAILED


def attempt(jobpath, programs, cache, keep_log, base_url, validate, verbose, text):
    cache = os.path.abspath(cache)
    if not os.path.exists(os.path.join(cache, "lava-run")):
        raise SystemExit("lava: no dispatcher in %s (make fetches it)" % cache)
    # The dispatcher, its modules and templates as their packages gave them.
    parts.verify_part(cache, "lava")
    proc.stop_on_signals()
    if text is None:
        # Read once: what another make writes there next is not this run's.
        with open(jobpath) as f:
            text = f.read()
    job = yaml.safe_load(text)
    if not isinstance(job, dict):
        raise SystemExit("lava: %s is not a job" % jobpath)
    if validate:
        refused = server_check(job, cache)
        if refused:
            sys.stderr.write("lava: %s is not valid: a server refuses it: %s\n"
                             % (jobpath, refused))
            return 1
    missing = unreachable(job, base_url)
    if missing:
        sys.stderr.write("".join(line + "\n" for line in missing))
        return 1 if validate else lava_results.LAB_FAILED
    way, why_not = root_way()
    if way is None:
        raise SystemExit("lava: " + why_not)
    with proc.private("lava.", 0) as folder:
        log, result = dispatch(text, validate, cache, folder, way)
        with open(log, "rb") as f:
            data = f.read()
        proc.write_whole(keep_log, lambda f: f.write(data), "wb")
        if validate:
            if result.get("result") == "pass":
                print("lava: %s is valid" % jobpath)
                return 0
            sys.stderr.write("lava: %s is not valid: %s\n" % (jobpath, why(result)))
            return 1
        return report(log, result, programs, verbose, job, keep_log,
                      lava_results.junit_of(jobpath))


def main(argv):
    """python3 -m front.lava.run [--validate] JOB [PROGRAM...], with the
    dispatcher in LAVA_CACHE (default make's) and its log kept beside the
    job; V=1 shows the board's console."""
    validate = argv[:1] == ["--validate"]
    argv = argv[1:] if validate else argv
    job = argv[0]
    ctx = Driven()
    return run(job, argv[1:], ctx.vars["LAVA_CACHE"], lava_results.log_of(job),
               ctx.get("LAVA_URL") or None, validate, ctx.get("V") == "1")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
