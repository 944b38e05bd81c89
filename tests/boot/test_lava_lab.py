"""A private lab here (a LAVA server, its scheduler and publisher, one
worker with qemu devices, the database): make lava-publish lays out the
files a lab's jobs fetch, make run ON=lava LAVA_SERVER= submits the job to
the lab, waits for it and reports its cases, and every fault is one line
naming the server.  The tests that need a lab are in four groups, each
with a lab of its own, started once by the worker that runs the group: the
cases' jobs submitted at once, which run side by side on its devices; the
server going away for seconds; the server away past the bound; the jobs
canceled or never started.  So no group takes much longer than a lab's
start and its longest jobs."""
import contextlib
import hashlib
import os
import shutil
import re
import signal
import socket
import subprocess
import tempfile
import time
import xmlrpc.client
from pathlib import Path

import pytest
import yaml

from support.builds import (BOARD_TARGETS, BUILDS, REFERENCE, ROOT, file_server, get_variant, make,
                            shared_base)
from support import lava_lab
from front.lava.results import CASE_FAILED, LAB_FAILED
from support.farm import bad_sum, junit_cases, leave_out, says_of, wrong_line

RUN = ["/usr/bin/python3", "-m", "front.lava.server"]
PASSED = b"undula: pass\nordino: pass\n2 passed, 0 failed\n"
# A job through the lab takes some seconds, more while the rest of the
# suite runs.
TIMEOUT = 300


@pytest.fixture(scope="session")
def build():
    """The first ARM build under test."""
    found = [b.split(":") for b in BUILDS if b.split(":")[0] in BOARD_TARGETS]
    if not found:
        pytest.skip("no ARM variant under test")
    return get_variant(*found[0])


def url_of(site, build):
    return "%s%s/%s/" % (site[1], build.name, build.config)


@pytest.fixture(scope="session")
def site(build, tmp_path_factory):
    """make lava-publish's folder, served on 127.0.0.1 as a lab's file
    server serves it: its folder and base URL."""
    folder = tmp_path_factory.mktemp("site")
    proc = make(build.name, "lava-publish", "DEST=" + str(folder), "CONFIG=" + build.config)
    assert proc.returncode == 0, proc.stderr.decode()
    with file_server(folder) as url:
        yield folder, url


@pytest.fixture(scope="session")
def silent_port():
    """A port on 127.0.0.1 that takes connections and never answers."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        yield s.getsockname()[1]


def on_lab(name):
    """A test of the named lab's group, which one worker runs in turn."""
    return pytest.mark.parametrize("lab", [pytest.param(
        name, marks=pytest.mark.xdist_group("lava-lab-" + name))], indirect=True)


@pytest.fixture(scope="session")
def shared_labs(tmp_path_factory):
    """A private folder the session's labs share, in every worker: the
    session's base folder, above each worker's own under pytest-xdist."""
    folder = shared_base(tmp_path_factory) / "labs"
    folder.mkdir(mode=0o700, exist_ok=True)
    return folder


@pytest.fixture(scope="session")
def lab(build, shared_labs, request):
    """The group's own lab (request.param names the group), its database a
    copy of the one the session's labs share.  It is the first fixture of
    each group's first test, and the job its tests submit is made while it
    starts."""
    why = lava_lab.unavailable()
    if why:
        pytest.skip(why)
    cache = ROOT / build.settings["LAB_CACHE"]
    lab = lava_lab.Lab(str(cache), shared=str(shared_labs))
    with lava_lab.starting(lab) as ready:
        request.getfixturevalue("job")
        ready()
        yield lab


@pytest.fixture(scope="session")
def identities(lab, silent_port, tmp_path_factory):
    """XDG_CONFIG_HOME with a lavacli configuration: the lab's identity, and
    others that fail."""
    home = tmp_path_factory.mktemp("xdg")
    config = lab.lavacli_config("lab")
    good = config["lab"]
    # Another first character: the token may start with any.
    first = "y" if good["token"].startswith("x") else "x"
    config["wrong-token"] = dict(good, token=first + good["token"][1:])
    config["down"] = dict(good, uri="http://127.0.0.1:1/RPC2")
    config["silent"] = dict(good, uri="http://127.0.0.1:%d/RPC2" % silent_port, timeout=2)
    (home / "lavacli.yaml").write_text(yaml.safe_dump(config))
    return home


