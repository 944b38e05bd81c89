"""A private board farm's lab on this machine, for the tests: a LAVA
server (its web and XML-RPC service, scheduler and publisher), one worker
with qemu devices, and the database, all from Debian's packages unpacked
into the cache by board/fetch lab, none of them installed as a service.

The database listens on a Unix socket in a private folder (no TCP); the
server and the publisher on 127.0.0.1 ports the kernel chose; the
publisher's internal streams on Unix sockets in the lab's folder.  Every
process runs in a session of its own and is ended, and every folder
removed, by stop(), whatever ended the lab.  The server's dispatcher
configuration names 127.0.0.1, so that the dispatcher looks for no
network; the worker runs each job's dispatcher as a local run does, with
root as the front end gets it (front/lava/root.py).

As root, the database server (which refuses root) runs as nobody in a
user namespace of its own, root outside it: only the lab's own user
reaches its socket, in a 0700 folder.

    python3 tests/support/lava_lab.py [CACHE]  starts a lab (from the board's
                                        cache's lab/), prints a lavacli
                                        configuration for it and waits
                                        for Ctrl-C
"""
import contextlib
import fcntl
import grp
import os
import pwd
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The checkout, whose front end the lab's own processes import too.
ROOT = os.path.dirname(os.path.dirname(HERE))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from front.child import Child  # noqa: E402
from front.proc import die_with_parent, free_port  # noqa: E402

# The lab's worker, its devices (several, so that jobs run side by side:
# the tests submit five at once) and the user whose token a client submits
# with.
WORKER = "lab-worker"
DEVICES = 5
USER = "lab"
# Seconds for the lab to come up: the database's first migration is most.
START_TIMEOUT = 120
# The worker asks the server for work each second (its default, 20 s,
# would be most of a job's time); the publisher wakes it at once anyway.
PING_INTERVAL = 1
PG = os.path.join("usr", "lib", "postgresql", "15", "bin")

SETTINGS = '''\
# The lab's server settings: its own folders, nothing of /etc or /var.
from lava_server.settings.common import *

SECRET_KEY = %(secret)r
DEBUG = False
ALLOWED_HOSTS = ["127.0.0.1"]
DATABASES = {"default": {"ENGINE": "django.db.backends.postgresql", "NAME": "postgres",
                         "USER": "lava", "HOST": %(db)r, "PORT": ""}}
STATIC_ROOT = %(static)r
MEDIA_ROOT = %(media)r
DJANGO_LOGFILE = %(log)r
DEVICES_PATH = %(devices)r
DEVICE_TYPES_PATHS = [%(device_types)r]
HEALTH_CHECKS_PATH = %(health)r
DISPATCHER_CONFIG_PATH = %(dispatcher)r
# Plain http on 127.0.0.1.
HTTPS_XML_RPC = False
SESSION_COOKIE_SECURE = False
CSRF_COOKIE_SECURE = False
# The lab's one worker is added with its token: no other registers itself.
WORKER_AUTO_REGISTER = False
# The publisher wakes the worker when a job is scheduled for it.
EVENT_NOTIFICATION = True
INTERNAL_EVENT_SOCKET = %(internal)r
EVENT_SOCKET = %(events)r

for (k, v) in update(globals()).items():
    globals()[k] = v
'''


# A device of the lab: the server's qemu template, each with its own MAC
# address, and every qemu option the template takes from a job's context
# set here, to the emulated board's: a device dictionary's value is the
# one the template sees, so a job's own (an option qemu would run with the
# worker's rights, -D FILE among them) never reaches the emulator.
DEVICE_VARS = ("arch", "machine", "cpu", "memory", "model", "netdevice", "extra_options",
               "monitor", "vga", "serial", "no_kvm")


def device(n):
    from front.lava.job import QEMU_CONTEXT
    pinned = dict(QEMU_CONTEXT, mac_addr="52:54:00:12:34:%02x" % (0x10 + n), monitor="none",
                  vga="", serial="", no_kvm=True)
    assert set(DEVICE_VARS) <= set(pinned)
    return "{% extends 'qemu.jinja2' %}\n" + "".join(
        "{%% set %s = %r %%}\n" % kv for kv in sorted(pinned.items()))


