"""A board farm's job submitted to a lab's LAVA server (or one submitted
before, LAVA_JOB_ID), waited for and its test cases reported as a local
run reports them: why a case failed, from the job's log fetched from the
server and kept beside the job with its cases as JUnit XML.

The server is a lavacli identity (LAVA_SERVER), read from the user's own
lavacli configuration (lavacli identities add NAME --uri ... --username
... --token ...), so that the token is never on a command line or in a
log; it goes to the server in the request alone, and is blanked out of
any message that could hold it.  Every fault is one line naming the
server: one that cannot be reached, an identity it refuses or that is
not there, a job it refuses, a job that ends incomplete or canceled, or
one that does not end within the bound (it is canceled).  The wait says
each change of the job's state; a server that stops answering during it
is asked again until the bound, and one that stays away past it leaves
the job to a later wait, named.  Ctrl-C (or SIGTERM) cancels the job on
the server.  The exit statuses are front/lava/results.py's.
"""
import os
import re
import signal
import sys
import time
import urllib.parse
import xmlrpc.client

import yaml

from .. import proc
from . import credentials
from . import results as lava_results
from .results import LAB_FAILED

# Seconds between two looks at the job.
POLL = 1
# Seconds for one request to the server.
REQUEST_TIMEOUT = 20
# What a proxy before a server answers while the server is away.
GATEWAY = (502, 503, 504)
# The jobs of the queue asked for, to say how many are ahead (the most
# the server gives at once).
QUEUE = 100


class Fault(Exception):
    """One line that ends the run."""


class Unreachable(Fault):
    """A server that does not answer, or whose proxy says it is away: it
    may be back soon."""


class Away(Exception):
    """The server did not answer again before the wait's end."""


def config_path(environ=None):
    """Where lavacli keeps its identities."""
    environ = os.environ if environ is None else environ
    return os.path.expanduser(os.path.join(environ.get("XDG_CONFIG_HOME", "~/.config"),
                                           "lavacli.yaml"))


class Server:
    """One identity's server, over XML-RPC as lavacli talks to it."""

    def __init__(self, identity):
        import lavacli
        self.identity = identity
        config = lavacli.load_config(identity)
        if not isinstance(config, dict) or not config.get("uri"):
            raise Fault("LAVA_SERVER '%s': no such identity in %s: add it with lavacli "
                        "identities add %s --uri URL --username USER --token TOKEN"
                        % (identity, config_path(), identity))
        uri = str(config["uri"])
        # Printed without credentials, and nothing printed gives them away.
        self.uri = credentials.public_uri(uri)
        parts = urllib.parse.urlsplit(self.uri)
        self.token = config.get("token")
        username = config.get("username")
        self.secrets = credentials.secrets(uri, username, self.token)
        if username is not None and self.token is not None:
            uri = urllib.parse.urlunsplit(parts._replace(netloc="%s:%s@%s" % (
                urllib.parse.quote(str(username), safe=""),
                urllib.parse.quote(str(self.token), safe=""), parts.netloc)))
        self.web = "%s://%s" % (parts.scheme, parts.netloc)
        self.timeout = config.get("timeout", REQUEST_TIMEOUT)
        transport = lavacli.RequestsTransport(parts.scheme, config.get("proxy"), self.timeout,
                                              config.get("verify_ssl_cert", True))
        self.proxy = xmlrpc.client.ServerProxy(uri, allow_none=True, transport=transport)

    def name(self):
        return "LAVA server '%s' (%s)" % (self.identity, self.uri)

    def call(self, method, *args):
        """A method of the server's API; a fault as one line naming it."""
        try:
            return getattr(self.proxy, method)(*args)
        except xmlrpc.client.ProtocolError as e:
            if e.errcode == 500 and not e.headers:
                # lavacli's transport: the request never got an answer.
                if "timed out" in e.errmsg:
                    raise Unreachable("%s does not answer within %s s" % (self.name(),
                                                                          self.timeout))
                raise Unreachable("%s cannot be reached: %s" % (self.name(), self.blank(
                    reason_of(e.errmsg))))
            if e.errcode in (401, 403):
                raise Fault("%s refuses the identity's username and token (%d)" % (
                    self.name(), e.errcode))
            if e.errcode in GATEWAY:
                raise Unreachable("%s answers %d to %s" % (self.name(), e.errcode, method))
            raise Fault("%s answers %d to %s" % (self.name(), e.errcode, method))
        except xmlrpc.client.Fault as e:
            if e.faultCode in (401, 403):
                raise Fault("%s refuses the identity's username and token: %s" % (
                    self.name(), self.blank(e.faultString)))
            raise Fault("%s: %s: %s" % (self.name(), method, self.blank(e.faultString)))
        except (OSError, xmlrpc.client.Error, ValueError) as e:
            raise Unreachable("%s cannot be reached: %s" % (self.name(), self.blank(str(e))))

    def patient(self, deadline, say, method, *args):
        """call(), asked again while the server is unreachable, until the
        deadline (then Away); say(line) tells when it stops and starts
        answering."""
        away = None
        while True:
            try:
                answer = self.call(method, *args)
            except Unreachable as e:
                if away is None:
                    say("%s: asking again until LAVA_TIMEOUT" % e)
                away = e
                if time.monotonic() > deadline:
                    raise Away(str(e))
                time.sleep(POLL)
                continue
            if away is not None:
                say("the server answers again")
            return answer

    def blank(self, text):
        return credentials.blank(text, self.secrets)

    def job_url(self, job_id):
        return "%s/scheduler/job/%s" % (self.web, job_id)

    def log_url(self, job_id):
        return "%s/scheduler/job/%s/log_file/plain" % (self.web, job_id)