@pytest.fixture(scope="session")
def job(build, site, tmp_path_factory):
    """make lava-job's job for the published files."""
    path = tmp_path_factory.mktemp("job") / "job.yaml"
    proc = make(build.name, "lava-job", "CONFIG=" + build.config, "LAVA_JOB=" + str(path),
                "LAVA_URL=" + url_of(site, build))
    assert proc.returncode == 0, proc.stderr.decode()
    return path


def changed(job, change, folder):
    """A copy of the job with a fault."""
    definition = yaml.safe_load(job.read_text())
    change(definition)
    path = folder / "job.yaml"
    path.write_text(yaml.safe_dump(definition, sort_keys=False))
    return path


def submit(job, identities, identity="lab", timeout=str(TIMEOUT), **env):
    """The front end's run of the job on the identity's server; it keeps
    its log and JUnit XML beside the job."""
    proc = subprocess.Popen([*RUN, str(job), "undula", "ordino"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=ROOT, start_new_session=True, env=dict(
                                os.environ, XDG_CONFIG_HOME=str(identities),
                                LAVA_SERVER=identity, LAVA_TIMEOUT=timeout, **env))
    proc.job = job
    return proc


# A fault of the job, the cases it fails and what the run says of the
# failed one, from the server's log: the job itself completes.
FAULTS = {
    "wrong expected line": (wrong_line, b"undula: fail\nordino: pass\n1 passed, 1 failed\n",
                            ["expected, not seen: Value of PI is: 3.141591",
                             "printed instead:    Value of PI is: 3.141590"]),
    "undula left out": (leave_out("undula"), b"undula: fail\nordino: pass\n1 passed, 1 failed\n",
                        ["undula never started"]),
}


@pytest.fixture(scope="session")
def submitted(lab, build, site, job, identities, tmp_path_factory):
    """Every job of the cases below, submitted at once, so that the lab runs
    them side by side: each one's process, by name."""
    written = tmp_path_factory.mktemp("job") / "job.yaml"
    procs = {"passes": subprocess.Popen(
        ["make", "-s", "--no-print-directory", "TARGET=" + build.name, "CONFIG=" + build.config,
         "run", "ON=lava", "LAVA_SERVER=lab", "LAVA_URL=" + url_of(site, build),
         "LAVA_JOB=%s" % written, "LAVA_TIMEOUT=%d" % TIMEOUT],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=ROOT, start_new_session=True,
        env=dict(os.environ, XDG_CONFIG_HOME=str(identities)))}
    procs["passes"].job = written
    for name, (change, _, _) in FAULTS.items():
        procs[name] = submit(changed(job, change, tmp_path_factory.mktemp("job")), identities)
    procs["incomplete"] = submit(changed(job, bad_sum, tmp_path_factory.mktemp("job")),
                                 identities)
    procs["past the bound"] = submit(job, identities, timeout="1")
    yield procs
    # A run still going (the suite was interrupted) cancels its job.
    for proc in procs.values():
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
    for proc in procs.values():
        proc.communicate(timeout=TIMEOUT)


def finish(submitted, name, lab):
    """The status, output and errors of a submitted job's run (asked for
    again, the same)."""
    proc = submitted[name]
    if not hasattr(proc, "ended"):
        try:
            out, err = proc.communicate(timeout=TIMEOUT + 60)
        except subprocess.TimeoutExpired:
            pytest.fail("%s: no end within %d s; the lab's logs:\n%s"
                        % (name, TIMEOUT, lab.tails()))
        proc.ended = proc.returncode, out, err.decode()
    return proc.ended


# What a run says as it goes: the job's URL, each state it is seen in, a
# server that stops and starts answering, the files it keeps.
PROGRESS = re.compile(r"lava: job \d+: (http://\S+|queued( behind \d+)?|scheduled on \S+, not "
                      r"started|running on \S+|canceling on \S+|finished \(\w+\)|.* asking "
                      r"again until LAVA_TIMEOUT|the server answers again)|lava: the job's "
                      r"log: \S+ \(http://\S+\)|lava: the cases as JUnit XML: \S+")


def fault_lines(stderr):
    """What a run said, less its progress, what it said of each case and
    make's note of a failed rule."""
    return [line for line in stderr.splitlines()
            if not PROGRESS.fullmatch(line) and not line.startswith("    ") and
            not re.fullmatch(r"make(\[\d+\])?: \*\*\* .*", line)]


def states(stderr):
    """The states a run said its job was in, one word each."""
    return [line.split(": ", 2)[2].split()[0] for line in stderr.splitlines()
            if PROGRESS.fullmatch(line) and re.match(r"lava: job \d+: (?!http)[a-z]", line)]


def kept(job, stderr, lab):
    """The log and the JUnit XML a run kept beside the job, as it named
    them: the log's records, and the cases CI reads."""
    log, junit = job.with_name(job.stem + "-log.yaml"), job.with_name(job.stem + "-junit.xml")
    job_id = int(stderr.split()[2].rstrip(":"))
    assert "lava: the job's log: %s (%sscheduler/job/%d/log_file/plain)" % (
        log, lab.url, job_id) in stderr.splitlines()
    assert "lava: the cases as JUnit XML: %s" % junit in stderr.splitlines()
    return yaml.safe_load(log.read_text()), junit_cases(junit)


def outcomes(out):
    """The cases a run printed: name -> outcome."""
    return dict(line.split(": ") for line in out.decode().splitlines()[:-1])


def test_publish_lays_out_each_build_with_its_sums(build, site):
    folder = site[0] / build.name / build.config
    settings = build.settings
    sums = dict(reversed(line.split("  ")) for line in
                (folder / "SHA256SUMS").read_text().splitlines())
    assert sorted(sums) == sorted(["vmlinuz", "uImage", "vexpress-v2p-ca9.dtb",
                                   "am335x-boneblack.dtb", "initramfs.cpio"])
    for name, digest in sums.items():
        assert hashlib.sha256((folder / name).read_bytes()).hexdigest() == digest
    assert (folder / "initramfs.cpio").read_bytes() == (ROOT / settings["INITRD"]).read_bytes()


@on_lab("jobs")
@pytest.mark.parametrize("identity,says", [
    ("down", "cannot be reached: Connection refused"),
    ("silent", "does not answer within 2 s"),
    ("wrong-token", "refuses the identity's username and token"),
    ("nowhere", "no such identity in"),
])
def test_a_server_it_cannot_use_fails_in_one_line(lab, submitted, job, identities, identity,
                                                  says):
    """Tried while the group's jobs run (it needs none of them)."""
    proc = submit(job, identities, identity)
    out, err = proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == LAB_FAILED
    assert out == b""
    [line] = err.decode().splitlines()
    assert line.startswith("lava: ") and says in line and "'%s'" % identity in line
    assert lab.token[1:] not in line


@on_lab("jobs")
def test_a_submitted_job_passes_both_cases(lab, submitted, identities):
    status, out, err = finish(submitted, "passes", lab)
    assert status == 0, err
    assert out == PASSED
    # The job's URL on the lab, its states, the files kept, and nothing
    # else; never the token.
    assert fault_lines(err) == []
    assert "lava: job " in err and lab.url + "scheduler/job/" in err
    assert lab.token not in err + out.decode()
    # The first look may find it queued (behind more jobs, then fewer) or
    # already on its device, as the scheduler was quick: the states come
    # in their order.
    said = states(err)
    assert said[-2:] == ["running", "finished"], err
    order = ["queued", "scheduled", "running", "finished"]
    assert said == sorted(said, key=order.index), err
    assert re.search(r"\nlava: job \d+: running on qemu-\d\d\n", err)
    assert "finished (Complete)" in err
    log, cases = kept(submitted["passes"].job, err, lab)
    console = [r.get("msg") for r in log if r.get("lvl") == "target"]
    assert {"@board: end undula exit 0", "@board: end ordino exit 0"} <= set(console)
    assert cases == {"undula": (None, None), "ordino": (None, None)}


@on_lab("jobs")
@pytest.mark.parametrize("fault", FAULTS)
def test_a_fault_fails_its_own_case_alone_and_says_why(submitted, lab, fault):
    status, out, err = finish(submitted, fault, lab)
    assert status == CASE_FAILED, err
    assert out == FAULTS[fault][1]
    assert says_of(err) == FAULTS[fault][2]
    [line] = fault_lines(err)
    assert line.endswith(": a case failed") and "LAVA server 'lab'" in line
    # The log kept here is the server's, and CI reads the same cases, the
    # failed one with the same reason.
    _, cases = kept(submitted[fault].job, err, lab)
    assert {name: kind for name, (kind, _) in cases.items()} == {
        name: None if outcome == "pass" else "Failure" for name, outcome in outcomes(out).items()}
    assert cases["undula"][1].splitlines() == FAULTS[fault][2]


@on_lab("jobs")
def test_an_incomplete_job_fails_in_one_line(submitted, lab):
    status, out, err = finish(submitted, "incomplete", lab)
    assert status == LAB_FAILED
    assert out.endswith(b"0 passed, 2 failed\n")
    [line] = fault_lines(err)
    assert "LAVA server 'lab'" in line and "is incomplete" in line and "sha256" in line
    # The whole message and nothing after it.
    assert err.endswith(line + "\n")
    _, cases = kept(submitted["incomplete"].job, err, lab)
    assert cases["job"][0] == "Error" and "sha256" in cases["job"][1]


def proxy(lab):
    return xmlrpc.client.ServerProxy(lab.rpc_url(with_token=True), allow_none=True)


def job_state(lab, job_id):
    job = proxy(lab).scheduler.jobs.show(job_id)
    return job["state"], job["health"]


def wait_until_finished(lab, job_id):
    deadline = time.monotonic() + TIMEOUT
    while job_state(lab, job_id)[0] != "Finished":
        assert time.monotonic() < deadline
        time.sleep(0.5)
    return job_state(lab, job_id)


@on_lab("jobs")
def test_a_job_past_the_bound_is_canceled_in_one_line(submitted, lab):
    status, out, err = finish(submitted, "past the bound", lab)
    assert status == LAB_FAILED
    assert out == b""
    [line] = fault_lines(err)
    assert "LAVA server 'lab'" in line and "did not finish within 1 s" in line
    assert line.endswith(": canceled it")
    job_id = int(err.split()[2].rstrip(":"))
    assert wait_until_finished(lab, job_id) == ("Finished", "Canceled")


@on_lab("cancel")
@pytest.mark.parametrize("by", ["ctrl-c", "the server"])
def test_a_canceled_job_is_canceled_on_the_server(lab, job, identities, by):
    proc = submit(job, identities)
    line = proc.stderr.readline().decode()
    job_id = int(line.split()[2].rstrip(":"))
    deadline = time.monotonic() + TIMEOUT
    while job_state(lab, job_id)[0] != "Running":
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.5)
    if by == "ctrl-c":
        proc.send_signal(signal.SIGINT)
    else:
        proxy(lab).scheduler.jobs.cancel(job_id)
    out, err = proc.communicate(timeout=TIMEOUT)
    [line] = fault_lines(err.decode())
    if by == "ctrl-c":
        assert proc.returncode == 128 + signal.SIGINT
        assert line.endswith("canceled on the server")
    else:
        assert proc.returncode == LAB_FAILED
        assert line.endswith("was canceled") and "LAVA server 'lab'" in line
    assert wait_until_finished(lab, job_id) == ("Finished", "Canceled")