class Unavailable(Exception):
    """The lab cannot run here: why."""


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def patch_files(folder):
    """The server looks for a worker's dispatcher and environment files
    under /etc alone: the lab's are in its folder."""
    from lava_server import files
    files.File.KINDS["dispatcher"] = [os.path.join(folder, "dispatcher.d", "{name}.yaml")]
    files.File.KINDS["env"] = [os.path.join(folder, "env.yaml")]
    files.File.KINDS["env-dut"] = [os.path.join(folder, "env-dut.yaml")]


def wsgi():
    """The server's application for gunicorn, with the lab's files: loaded
    in each of its workers, which end with gunicorn's own process."""
    die_with_parent()
    from lava_server.wsgi import application
    patch_files(os.environ["LAB_FOLDER"])
    return application


def manage(argv):
    """A management command of the server, with the lab's files."""
    import django
    from django.core.management import execute_from_command_line
    django.setup()
    patch_files(os.environ["LAB_FOLDER"])
    execute_from_command_line(["lava-server"] + argv)


def populate(folder, devices):
    """The lab's database: its tables, the qemu device type, the worker and
    its devices, a user and its token (written to FOLDER/user-token)."""
    import django
    from django.core.management import call_command
    django.setup()
    patch_files(folder)
    from django.contrib.auth.models import User
    from linaro_django_xmlrpc.models import AuthToken
    call_command("migrate", verbosity=0)
    call_command("device-types", "add", "qemu")
    call_command("workers", "add", WORKER)
    for n in range(devices):
        call_command("devices", "add", "--device-type", "qemu", "--worker", WORKER,
                     device_name(n))
    user = User.objects.create_superuser(USER, "lab@127.0.0.1", secrets.token_hex(16))
    token = AuthToken.objects.create(user=user, description="the lab's client")
    write_private(os.path.join(folder, "user-token"), token.secret)
    from lava_scheduler_app.models import Worker
    write_private(os.path.join(folder, "worker-token"),
                  Worker.objects.get(hostname=WORKER).token)


def device_name(n):
    return "qemu-%02d" % (n + 1)


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def nobody():
    """The uid and gid of nobody, for the database server under root."""
    try:
        user = pwd.getpwnam("nobody")
    except KeyError:
        raise Unavailable("the database server refuses root, and there is no user nobody")
    try:
        gid = grp.getgrnam("nogroup").gr_gid
    except KeyError:
        gid = user.pw_gid
    return user.pw_uid, gid


