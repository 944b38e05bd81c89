"""The board farm's job: run here with Debian's dispatcher, failing the
right case when the board does not print what it should (and saying why),
and valid for a lab that serves its files.  The dispatcher gets root as
it can here; where it cannot, its tests are skipped, saying why."""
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

from support.builds import BOARD_TARGETS, ROOT, file_server, get_variant, leftovers, make
from front.lava.results import CASE_FAILED, LAB_FAILED
from front.lava.root import root_way
from support.farm import bad_sum, junit_cases, leave_out, says_of, services, wrong_line

RUN = ["/usr/bin/python3", "-m", "front.lava.run"]
PASSED = b"undula: pass\nordino: pass\n2 passed, 0 failed\n"
SYSTEM_WORKDIR = Path("/var/lib/lava")
WAY, NO_ROOT = root_way()
# The tests that start the dispatcher.
dispatcher = pytest.mark.skipif(WAY is None, reason="the dispatcher cannot run here: %s"
                                % NO_ROOT)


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


@dispatcher
@pytest.mark.parametrize("target", BOARD_TARGETS)
def test_job_runs_here_both_cases_pass_and_nothing_is_left(target, private, tmp_path):
    before, workdir_before = services(), SYSTEM_WORKDIR.exists()
    packages_before = {p: installed(p) for p in ("lava-dispatcher", "lava-dispatcher-host")}
    units_before = units_enabled()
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
    # The run (its install step too) installed none of the packages that
    # would enable and start the worker's services, whether the machine
    # has them or not, and enabled nothing: the dispatcher ran from the
    # cache.
    assert {p: installed(p) for p in packages_before} == packages_before
    assert units_enabled() == units_before
    assert SYSTEM_WORKDIR.exists() == workdir_before


def test_program_chooses_what_the_job_runs(reference_build, private, tmp_path):
    job = tmp_path / "job.yaml"
    proc = make("armel", "run", "ON=lava", "PROGRAM=ordino", "LAVA_JOB=" + str(job),
                env=dict(os.environ, TMPDIR=str(private)))
    assert (proc.returncode, proc.stdout) == (0, b"ordino: pass\n1 passed, 0 failed\n"), \
        proc.stderr.decode()
    assert "board.console=ordino\"" in job.read_text()
    assert leftovers(private) == ([], [])


def leave_case_out(program):
    def change(job):
        test = job["actions"][2]["test"]
        test["interactive"] = [c for c in test["interactive"] if c["name"] != program]
    return change


# A fault of the job or of the board, the cases it must fail, and what the
# run says of the failed one: the job itself still completes.
FAULTS = [
    ("wrong expected line", wrong_line, b"undula: fail\nordino: pass\n",
     ["expected, not seen: Value of PI is: 3.141591",
      "printed instead:    Value of PI is: 3.141590"]),
    ("undula left out", leave_out("undula"), b"undula: fail\nordino: pass\n",
     ["undula never started"]),
    ("ordino left out", leave_out("ordino"), b"undula: pass\nordino: fail\n",
     ["ordino never started"]),
    ("ordino's case left out", leave_case_out("ordino"), b"undula: pass\nordino: missing\n",
     ["the job has no case for ordino"]),
]


def run_changed(target, change, private, folder):
    """The run of make lava-job's job with a fault, at folder/job.yaml."""
    path = folder / "job.yaml"
    job = write_job(target, path)
    change(job)
    path.write_text(yaml.safe_dump(job, sort_keys=False))
    return run_job(path, private)