def job_id_of(proc):
    """The job's id, from the first line of the run's."""
    return int(proc.stderr.readline().decode().split()[2].rstrip(":"))


def wait_for_state(lab, job_id, state, proc):
    deadline = time.monotonic() + TIMEOUT
    while job_state(lab, job_id)[0] != state:
        assert time.monotonic() < deadline and proc.poll() is None
        time.sleep(0.5)


@pytest.fixture(scope="session")
def held(lab):
    """A tag only a device in maintenance has: a job that asks for it stays
    queued."""
    server = proxy(lab)
    server.scheduler.devices.add("qemu-held", "qemu", lava_lab.WORKER, None, None, True,
                                 "MAINTENANCE")
    server.scheduler.devices.tags.add("qemu-held", "held")
    return "held"


@on_lab("cancel")
def test_a_queued_jobs_timeout_says_it_never_started(job, identities, lab, held, tmp_path):
    path = changed(job, lambda definition: definition.update(tags=[held]), tmp_path)
    proc = submit(path, identities, timeout="3")
    out, err = proc.communicate(timeout=TIMEOUT)
    assert (proc.returncode, out) == (LAB_FAILED, b""), err
    err = err.decode()
    assert set(states(err)) == {"queued"}
    [line] = fault_lines(err)
    assert "did not finish within 3 s (LAVA_TIMEOUT): it never started, queued behind " in line
    assert line.endswith(": canceled it")
    assert wait_until_finished(lab, int(err.split()[2].rstrip(":"))) == ("Finished", "Canceled")


