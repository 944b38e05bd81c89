"""The board farm's job: run here with Debian's dispatcher, failing the
right case when the board does not print what it should, and valid for a
lab that serves its files."""
import functools
import http.server
import os
import re
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest
import yaml

from conftest import BOARD_TARGETS, ROOT, get_variant, leftovers, make

RUN = ["/usr/bin/python3", "-m", "front.lava_run"]
PASSED = b"undula: pass\nordino: pass\n2 passed, 0 failed\n"
# What the dispatcher's package would run or pull in as services.
SERVICES = {"lava-worker", "lava-dispatcher-host", "lava-docker-worker", "lava-coordinator",
            "systemd-udevd", "udevd", "mdadm", "dmeventd", "lvmpolld", "rpcbind", "rpc.mountd",
            "nfsd", "in.tftpd", "inetd", "ser2net"}
SYSTEM_WORKDIR = Path("/var/lib/lava")


def services():
    """The names of the service processes running now."""
    names = set()
    for pid in os.listdir("/proc"):
        try:
            # Any process names itself: any bytes.
            with open("/proc/%s/comm" % pid, errors="replace") as f:
                name = f.read().strip()
        except OSError:
            continue
        if name in SERVICES:
            names.add(name)
    return names


def installed(package):
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                            capture_output=True, text=True).stdout
    return status.endswith(" installed")


def units_enabled():
    wants = Path("/etc/systemd/system/multi-user.target.wants")
    return sorted(p.name for p in wants.glob("lava*")) if wants.is_dir() else []


def write_job(target, path, url=None):
    args = ["lava-job", "LAVA_JOB=" + str(path)]
    if url is not None:
        args.append("LAVA_URL=" + url)
    proc = make(target, *args)
    assert proc.returncode == 0, proc.stderr.decode()
    with open(path) as f:
        return yaml.safe_load(f)


def run_job(path, private, *extra):
    return subprocess.run([*RUN, *extra, str(path), "undula", "ordino"], capture_output=True,
                          timeout=600, env=dict(os.environ, TMPDIR=str(private)))


@pytest.mark.parametrize("target", BOARD_TARGETS)
def test_job_runs_here_both_cases_pass_and_nothing_is_left(target, private, tmp_path):
    before, workdir_before = services(), SYSTEM_WORKDIR.exists()
    job = tmp_path / "job.yaml"
    proc = make(target, "run", "ON=lava", "LAVA_JOB=" + str(job),
                env=dict(os.environ, TMPDIR=str(private)))
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout == PASSED
    images = yaml.safe_load(job.read_text())["actions"][0]["deploy"]["images"]
    assert all(i["url"].startswith("file:///") for i in images.values())
    log = (tmp_path / "job-log.yaml").read_text()
    assert '"case": "job", "definition": "lava", "result": "pass"' in log
    # The dispatcher, its emulator and its working folder are gone; it
    # started no service and kept nothing in the system's folders.
    assert leftovers(private) == ([], [])
    assert services() <= before
    # The packages that would enable and start the worker's services are
    # not installed: the dispatcher ran from the cache.
    assert not any(installed(p) for p in ("lava-dispatcher", "lava-dispatcher-host"))
    assert units_enabled() == []
    assert SYSTEM_WORKDIR.exists() == workdir_before


def test_program_chooses_what_the_job_runs(reference_build, private, tmp_path):
    job = tmp_path / "job.yaml"
    proc = make("armel", "run", "ON=lava", "PROGRAM=ordino", "LAVA_JOB=" + str(job),
                env=dict(os.environ, TMPDIR=str(private)))
    assert (proc.returncode, proc.stdout) == (0, b"ordino: pass\n1 passed, 0 failed\n"), \
        proc.stderr.decode()
    assert "board.console=ordino\"" in job.read_text()
    assert leftovers(private) == ([], [])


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


# A fault of the job or of the board, and the cases it must fail: the job
# itself still completes.
FAULTS = [
    ("wrong expected line", wrong_line, b"undula: fail\nordino: pass\n"),
    ("undula left out", leave_out("undula"), b"undula: fail\nordino: pass\n"),
    ("ordino left out", leave_out("ordino"), b"undula: pass\nordino: fail\n"),
]