@dispatcher
@pytest.mark.parametrize("target", BOARD_TARGETS)
@pytest.mark.parametrize("fault,change,cases,says", FAULTS, ids=[f[0] for f in FAULTS])
def test_fault_fails_its_own_case_and_says_why(target, fault, change, cases, says, private,
                                              tmp_path):
    proc = run_changed(target, change, private, tmp_path)
    assert proc.returncode == CASE_FAILED, proc.stderr.decode()
    assert proc.stdout == cases + b"1 passed, 1 failed\n"
    lines = proc.stderr.decode().splitlines()
    assert says == says_of(proc.stderr.decode()), lines
    assert lines[-2:] == ["lava: the dispatcher's log: %s" % (tmp_path / "job-log.yaml"),
                          "lava: the cases as JUnit XML: %s" % (tmp_path / "job-junit.xml")]
    assert b"incomplete" not in proc.stderr
    # CI reads the same cases, the failed one with the same reason.
    outcomes = dict(line.split(": ") for line in proc.stdout.decode().splitlines()[:2])
    found = junit_cases(tmp_path / "job-junit.xml")
    assert {name: kind for name, (kind, _) in found.items()} == {
        name: None if outcome == "pass" else "Failure" for name, outcome in outcomes.items()}
    [text] = [text for kind, text in found.values() if kind]
    assert text.splitlines() == says
    assert leftovers(private) == ([], [])


@dispatcher
@pytest.mark.parametrize("target", BOARD_TARGETS[:1])
def test_an_incomplete_job_ends_with_the_labs_status(target, private, tmp_path):
    proc = run_changed(target, bad_sum, private, tmp_path)
    assert proc.returncode == LAB_FAILED, proc.stderr.decode()
    assert proc.stdout == b"undula: not run\nordino: not run\n0 passed, 2 failed\n"
    lines = proc.stderr.decode().splitlines()
    [incomplete] = [line for line in lines if line.startswith("lava: the job is incomplete: ")]
    assert "sha256" in incomplete
    assert says_of(proc.stderr.decode()) == ["the job ended before its case ran"] * 2
    assert "" not in lines
    found = junit_cases(tmp_path / "job-junit.xml")
    assert found["job"][0] == "Error" and "sha256" in found["job"][1]
    assert found["undula"][0] == found["ordino"][0] == "Failure"


def emulators(private):
    return subprocess.run(["pgrep", "-af", str(private)], capture_output=True,
                          text=True).stdout.splitlines()


@dispatcher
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


@pytest.fixture
def lab(tmp_path):
    """A lab's file server on 127.0.0.1: its folder, and its URL."""
    site = tmp_path / "site"
    site.mkdir()
    with file_server(site) as url:
        yield site, url + "undula/"


def image_urls(job):
    deploy = job["actions"][0]["deploy"]
    files = deploy.get("images") or {k: deploy[k] for k in ("kernel", "dtb", "ramdisk")}
    return {k: f["url"] for k, f in files.items()}


# The emulated board's kernel is the one unpacked ahead of its boot.
QEMU_FILES = ("uImage", "vexpress-v2p-ca9.dtb", "initramfs.cpio")
BBB_FILES = ("vmlinuz", "am335x-boneblack.dtb", "initramfs.cpio")


def publish(target, site, names):
    """The lab's server holds these of the build's files."""
    settings = get_variant(target).settings
    (site / "undula").mkdir()
    for name in names:
        source = {"initramfs.cpio": settings["INITRD"], "uImage": settings["BOOT_KERNEL"]}.get(
            name, Path(settings["KERNEL"]).parent / name)
        shutil.copy(ROOT / source, site / "undula" / name)


def errors(stderr):
    """The lines of stderr that are not make's own note of a failed rule."""
    return [line for line in stderr.decode().splitlines()
            if not re.match(r"make(\[\d+\])?: \*\*\* ", line)]


@dispatcher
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


@dispatcher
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
@pytest.mark.parametrize("url", [
    "-o/etc/passwd", "http://files example/", "ftp://files/",
    # What would change what the job's URLs mean: a fragment (every file
    # fetched as /pub), a query, credentials in a public job, a terminal's
    # escape, a relative path, no host.
    "http://127.0.0.1/pub#", "http://files/pub?sig=x", "https://u:pass@files/x/",
    "http://files/\x1b[2Jx/", "file:board/Debug/", "file://files/x/", "https:///x/",
    "http://files:99999/x/"])