@contextlib.contextmanager
def server_away(lab):
    """The lab's server stopped, as a lab's goes away for a while; back on
    its port afterwards.  Its lab is the test's group's own, whose tests
    run one at a time: no other run sees it go."""
    lab.stop_server()
    try:
        yield
    finally:
        lab.restart_server()


def lines_until(proc, end):
    """What the run says up to the line that ends with END (and that one)."""
    said = []
    while not said or not said[-1].endswith(end + "\n"):
        said.append(proc.stderr.readline().decode())
        assert said[-1], "the run ended before it said '%s': %s" % (end, "".join(said))
    return "".join(said)


@on_lab("away")
def test_a_server_away_for_seconds_mid_wait_changes_nothing(lab, job, identities):
    """With V=1, the board's console followed through the outage too.  The
    server comes back once the run has found it away."""
    proc = submit(job, identities, V="1")
    job_id = job_id_of(proc)
    wait_for_state(lab, job_id, "Running", proc)
    with server_away(lab):
        said = lines_until(proc, ": asking again until LAVA_TIMEOUT")
    out, err = proc.communicate(timeout=TIMEOUT)
    err = said + err.decode()
    assert (proc.returncode, out) == (0, PASSED), err
    assert [line for line in fault_lines(err) if line.startswith("lava:")] == []
    # Each line of the console once, all before the job is seen finished.
    lines = err.splitlines()
    markers = ["@board: start undula", "@board: end undula exit 0", "@board: start ordino",
               "@board: end ordino exit 0"]
    assert [line for line in lines if line in markers] == markers, err
    assert lines.index(markers[-1]) < lines.index("lava: job %d: finished (Complete)" % job_id)
    # Refused, or, stopped while it answered the run, closed unanswered or
    # reset: the stop's moment against the run's requests is the kernel's.
    # (What came before the job was running was read already.)
    assert re.search(r"^lava: job %d: LAVA server 'lab' \(\S+\) cannot be reached: (Connection "
                     r"refused|Remote end closed connection without response|Connection reset "
                     r"by peer): asking again until LAVA_TIMEOUT$" % job_id, err, re.M), err
    assert "lava: job %d: the server answers again\n" % job_id in err