@pytest.mark.parametrize("target", BOARD_TARGETS)
@pytest.mark.parametrize("fault,change,cases", FAULTS, ids=[f[0] for f in FAULTS])
def test_fault_fails_its_own_case(target, fault, change, cases, private, tmp_path):
    path = tmp_path / "job.yaml"
    job = write_job(target, path)
    change(job)
    path.write_text(yaml.safe_dump(job, sort_keys=False))
    proc = run_job(path, private)
    assert proc.returncode == 1, proc.stderr.decode()
    assert proc.stdout == cases + b"1 passed, 1 failed\n"
    assert b"incomplete" not in proc.stderr
    assert leftovers(private) == ([], [])


def emulators(private):
    return subprocess.run(["pgrep", "-af", str(private)], capture_output=True,
                          text=True).stdout.splitlines()


@pytest.mark.parametrize("target", BOARD_TARGETS[:1])
def test_a_stopped_run_stops_its_dispatcher_and_emulator(target, private, tmp_path):
    path = tmp_path / "job.yaml"
    write_job(target, path)
    proc = subprocess.Popen([*RUN, str(path), "undula", "ordino"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=str(private)))
    try:
        deadline = time.monotonic() + 120
        while not any("qemu-system-arm" in line for line in emulators(private)):
            assert proc.poll() is None and time.monotonic() < deadline, proc.stderr.read()
            time.sleep(0.1)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 128 + signal.SIGTERM
    assert leftovers(private) == ([], [])


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def lab(tmp_path):
    """A lab's file server on 127.0.0.1: its folder, and its URL."""
    site = tmp_path / "site"
    site.mkdir()
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(Quiet, directory=str(site)))
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    try:
        yield site, "http://127.0.0.1:%d/undula/" % server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def image_urls(job):
    deploy = job["actions"][0]["deploy"]
    files = deploy.get("images") or {k: deploy[k] for k in ("kernel", "dtb", "ramdisk")}
    return {k: f["url"] for k, f in files.items()}


QEMU_FILES = ("vmlinuz", "vexpress-v2p-ca9.dtb", "initramfs.cpio")
BBB_FILES = ("vmlinuz", "am335x-boneblack.dtb", "initramfs.cpio")


def publish(target, site, names):
    """The lab's server holds these of the build's files."""
    settings = get_variant(target).settings
    (site / "undula").mkdir()
    for name in names:
        source = settings["INITRD"] if name == "initramfs.cpio" else \
            Path(settings["KERNEL"]).parent / name
        shutil.copy(ROOT / source, site / "undula" / name)


def errors(stderr):
    """The lines of stderr that are not make's own note of a failed rule."""
    return [line for line in stderr.decode().splitlines()
            if not re.match(r"make(\[\d+\])?: \*\*\* ", line)]


@pytest.mark.parametrize("target", BOARD_TARGETS)
@pytest.mark.parametrize("device,published", [("qemu", QEMU_FILES),
                                              ("beaglebone-black", BBB_FILES)])
def test_job_for_a_lab_names_its_files_under_the_url_and_validates(
        target, device, published, lab, private, tmp_path):
    site, url = lab
    publish(target, site, published)
    path = tmp_path / "lab.yaml"
    proc = make(target, "lava-check", "LAVA_JOB=" + str(path), "LAVA_URL=" + url,
                "LAVA_DEVICE=" + device, env=dict(os.environ, TMPDIR=str(private)))
    assert sorted(image_urls(yaml.safe_load(path.read_text())).values()) == \
        sorted(url + name for name in published)
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.endswith(b" is valid\n")
    assert leftovers(private) == ([], [])


# Where the lab's files are not: what its server holds (None: no server,
# a closed port), the files the job names that it lacks, and why each
# cannot be fetched.
UNREACHABLE = [
    pytest.param(None, QEMU_FILES, "Connection refused", id="closed port"),
    pytest.param(QEMU_FILES[:2], QEMU_FILES[2:], "404 File not found", id="initramfs missing"),
]
# Far less than the dispatcher's retries of a file it cannot fetch.
PROMPT = 60


@pytest.mark.parametrize("target", BOARD_TARGETS[:1])
@pytest.mark.parametrize("published,missing,reason", UNREACHABLE)
def test_lava_check_names_at_once_each_file_it_cannot_fetch(
        target, published, missing, reason, lab, private, tmp_path):
    site, url = lab
    if published is None:
        url = "http://127.0.0.1:1/undula/"
    else:
        publish(target, site, published)
    # Its own session, so that a make still running at the bound is
    # stopped with its dispatcher, which cleans up after itself.
    proc = subprocess.Popen(["make", "-s", "--no-print-directory", "TARGET=" + target,
                             "lava-check", "LAVA_JOB=" + str(tmp_path / "lab.yaml"),
                             "LAVA_URL=" + url], cwd=ROOT, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True,
                            env=dict(os.environ, TMPDIR=str(private)))
    try:
        _, stderr = proc.communicate(timeout=PROMPT)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.communicate()
        pytest.fail("make lava-check still running after %d s" % PROMPT)
    assert proc.returncode != 0
    assert errors(stderr) == [
        "lava: %s%s cannot be fetched (%s): publish the files at LAVA_URL first"
        % (url, name, reason) for name in missing]
    assert leftovers(private) == ([], [])