def test_lava_job_refuses_a_url_it_cannot_name_files_under(url, tmp_path):
    proc = make(BOARD_TARGETS[0], "lava-job", "LAVA_JOB=" + str(tmp_path / "job.yaml"),
                "LAVA_URL=" + url)
    assert proc.returncode != 0
    [line] = proc.stderr.splitlines()
    assert b"': use an http://, https:// or file:// URL" in line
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


@pytest.mark.skipif(not BOARD_TARGETS, reason="no ARM variant under test")
@pytest.mark.parametrize("url", [None, "https://files.example/undula/armel/"],
                         ids=["file URLs", "LAVA_URL"])
def test_lava_job_says_what_to_publish_where_and_names_each_device(url, tmp_path):
    target = BOARD_TARGETS[0]
    settings = get_variant(target).settings
    commit = subprocess.run(["git", "rev-parse", "HEAD"], cwd=ROOT, capture_output=True,
                            text=True).stdout.strip() or "unknown"
    names = set()
    for device, kernel, dtb in [("qemu", "BOOT_KERNEL", "DTB"),
                                ("beaglebone-black", "KERNEL", "BBB_DTB")]:
        path = tmp_path / ("%s.yaml" % device)
        proc = make(target, "lava-job", "LAVA_JOB=" + str(path), "LAVA_DEVICE=" + device,
                    *(["LAVA_URL=" + url] if url else []))
        assert proc.returncode == 0, proc.stderr.decode()
        job = yaml.safe_load(path.read_text())
        names.add(job["job_name"])
        assert job["metadata"]["variant"] == target
        assert job["metadata"]["configuration"] == "Debug"
        assert job["metadata"]["commit"].startswith(commit)
        files = [settings[k] for k in (kernel, dtb, "INITRD")]
        said = proc.stdout.decode().splitlines()
        if url is None:
            assert "file:// URLs, which serve this machine only" in said[0], said
            assert "give its URL as LAVA_URL" in said[0], said
            assert said[1:] == ["  " + f for f in files]
        else:
            # What it says to publish where is what the job fetches.
            assert "publish these there" in said[0], said
            assert said[1:] == ["  %s -> %s%s" % (f, url, os.path.basename(f)) for f in files]
            assert sorted(image_urls(job).values()) == \
                sorted(url + os.path.basename(f) for f in files)
    assert len(names) == 2, names


@dispatcher
@pytest.mark.parametrize("target", BOARD_TARGETS[:1])
def test_a_run_killed_with_kill_9_leaves_no_dispatcher(target, private, tmp_path):
    # make and the front end die at once, with no time to clean up.
    proc = subprocess.Popen(["make", "-s", "--no-print-directory", "TARGET=" + target, "run",
                             "ON=lava", "LAVA_JOB=" + str(tmp_path / "job.yaml")], cwd=ROOT,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            start_new_session=True, env=dict(os.environ, TMPDIR=str(private)))
    try:
        deadline = time.monotonic() + 120
        while not any("qemu-system-arm" in line for line in emulators(private)):
            assert proc.poll() is None and time.monotonic() < deadline, proc.stderr.read()
            time.sleep(0.1)
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    # The dispatcher, its emulator and its private folder go, long before
    # the job's own timeout.
    deadline = time.monotonic() + 60
    while leftovers(private) != ([], []) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert leftovers(private) == ([], [])


@dispatcher
@pytest.mark.parametrize("target", BOARD_TARGETS[:1])
def test_makes_writing_other_jobs_there_leave_a_run_its_own(target, private, tmp_path):
    path = tmp_path / "job.yaml"
    done = threading.Event()

    def write_others(n):
        # Jobs whose files are not there: a run that took one fails at once.
        while not done.is_set():
            make(target, "lava-job", "LAVA_JOB=" + str(path),
                 "LAVA_URL=file://%s/other%d/" % (tmp_path, n))
    writers = [threading.Thread(target=write_others, args=(n,)) for n in range(2)]
    for writer in writers:
        writer.start()
    try:
        proc = make(target, "run", "ON=lava", "LAVA_JOB=" + str(path),
                    env=dict(os.environ, TMPDIR=str(private)))
    finally:
        done.set()
        for writer in writers:
            writer.join()
    assert (proc.returncode, proc.stdout) == (0, PASSED), proc.stderr.decode()
    assert leftovers(private) == ([], [])