@on_lab("away-bound")
def test_a_server_away_past_the_bound_names_the_job_to_wait_for(lab, build, job, identities,
                                                               tmp_path):
    proc = submit(job, identities, timeout="6")
    job_id = job_id_of(proc)
    # Away before the job starts: a job that ended while its server was
    # away would have its dispatcher send its log again and again, at once.
    with server_away(lab):
        out, err = proc.communicate(timeout=TIMEOUT)
    assert (proc.returncode, out) == (LAB_FAILED, b"")
    [line] = fault_lines(err.decode())
    assert line.startswith("lava: job %d: LAVA server 'lab'" % job_id)
    assert "cannot be reached: Connection refused, past LAVA_TIMEOUT (6 s); the job, last " \
        in line
    assert line.endswith("goes on: wait for it again with make run ON=lava LAVA_SERVER=lab "
                         "LAVA_JOB_ID=%d (or lavacli -i lab jobs wait %d)" % (job_id, job_id))
    # The job went on, and the wait it names reports it, keeping its files
    # beside the job it names.
    resumed = tmp_path / "job.yaml"
    proc = make(build.name, "run", "ON=lava", "CONFIG=" + build.config, "LAVA_SERVER=lab",
                "LAVA_JOB_ID=%d" % job_id, "LAVA_JOB=%s" % resumed,
                env=dict(os.environ, XDG_CONFIG_HOME=str(identities)))
    assert (proc.returncode, proc.stdout) == (0, PASSED), proc.stderr.decode()
    assert kept(resumed, proc.stderr.decode(), lab)[1] == {"undula": (None, None),
                                                           "ordino": (None, None)}
    assert not resumed.exists()


def documented_statuses():
    """The statuses docs/board-farms.md gives make run ON=lava: the first
    words of each meaning -> status."""
    rows = re.findall(r"^\| `(\d+)` +\| ([^|]+?) +\|$",
                      (ROOT / "docs" / "board-farms.md").read_text(), re.M)
    return {" ".join(re.findall(r"[a-z]+", meaning)[:3]): int(status) for status, meaning in rows}