def shared_database(cache, folder, devices):
    """FOLDER/database-N: a lab's database cluster with N devices, populated
    and stopped, and its tokens.  The first of the labs sharing FOLDER to
    ask makes it, the others wait on its lock, and each starts a copy: the
    tables' migration, most of a lab's start, runs once."""
    made = os.path.join(folder, "database-%d" % devices)
    with open(made + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isdir(made):
            staged = tempfile.mkdtemp(prefix="staged.", dir=folder)
            lab = Lab(cache, devices)
            try:
                lab.check()
                lab.write_files()
                lab.make_database()
                lab.stop_database()
                os.rename(os.path.join(lab.db, "data"), os.path.join(staged, "data"))
                for name in TOKENS:
                    os.rename(lab.path(name), os.path.join(staged, name))
            finally:
                lab.stop()
            os.rename(staged, made)
    return made


# What populate() writes beside the database: the client's and the
# worker's tokens.
TOKENS = ("user-token", "worker-token")


class Lab:
    def __init__(self, cache, devices=DEVICES, shared=None):
        """A lab from the CACHE's packages; with SHARED, a private folder of
        the labs that share one populated database (shared_database) and
        their compiled modules."""
        self.cache = os.path.abspath(cache)
        self.devices = devices
        self.shared = shared
        self.procs = []
        self.folders = []
        self.folder = self.private("lab.")
        self.db = None
        self.url = None
        self.ws_port = None
        self.token = None
        self.way = None

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def private(self, prefix):
        folder = tempfile.mkdtemp(prefix=prefix)        # mode 0700
        self.folders.append(folder)
        return folder

    # -- starting ---------------------------------------------------------

    def start(self):
        """Starts the lab; stops what it started when it cannot."""
        try:
            self.check()
            self.write_files()
            # The server and the publisher load while the database is made
            # (they reach it at their first request), the rest as soon as it
            # is up; none waits on another's start: the worker asks again
            # until the server answers.
            self.start_server()
            self.start_publisher()
            if self.shared:
                self.copy_database(shared_database(self.cache, self.shared, self.devices))
                self.start_database()
            else:
                self.make_database()
            with open(self.path("user-token")) as f:
                self.token = f.read()
            self.start_scheduler()
            self.start_worker()
            self.wait("the publisher", lambda: listening(self.ws_port))
            self.wait_for_devices()
        except BaseException:
            self.stop()
            raise
        return self

    def check(self):
        if not os.path.exists(os.path.join(self.cache, "bin", "lava-worker")):
            raise Unavailable("no lab in %s (board/fetch lab fetches it)" % self.cache)
        from front.board import parts
        from front.lava import root as lava_root
        parts.verify_part(self.cache, "lab")
        self.way = lava_root.root_way()[0]

    def make_database(self):
        """A new database, running, and populated."""
        self.init_database()
        self.start_database()
        self.run_python(["-m", "lava_lab", "--populate", self.folder, str(self.devices)])

    def copy_database(self, made):
        """A copy of shared_database()'s cluster and tokens, the lab's own."""
        subprocess.run(["cp", "-a", "--", os.path.join(made, "data"), self.db], check=True)
        for name in TOKENS:
            shutil.copy(os.path.join(made, name), self.path(name))

    def environ(self):
        # The cache is as its packages gave it: Python's compiled modules
        # go to a private folder, the labs' that share one, and are written
        # there even where the rest of the session writes none (each of the
        # lab's processes would compile the whole server again).
        env = dict(os.environ, LAB_FOLDER=self.folder, DJANGO_SETTINGS_MODULE="lab_settings",
                   PYTHONPATH=os.pathsep.join([self.path("conf"), ROOT, HERE,
                                               os.path.join(self.cache, "python")]),
                   PYTHONPYCACHEPREFIX=os.path.join(self.shared or self.folder, "pycache"))
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        return env

    def write_files(self):
        import yaml
        self.db = self.private("lab-db.")
        for sub in ("conf", "static", "media", "devices", "health-checks", "dispatcher.d",
                    "log", "worker", "bin"):
            os.mkdir(self.path(sub))
        values = {"secret": secrets.token_hex(32), "db": self.db,
                  "static": self.path("static"), "media": self.path("media"),
                  "log": self.path("log", "django.log"), "devices": self.path("devices"),
                  "device_types": os.path.join(self.cache, "device-types"),
                  "health": self.path("health-checks"),
                  "dispatcher": self.path("dispatcher.d"),
                  "internal": "ipc://" + self.path("internal-events"),
                  "events": "ipc://" + self.path("events")}
        with open(self.path("conf", "lab_settings.py"), "w") as f:
            f.write(SETTINGS % values)
        for n in range(self.devices):
            with open(self.path("devices", device_name(n) + ".jinja2"), "w") as f:
                f.write(device(n))
        with open(self.path("dispatcher.d", WORKER + ".yaml"), "w") as f:
            yaml.safe_dump({"dispatcher_ip": "127.0.0.1"}, f)
        # The worker finds lava-run on PATH: the lab's, which runs the
        # unpacked dispatcher as a local run does.
        with open(self.path("env.yaml"), "w") as f:
            yaml.safe_dump({"overrides": {"PATH": self.path("bin") + os.pathsep +
                                          os.environ.get("PATH", os.defpath)}}, f)
        with open(self.path("cache"), "w") as f:
            f.write(self.cache)
        # Its own path stays on the command line: the worker takes a job's
        # process for ended, and waits for it doing nothing else (no ping,
        # no cancel, no other job), while "lava-run" is not on it.
        run = self.path("bin", "lava-run")
        with open(run, "w") as f:
            f.write("#!/bin/sh\nexec /usr/bin/python3 -m lava_lab --dispatch %s \"$@\"\n"
                    % shlex.quote(run))
        os.chmod(run, 0o755)

    def database_user(self):
        """The command prefix that runs the database server's programs.
        Under root (which the server refuses), in a user namespace of its
        own as nobody there and root here: its files and socket folder stay
        root's and 0700, out of reach of every other user, nobody's
        processes among them."""
        if os.geteuid() != 0:
            return []
        uid, gid = nobody()
        if subprocess.run(["unshare", "--user", "--map-user=%d" % uid, "--map-group=%d" % gid,
                           "true"], capture_output=True).returncode != 0:
            raise Unavailable("the database server refuses root, and no user namespace can "
                              "be made for it here")
        # A change of user clears the parent death signal: setpriv sets it
        # again.
        return ["unshare", "--user", "--map-user=%d" % uid, "--map-group=%d" % gid, "--",
                "setpriv", "--pdeathsig=KILL", "--"]

    def init_database(self):
        pg = os.path.join(self.cache, PG)
        done = subprocess.run(self.database_user() + [
            os.path.join(pg, "initdb"), "-D", os.path.join(self.db, "data"), "-U", "lava",
            "-A", "trust", "-E", "UTF8", "--no-locale", "--no-sync"],
            capture_output=True, text=True, cwd=self.db)
        if done.returncode != 0:
            raise Unavailable("the database could not be made: %s" %
                              (done.stderr.strip().splitlines() or ["?"])[-1])

    def start_database(self):
        pg = os.path.join(self.cache, PG)
        data = os.path.join(self.db, "data")
        self.spawn("database", self.database_user() + [
            os.path.join(pg, "postgres"), "-D", data, "-k", self.db,
            "-c", "listen_addresses=", "-c", "fsync=off", "-c", "synchronous_commit=off",
            "-c", "full_page_writes=off", "-c", "jit=off"], cwd=self.db)
        self.wait("the database", lambda: os.path.exists(os.path.join(self.db, ".s.PGSQL.5432")))

    def stop_database(self):
        """Ends the database cleanly (a fast shutdown), its files whole."""
        if self.end("database", signal.SIGINT) != [0]:
            raise Unavailable("the database did not stop cleanly: %s" % self.tail("database"))

    def end(self, name, sig):
        """Ends the lab's NAME process with SIG: its statuses."""
        ended = [proc for n, proc in self.procs if n == name]
        for proc in ended:
            signal_group(proc, sig)
        self.procs = [(n, proc) for n, proc in self.procs if n != name]
        return [proc.wait() for proc in ended]

    def start_server(self, port=0):
        """The server, on the port given (its own again, after a stop) or
        one the kernel chooses."""
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", port))
        sock.listen(64)
        port = sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d/" % port
        # gunicorn serves the socket bound here: no port chosen twice.  One
        # worker process, whose threads answer the lab's few clients at
        # once: each process more would load the whole server again.
        try:
            self.spawn("server", ["/usr/bin/python3", "-m", "gunicorn", "lava_lab:wsgi()",
                                  "--bind", "fd://%d" % sock.fileno(), "--workers", "1",
                                  "--worker-class", "gthread", "--threads", "8",
                                  "--timeout", "60", "--log-level", "warning"],
                       pass_fds=[sock.fileno()])
        finally:
            sock.close()

    def stop_server(self):
        """Ends the server alone, as a lab's server goes away for a while:
        its port refuses until start_server(its port)."""
        self.end("server", signal.SIGKILL)

    def restart_server(self):
        self.start_server(int(self.url.rsplit(":", 1)[1].rstrip("/")))

    def manage_argv(self, *argv):
        me = pwd.getpwuid(os.getuid()).pw_name
        group = grp.getgrgid(os.getgid()).gr_name
        return ["/usr/bin/python3", "-m", "lava_lab", "--manage"] + list(argv) + [
            "--level", "INFO", "--log-file", "-", "--user", me, "--group", group]

    def start_publisher(self):
        self.ws_port = free_port()
        self.spawn("publisher", self.manage_argv("lava-publisher", "--host", "127.0.0.1",
                                                 "--port", str(self.ws_port)))

    def start_scheduler(self):
        self.spawn("scheduler", self.manage_argv("lava-scheduler", "--event-url",
                                                 "ipc://" + self.path("events")))

    def start_worker(self):
        token = self.path("worker-token")
        self.spawn("worker", [
            "/usr/bin/python3", os.path.join(self.cache, "bin", "lava-worker"),
            "--name", WORKER, "--url", self.url,
            "--ws-url", "http://127.0.0.1:%d/ws/" % self.ws_port,
            "--token-file", token, "--worker-dir", self.path("worker"),
            "--ping-interval", str(PING_INTERVAL), "--level", "INFO",
            "--log-file", self.path("log", "worker.log")])

    def wait_for_devices(self):
        """Until the worker is online and its devices idle."""
        import xmlrpc.client
        proxy = xmlrpc.client.ServerProxy(self.rpc_url(with_token=True))

        def ready():
            try:
                worker = proxy.scheduler.workers.show(WORKER)
                devices = proxy.scheduler.devices.list()
            except (OSError, xmlrpc.client.Error):
                return False
            return worker.get("state") == "Online" and len(devices) == self.devices and all(
                d.get("state") == "Idle" and d.get("health") in ("Good", "Unknown")
                for d in devices)
        self.wait("the worker's devices", ready)

    def rpc_url(self, with_token=False):
        host = self.url[len("http://"):]
        if with_token:
            return "http://%s:%s@%sRPC2" % (USER, self.token, host)
        return self.url + "RPC2"

    def run_python(self, argv):
        done = subprocess.run(["/usr/bin/python3"] + argv, env=self.environ(), cwd=self.folder,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise Unavailable("the lab's server could not be set up: %s" %
                              (done.stderr.strip().splitlines() or ["?"])[-1])

    def spawn(self, name, argv, **options):
        log = open(self.path("log", name + ".log"), "ab")
        try:
            proc = Child(argv, stdin=subprocess.DEVNULL, stdout=log,
                         stderr=subprocess.STDOUT, env=self.environ(),
                         cwd=options.pop("cwd", self.folder), **options).popen
        finally:
            log.close()
        self.procs.append((name, proc))
        return proc

    def wait(self, what, ready):
        deadline = time.monotonic() + START_TIMEOUT
        while not ready():
            for name, proc in self.procs:
                if proc.poll() is not None:
                    raise Unavailable("the lab's %s ended (%d) before %s was ready: %s"
                                      % (name, proc.returncode, what, self.tail(name)))
            if time.monotonic() > deadline:
                raise Unavailable("%s was not ready within %d s" % (what, START_TIMEOUT))
            time.sleep(0.1)

    def tails(self, lines=15):
        """The last lines of each of the lab's logs, to tell what went wrong."""
        found = []
        for name in sorted(os.listdir(self.path("log"))):
            with open(self.path("log", name), errors="replace") as f:
                found.append("== %s\n%s" % (name, "\n".join(f.read().splitlines()[-lines:])))
        return "\n".join(found)

    def tail(self, name):
        try:
            with open(self.path("log", name + ".log"), errors="replace") as f:
                lines = f.read().strip().splitlines()
        except OSError:
            return "?"
        return lines[-1] if lines else "no output"

    # -- a client's view ---------------------------------------------------

    def lavacli_config(self, identity):
        """A lavacli configuration with one identity for the lab."""
        return {identity: {"uri": self.rpc_url(), "username": USER, "token": self.token}}

    # -- stopping -----------------------------------------------------------

    def stop(self):
        """Ends every process of the lab, the dispatchers and emulators of
        its jobs with them, and removes its folders.  Nothing of it is
        kept, so nothing is waited for: each is killed."""
        sessions = {proc.pid for _, proc in self.procs}
        for _, proc in self.procs:
            signal_group(proc, signal.SIGKILL)
        for _, proc in self.procs:
            proc.wait()
        self.procs = []
        # The jobs' dispatchers, by the worker's session (their command
        # line is a title of their own, which names no folder), looked for
        # once the worker is gone: one it started as the lab was being
        # stopped is found too.
        for _ in range(10):
            jobs = in_sessions(sessions)
            self.kill_jobs(jobs)
            if not jobs:
                break
            time.sleep(0.05)
        for folder in self.folders:
            shutil.rmtree(folder, ignore_errors=True)
            if os.path.exists(folder) and self.way == "sudo":
                # What a dispatcher run through sudo left there is root's.
                subprocess.run(["sudo", "-n", "rm", "-rf", "--", folder])
        self.folders = []

    def kill_jobs(self, jobs=()):
        """A job's dispatcher runs in a process group of its own: the
        processes the lab's started (jobs), and any whose command line
        names the lab's folder (an emulator a dispatcher left)."""
        from front.lava.run import own_processes
        for pid in set(jobs) | set(own_processes(self.folder)):
            try:
                os.kill(pid, signal.SIGKILL)
            except PermissionError:
                subprocess.run(["sudo", "-n", "kill", "-KILL", str(pid)],
                               stderr=subprocess.DEVNULL)
            except OSError:
                pass


@contextlib.contextmanager
def starting(lab):
    """The lab starting beside the caller's own work; yields a function
    that waits until it is up (or raises what stopped it).  The lab's
    processes end with the thread that started them (a parent-death signal
    is a thread's), so that thread keeps them, and stops them at the end."""
    up, done, failed = threading.Event(), threading.Event(), []

    def keep():
        try:
            lab.start()
        except BaseException as e:
            failed.append(e)
            return
        finally:
            up.set()
        done.wait()
        lab.stop()

    def ready():
        up.wait()
        if failed:
            raise failed[0]
    thread = threading.Thread(target=keep)
    thread.start()
    try:
        yield ready
    finally:
        done.set()
        thread.join()


def in_sessions(sessions):
    """Every process of these sessions: a lab's process starts each in a
    session of its own, which what it starts stays in, an orphan too."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry, "rb") as f:
                session = int(f.read().rsplit(b")", 1)[1].split()[3])
        except (OSError, ValueError, IndexError):
            continue
        if session in sessions:
            found.append(int(entry))
    return found


def signal_group(proc, sig):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, sig)
        except OSError:
            pass


def dispatch(run, argv):
    """The worker's lava-run (RUN, in the lab's bin/): the unpacked
    dispatcher, run as a local run runs it (with root as the front end gets
    it for a local run), in a folder of the job's own under the lab's, and
    ended with the worker."""
    folder = os.path.dirname(os.path.dirname(run))
    from front.lava import root as lava_root, run as lava_run
    way, _ = lava_root.root_way()
    job_id = [a.split("=", 1)[1] for a in argv if a.startswith("--job-id=")][0]
    work = os.path.join(folder, "jobs", job_id)
    os.makedirs(work)
    owner = "%d:%d" % (os.getuid(), os.getgid()) if way == "sudo" else "-"
    cache = cache_of(folder)
    command = ["/usr/bin/python3", os.path.join(lava_run.HERE, "dispatcher"), work,
               str(os.getppid()), owner, os.path.join(cache, "bin", "lava-run")] + argv
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.join(lava_run.HERE, "python"), os.path.join(cache, "python")]))
    if way == "sudo":
        # Root's compiled modules in the lab's folder alone, which stop()
        # removes with sudo.
        env["PYTHONPYCACHEPREFIX"] = os.path.join(folder, "pycache")
    command, env = lava_root.as_root(way, command, env)
    os.execvpe(command[0], command, env)


def unavailable():
    """Why the lab cannot run here, or None: a job's dispatcher must get
    root, as a local run's does."""
    from front.lava import root as lava_root
    return lava_root.root_way()[1]


def cache_of(folder):
    with open(os.path.join(folder, "cache")) as f:
        return f.read()


def main(argv):
    if argv[:1] == ["--populate"]:
        populate(argv[1], int(argv[2]))
        return 0
    if argv[:1] == ["--manage"]:
        manage(argv[1:])
        return 0
    if argv[:1] == ["--dispatch"]:
        dispatch(argv[1], argv[2:])
        return 0
    if unavailable():
        raise SystemExit("lab: %s" % unavailable())
    if argv:
        cache = argv[0]
    else:
        from front.context import Context
        cache = Context().path("LAB_CACHE")
    lab = Lab(cache)
    try:
        lab.start()
    except Unavailable as e:
        raise SystemExit("lab: %s" % e)
    try:
        import yaml
        print(yaml.safe_dump(lab.lavacli_config("lab")), flush=True)
        signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT, signal.SIGTERM])
        signal.sigwait([signal.SIGINT, signal.SIGTERM])
    finally:
        lab.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