def reason_of(message):
    """The last, most telling part of a requests error: 'Connection
    refused' of '...(Caused by NewConnectionError(...: [Errno 111]
    Connection refused'))', and 'Remote end closed connection without
    response' of a server gone mid-answer, "('Connection aborted.',
    RemoteDisconnected('Remote end closed connection without response'))"."""
    tail = message.rsplit("] ", 1)[-1] if "[Errno" in message else message
    aborted = re.fullmatch(r"\('Connection aborted\.', \w+\((?:\d+, )?'([^']+)'\)\)", tail)
    if aborted:
        return aborted.group(1)
    return tail.rstrip("')\" ") or message


def submit(server, text):
    job_id = server.call("scheduler.jobs.submit", text)
    if isinstance(job_id, list):
        job_id = job_id[0]
    return job_id


class Watch:
    """What the wait has seen of the job, said once for each change: its
    state, its device, the jobs queued before it; with verbose, the
    board's console as it comes."""

    def __init__(self, server, job_id, deadline, verbose):
        self.server, self.job_id, self.deadline = server, job_id, deadline
        self.verbose = verbose
        self.said = None
        self.state = "submitted"
        self.lines = 0

    def say(self, line):
        sys.stderr.write("lava: job %s: %s\n" % (self.job_id, line))
        sys.stderr.flush()

    def ask(self, method, *args):
        return self.server.patient(self.deadline, self.say, method, *args)

    def look(self):
        """The job's details; says its state when it changed, after the
        console up to then."""
        job = self.ask("scheduler.jobs.show", self.job_id)
        if self.verbose:
            self.console()
        state = self.described(job)
        if state != self.said:
            self.say(state)
            self.said = self.state = state
        return job

    def described(self, job):
        state, device = job.get("state"), job.get("device")
        if state == "Submitted":
            ahead = self.ahead(job.get("device_type"))
            return "queued" if ahead is None else "queued behind %d" % ahead
        if state in ("Scheduling", "Scheduled"):
            return "scheduled on %s, not started" % device
        if state == "Running":
            return "running on %s" % device
        if state == "Canceling":
            return "canceling on %s" % device
        if state == "Finished":
            return "finished (%s)" % job.get("health")
        return str(state)

    def ahead(self, device_type):
        """The jobs queued for the device type before this one; None from a
        server without the queue's method."""
        try:
            queue = self.ask("scheduler.jobs.queue", [device_type], 0, QUEUE)
        except Fault:
            return None
        return sum(1 for job in queue if number(job.get("id")) < number(self.job_id))

    def console(self):
        """Prints the lines the board's console showed since the last look."""
        _, data = self.ask("scheduler.jobs.logs", self.job_id, self.lines)
        text = data.data.decode("utf-8", errors="replace")
        whole = text[:text.rfind("\n") + 1]
        self.lines += whole.count("\n")
        for line in whole.splitlines():
            for record in lava_results.parsed(line):
                if record.get("lvl") == "target":
                    sys.stderr.write("%s\n" % record.get("msg"))
        sys.stderr.flush()

    def wait(self):
        """The job's details once it has finished; None past the deadline."""
        while True:
            job = self.look()
            if job.get("state") == "Finished":
                return job
            if time.monotonic() > self.deadline:
                return None
            time.sleep(POLL)


def number(job_id):
    try:
        return float(job_id)
    except (TypeError, ValueError):
        return float("inf")


def cases(watch):
    """The job's test cases, (name, result), as the server recorded them,
    and the lava suite's own record of the job (its error, if any)."""
    results = yaml.safe_load(watch.ask("results.get_testjob_results_yaml",
                                       watch.job_id)) or []
    found, job = [], {}
    for result in results:
        if not isinstance(result, dict):
            continue
        if result.get("suite") == "lava":
            if result.get("name") == "job":
                job = result
            continue
        found.append((result.get("name"), result.get("result")))
    return found, job


def keep_log(watch, path):
    """The job's whole log, fetched from the server and kept at path."""
    _, data = watch.ask("scheduler.jobs.logs", watch.job_id, 0)
    proc.write_whole(path, lambda f: f.write(data.data), "wb")