@on_lab("jobs")
def test_a_failed_case_and_an_unreachable_lab_end_as_documented(build, site, job, identities,
                                                               submitted, lab, tmp_path):
    statuses = documented_statuses()
    assert finish(submitted, "passes", lab)[0] == statuses["every case passed"]
    assert finish(submitted, "wrong expected line", lab)[0] == statuses["a case failed"]
    proc = submit(job, identities, "down")
    proc.communicate(timeout=TIMEOUT)
    assert proc.returncode == statuses["the lab failed"] != statuses["a case failed"]
    # make ends 2 for either, its last line naming the front end's.
    proc = make(build.name, "run", "ON=lava", "CONFIG=" + build.config, "LAVA_SERVER=down",
                "LAVA_URL=" + url_of(site, build), "LAVA_JOB=%s" % (tmp_path / "job.yaml"),
                env=dict(os.environ, XDG_CONFIG_HOME=str(identities)))
    assert proc.returncode == 2
    assert proc.stderr.decode().splitlines()[-1].endswith(
        ": run] Error %d" % statuses["the lab failed"])


@pytest.fixture
def refusals():
    """A folder of an unshare and a sudo that refuse, which nobody reads."""
    folder = Path(tempfile.mkdtemp(prefix="refusals."))
    try:
        folder.chmod(0o755)
        for name in ("unshare", "sudo"):
            (folder / name).write_text("#!/bin/sh\nexit 1\n")
            (folder / name).chmod(0o755)
        yield folder
    finally:
        shutil.rmtree(folder)


def test_where_a_dispatcher_cannot_get_root_the_lab_says_why(refusals):
    """Neither a user namespace nor sudo -n: the lab's tests are skipped
    with the reason."""
    drop = []
    if os.geteuid() == 0:
        if not shutil.which("setpriv"):
            pytest.skip("no setpriv to drop root")
        drop = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    done = subprocess.run(drop + ["/usr/bin/python3", "-c", "import lava_lab; "
                                  "print(lava_lab.unavailable())"],
                          cwd=ROOT / "tests" / "support", capture_output=True, text=True,
                          env=dict(os.environ, PATH="%s:/usr/bin:/bin" % refusals))
    if "ModuleNotFoundError" in done.stderr or "Permission denied" in done.stderr:
        pytest.skip("nobody cannot read the checkout")
    assert done.returncode == 0, done.stderr
    assert "needs root" in done.stdout and "sudo -n" in done.stdout


@pytest.mark.parametrize("args,says", [
    (["run", "ON=lava", "LAVA_SERVER=lab"], "LAVA_SERVER 'lab': a lab's worker fetches"),
    (["lava-publish"], "DEST: make lava-publish lays the files out there"),
])
def test_what_a_lab_needs_is_asked_for_before_anything_starts(args, says):
    proc = make(REFERENCE, *args)
    assert proc.returncode == 2
    [line] = proc.stderr.decode().splitlines()
    assert says in line


@on_lab("jobs")
def test_the_labs_database_is_reached_by_its_own_user_alone(lab):
    """Its socket's folder is the lab's user's, 0700; under root, nobody
    (whose processes are many) is refused at it."""
    st = os.stat(lab.db)
    assert (st.st_uid, st.st_mode & 0o777) == (os.geteuid(), 0o700)
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("another user is tried only as root, with setpriv")
    connect = "import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])"
    done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           "/usr/bin/python3", "-c", connect,
                           os.path.join(lab.db, ".s.PGSQL.5432")],
                          capture_output=True, text=True)
    assert done.returncode != 0 and "PermissionError" in done.stderr, done.stderr


@pytest.mark.parametrize("name,value", [("extra_options", ["-D /root/PWNED"]),
                                        ("netdevice", "user -D /root/PWNED"),
                                        ("model", "model=lan9118 -D /root/PWNED")])
def test_a_jobs_own_qemu_options_never_reach_the_labs_emulator(build, tmp_path, name, value):
    import jinja2
    types = ROOT / build.settings["LAB_CACHE"] / "device-types"
    if not types.is_dir():
        pytest.skip("no lab in the cache (make test fetches it)")
    (tmp_path / "device.jinja2").write_text(lava_lab.device(0))
    env = jinja2.Environment(loader=jinja2.FileSystemLoader([str(tmp_path), str(types)]),
                             trim_blocks=True, autoescape=False)
    rendered = env.get_template("device.jinja2").render(**{name: value})
    assert "PWNED" not in rendered
    assert "-net user,restrict=on" in rendered and "pl041.audiodev=none" in rendered