@pytest.mark.parametrize("target", BOARD_TARGETS)
@pytest.mark.parametrize("device,boot", [("qemu", "qemu"), ("beaglebone-black", "u-boot")])
def test_local_job_validates(target, device, boot, private, tmp_path):
    path = tmp_path / "job.yaml"
    proc = make(target, "lava-check", "LAVA_JOB=" + str(path), "LAVA_DEVICE=" + device,
                env=dict(os.environ, TMPDIR=str(private)))
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stdout.endswith(b" is valid\n")
    job = yaml.safe_load(path.read_text())
    assert job["device_type"] == device
    assert job["actions"][1]["boot"]["method"] == boot
    assert all(u.startswith("file:///") for u in image_urls(job).values())
    assert leftovers(private) == ([], [])


@pytest.mark.parametrize("target", BOARD_TARGETS[:1])
def test_validation_refuses_what_a_server_would(target, private, tmp_path):
    # The dispatcher ignores a context key it does not know; a server's
    # schema refuses the job.
    path = tmp_path / "job.yaml"
    job = write_job(target, path)
    job["context"]["memroy"] = 256
    path.write_text(yaml.safe_dump(job, sort_keys=False))
    proc = run_job(path, private, "--validate")
    assert proc.returncode == 1
    assert b"a server refuses it" in proc.stderr and b"memroy" in proc.stderr, proc.stderr


@pytest.mark.skipif(not BOARD_TARGETS, reason="no ARM variant under test")
@pytest.mark.parametrize("url", ["-o/etc/passwd", "http://files example/", "ftp://files/"])
def test_lava_job_refuses_a_url_it_cannot_name_files_under(url, tmp_path):
    proc = make(BOARD_TARGETS[0], "lava-job", "LAVA_JOB=" + str(tmp_path / "job.yaml"),
                "LAVA_URL=" + url)
    assert proc.returncode != 0
    assert b"': use an http://, https:// or file:// URL" in proc.stderr
    assert not (tmp_path / "job.yaml").exists()


@pytest.mark.skipif(not BOARD_TARGETS, reason="no ARM variant under test")
@pytest.mark.parametrize("command", ["debug", "plot", "serve", "shell"])
def test_what_needs_a_link_to_the_board_is_refused_at_once(command):
    # Before the job or anything else is built: one line from make.
    proc = make(BOARD_TARGETS[0], command, "ON=lava", "PROGRAM=undula")
    assert (proc.returncode, proc.stdout) == (2, b"")
    [line] = proc.stderr.decode().splitlines()
    assert "ON 'lava': make %s cannot be done there" % command in line and \
        "use ON=board" in line, line


# A LAVA_JOB that make lava-job and lava-check cannot write the job to:
# the command, the path under the test's folder (a file of that name is
# there if its folder is), and what the one line says.
BAD_JOBS = [
    ("lava-check", "notes.txt", "LAVA_JOB '{path}': use the path of a file NAME.yaml"),
    ("lava-job", "missing/job.yaml", "cannot write {path}: the folder {folder} does not exist"),
]


@pytest.mark.skipif(not BOARD_TARGETS, reason="no ARM variant under test")
@pytest.mark.parametrize("command,name,says", BAD_JOBS, ids=[b[1] for b in BAD_JOBS])
def test_a_job_path_it_cannot_write_is_refused_in_one_line(command, name, says, tmp_path):
    path = tmp_path / name
    if path.parent.is_dir():
        path.write_text("notes\n")
    proc = make(BOARD_TARGETS[0], command, "LAVA_JOB=" + str(path))
    assert proc.returncode != 0 and proc.stdout == b""
    [line] = errors(proc.stderr)
    assert says.format(path=path, folder=path.parent) in line, line
    # What was there is left as it was, and nothing is added.
    assert list(tmp_path.rglob("*")) == ([path] if path.parent.is_dir() else [])
    if path.exists():
        assert path.read_text() == "notes\n"