def error_of(record):
    metadata = record.get("metadata") or {}
    if isinstance(metadata, str):
        try:
            metadata = yaml.safe_load(metadata) or {}
        except yaml.YAMLError:
            metadata = {}
    if not isinstance(metadata, dict):
        return "the job failed"
    if metadata.get("error_type") or metadata.get("error_msg"):
        return lava_results.one_line("%s: %s" % (metadata.get("error_type"),
                                                 metadata.get("error_msg")))
    return "the job failed"


class Interrupted(Exception):
    def __init__(self, signum):
        Exception.__init__(self)
        self.signum = signum


def interrupted(signum, frame):
    raise Interrupted(signum)


def run(jobpath, programs, identity, timeout, text=None, job_id=None, verbose=False):
    """Submits the job at jobpath (its text, when given) to the identity's
    server, or takes the job job_id it runs already; waits up to timeout
    seconds and reports its cases, keeping its log and JUnit XML beside
    jobpath; the exit status."""
    try:
        server = Server(identity)
        if job_id is None:
            if text is None:
                with open(jobpath) as f:
                    text = f.read()
            job_id = submit(server, text)
        sys.stderr.write("lava: job %s: %s\n" % (job_id, server.job_url(job_id)))
        sys.stderr.flush()
        watch = Watch(server, job_id, time.monotonic() + timeout, verbose)
        return follow(watch, programs, timeout, jobpath, text)
    except Fault as e:
        sys.stderr.write("lava: %s\n" % e)
        return LAB_FAILED


def waited(watch):
    """The wait, with Ctrl-C (or SIGTERM) raised as Interrupted."""
    old = {s: signal.signal(s, interrupted) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        return watch.wait()
    finally:
        for s, handler in old.items():
            signal.signal(s, handler)


def follow(watch, programs, timeout, jobpath, text):
    server, job_id = watch.server, watch.job_id
    where = "job %s on %s" % (job_id, server.name())
    try:
        job = waited(watch)
        if job is None:
            server.call("scheduler.jobs.cancel", job_id)
            raise Fault("%s did not finish within %d s (LAVA_TIMEOUT): %s: canceled it"
                        % (where, timeout, unfinished(watch.state)))
        return reported(watch, job, programs, jobpath, text)
    except Interrupted as e:
        try:
            server.call("scheduler.jobs.cancel", job_id)
            sys.stderr.write("lava: %s: canceled on the server\n" % where)
        except Fault as fault:
            sys.stderr.write("lava: job %s: not canceled: %s\n" % (job_id, fault))
        return 128 + e.signum
    except Away as e:
        raise Fault("job %s: %s, past LAVA_TIMEOUT (%d s); the job, last %s, goes on: wait "
                    "for it again with make run ON=lava LAVA_SERVER=%s LAVA_JOB_ID=%s (or "
                    "lavacli -i %s jobs wait %s)" % (job_id, e, timeout, watch.state,
                                                     server.identity, job_id,
                                                     server.identity, job_id))


def unfinished(state):
    """What a job that did not finish in time was doing."""
    if state.startswith(("running", "canceling")):
        return "it was still " + state
    return "it never started, " + state


def reported(watch, job, programs, jobpath, text):
    """The job's cases, why each that failed did, and its log and JUnit XML
    kept beside jobpath; the exit status."""
    server, job_id = watch.server, watch.job_id
    where = "job %s on %s" % (job_id, server.name())
    found, record = cases(watch)
    if text is None:
        text = watch.ask("scheduler.jobs.definition", job_id)
    definition = yaml.safe_load(text)
    log = lava_results.log_of(jobpath)
    keep_log(watch, log)
    found, reasons = lava_results.report(found, programs, definition, log)
    health = job.get("health")
    fault = None
    if health == "Canceled":
        fault = "was canceled"
    elif health != "Complete":
        fault = "is incomplete: " + error_of(record)
    junit = lava_results.junit_of(jobpath)
    lava_results.write_junit(junit, (definition or {}).get("job_name", where), found, reasons,
                             fault)
    sys.stderr.write("lava: the job's log: %s (%s)\nlava: the cases as JUnit XML: %s\n"
                     % (log, server.log_url(job_id), junit))
    status = lava_results.status(found, fault)
    if fault:
        sys.stderr.write("lava: %s %s\n" % (where, fault))
    elif status != 0:
        sys.stderr.write("lava: %s: a case failed\n" % where)
    return status


def main(argv):
    """python3 -m front.lava.server JOB [PROGRAM...]: submits JOB to the
    server of LAVA_SERVER (an identity), or takes the job LAVA_JOB_ID,
    and waits up to LAVA_TIMEOUT seconds; V=1 shows the board's console."""
    from ..context import Context
    ctx = Context()
    identity = ctx.get("LAVA_SERVER")
    if not argv or not identity:
        sys.stderr.write(main.__doc__.replace("\n    ", "\n") + "\n")
        return 2
    job_id = ctx.get("LAVA_JOB_ID") or None
    return run(argv[0], argv[1:], identity, int(ctx.get("LAVA_TIMEOUT")), job_id=job_id,
               verbose=ctx.get("V") == "1")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