# Where a command is refused: a stand-in for it on PATH that fails as it
# fails there.
REFUSED = {"unshare": "unshare: unshare failed: Operation not permitted",
           "sudo": "sudo: a password is required"}


def refusing(folder, *names):
    """An environment whose PATH refuses these commands."""
    folder.mkdir(mode=0o755)
    for name in names:
        path = folder / name
        path.write_text("#!/bin/sh\necho '%s' >&2\nexit 1\n" % REFUSED[name])
        path.chmod(0o755)
    return dict(os.environ, PATH="%s:%s" % (folder, os.environ.get("PATH", os.defpath)))


def sudo_works():
    return subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode == 0 \
        if shutil.which("sudo") else False


@dispatcher
@pytest.mark.parametrize("target", BOARD_TARGETS[:1])
def test_where_user_namespaces_are_refused_the_dispatcher_runs_as_root(target, private,
                                                                      tmp_path):
    # As root, or through sudo -n: a real run either way.
    if os.geteuid() != 0 and not sudo_works():
        pytest.skip("neither root nor sudo -n here")
    env = dict(refusing(tmp_path / "bin", "unshare"), TMPDIR=str(private))
    proc = make(target, "run", "ON=lava", "LAVA_JOB=" + str(tmp_path / "job.yaml"), env=env)
    assert (proc.returncode, proc.stdout) == (0, PASSED), proc.stderr.decode()
    # What it ran as root is gone, files and processes.
    assert leftovers(private) == ([], [])


def as_a_user(command):
    """The command as a user other than root, who may still read the
    checkout (the front end is imported from it): as it is, when not root."""
    if os.geteuid() != 0:
        return command
    setpriv = shutil.which("setpriv")
    if not setpriv:
        pytest.skip("no setpriv to drop root")
    return [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
            "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search"] + command


NO_WAY = ("the dispatcher needs root, and this user has no user namespace (%s) and no "
          "sudo -n (%s): allow unprivileged user namespaces" % (REFUSED["unshare"],
                                                                 REFUSED["sudo"]))


@pytest.mark.skipif(not BOARD_TARGETS, reason="no ARM variant under test")
def test_where_the_dispatcher_cannot_get_root_one_line_says_what_to_allow(tmp_path):
    env = refusing(tmp_path / "bin", "unshare", "sudo")
    proc = subprocess.run(as_a_user(["make", "--no-print-directory", "TARGET=" + BOARD_TARGETS[0],
                                     "run", "ON=lava"]),
                          cwd=ROOT, capture_output=True, text=True, timeout=120, env=env)
    # Before anything is built or started.
    assert (proc.returncode, proc.stdout) == (2, "")
    [line] = proc.stderr.splitlines()
    assert "ON 'lava': " + NO_WAY in line and line.endswith("or run as root.  Stop."), line
    # Called on its own, the dispatcher's runner says the same.
    job = tmp_path / "job.yaml"
    write_job(BOARD_TARGETS[0], job)
    job.chmod(0o644)
    proc = subprocess.run(as_a_user([*RUN, str(job), "undula", "ordino"]), cwd=ROOT,
                          capture_output=True, text=True, timeout=120, env=env)
    assert (proc.returncode, proc.stdout) == (LAB_FAILED, "")
    [line] = proc.stderr.splitlines()
    assert line.startswith("lava: " + NO_WAY), line
    # The suite skips the dispatcher's tests, saying why in its summary.
    proc = subprocess.run(as_a_user(["/usr/bin/python3", "-m", "pytest", "-rs", "-q", "-p",
                                     "no:cacheprovider", "tests/boot/test_lava.py", "-k",
                                     "test_job_runs_here"]),
                          cwd=ROOT, capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "SKIPPED" in proc.stdout and "the dispatcher cannot run here: " + NO_WAY \
        in proc.stdout, proc.stdout
