"""A board farm's job submitted to a lab's LAVA server, waited for and its
test cases reported as a local run reports them.

The server is a lavacli identity (LAVA_SERVER), read from the user's own
lavacli configuration (lavacli identities add NAME --uri ... --username
... --token ...), so that the token is never on a command line or in a
log; it goes to the server in the request alone, and is blanked out of
any message that could hold it.  Every fault is one line naming the
server: one that cannot be reached, an identity it refuses or that is
not there, a job it refuses, a job that ends incomplete or canceled, or
one that does not end within the bound (it is canceled).  Ctrl-C (or
SIGTERM) cancels the job on the server.
"""
import os
import signal
import sys
import time
import urllib.parse
import xmlrpc.client

import yaml

from . import credentials

# Seconds between two looks at the job.
POLL = 1
# Seconds for one request to the server.
REQUEST_TIMEOUT = 20


class Fault(Exception):
    """One line that ends the run."""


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
                    raise Fault("%s does not answer within %s s" % (self.name(), self.timeout))
                raise Fault("%s cannot be reached: %s" % (self.name(), self.blank(
                    reason_of(e.errmsg))))
            if e.errcode in (401, 403):
                raise Fault("%s refuses the identity's username and token (%d)" % (
                    self.name(), e.errcode))
            raise Fault("%s answers %d to %s" % (self.name(), e.errcode, method))
        except xmlrpc.client.Fault as e:
            if e.faultCode in (401, 403):
                raise Fault("%s refuses the identity's username and token: %s" % (
                    self.name(), self.blank(e.faultString)))
            raise Fault("%s: %s: %s" % (self.name(), method, self.blank(e.faultString)))
        except (OSError, xmlrpc.client.Error, ValueError) as e:
            raise Fault("%s cannot be reached: %s" % (self.name(), self.blank(str(e))))

    def blank(self, text):
        return credentials.blank(text, self.secrets)

    def job_url(self, job_id):
        return "%s/scheduler/job/%s" % (self.web, job_id)


def reason_of(message):
    """The last, most telling part of a requests error: 'Connection
    refused' of '...(Caused by NewConnectionError(...: [Errno 111]
    Connection refused'))'."""
    tail = message.rsplit("] ", 1)[-1] if "[Errno" in message else message
    return tail.rstrip("')\" ") or message


def submit(server, text):
    job_id = server.call("scheduler.jobs.submit", text)
    if isinstance(job_id, list):
        job_id = job_id[0]
    return job_id


def wait(server, job_id, timeout):
    """The job's details once it has finished; None past the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        job = server.call("scheduler.jobs.show", job_id)
        if job.get("state") == "Finished":
            return job
        if time.monotonic() > deadline:
            return None
        time.sleep(POLL)


def cases(server, job_id):
    """The job's test cases, (name, result), as the server recorded them,
    and the lava suite's own record of the job (its error, if any)."""
    results = yaml.safe_load(server.call("results.get_testjob_results_yaml", job_id)) or []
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
        return "%s: %s" % (metadata.get("error_type"), metadata.get("error_msg"))
    return "the job failed"


def report(found, programs):
    """Each case and the count, as the local run prints them: a program's
    case the job lacks fails."""
    found = found + [(name, "missing") for name in programs if name not in dict(found)]
    for name, outcome in found:
        print("%s: %s" % (name, outcome))
    passed = sum(1 for _, outcome in found if outcome == "pass")
    print("%d passed, %d failed" % (passed, len(found) - passed), flush=True)
    return passed > 0 and passed == len(found)


class Interrupted(Exception):
    def __init__(self, signum):
        Exception.__init__(self)
        self.signum = signum


def interrupted(signum, frame):
    raise Interrupted(signum)


def run(jobpath, programs, identity, timeout, text=None):
    """Submits the job at jobpath (its text, when given) to the identity's
    server, waits up to timeout seconds and reports its cases; the exit
    status."""
    try:
        server = Server(identity)
        if text is None:
            with open(jobpath) as f:
                text = f.read()
        return follow(server, submit(server, text), programs, timeout)
    except Fault as e:
        sys.stderr.write("lava: %s\n" % e)
        return 1


def waited(server, job_id, timeout):
    """wait(), with Ctrl-C (or SIGTERM) raised as Interrupted."""
    old = {s: signal.signal(s, interrupted) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        return wait(server, job_id, timeout)
    finally:
        for s, handler in old.items():
            signal.signal(s, handler)


def follow(server, job_id, programs, timeout):
    where = "job %s on %s" % (job_id, server.name())
    sys.stderr.write("lava: job %s: %s\n" % (job_id, server.job_url(job_id)))
    sys.stderr.flush()
    try:
        job = waited(server, job_id, timeout)
    except Interrupted as e:
        server.call("scheduler.jobs.cancel", job_id)
        sys.stderr.write("lava: %s: canceled on the server\n" % where)
        return 128 + e.signum
    if job is None:
        server.call("scheduler.jobs.cancel", job_id)
        raise Fault("%s did not finish within %d s (LAVA_TIMEOUT): canceled it"
                    % (where, timeout))
    found, record = cases(server, job_id)
    passed = report(found, programs)
    health = job.get("health")
    if health == "Canceled":
        raise Fault("%s was canceled" % where)
    if health != "Complete":
        raise Fault("%s is incomplete: %s" % (where, error_of(record)))
    if not passed:
        raise Fault("%s: a case failed: the job's log is at %s" % (where,
                                                                    server.job_url(job_id)))
    return 0


def main(argv):
    """python3 -m front.lava.server JOB [PROGRAM...]: submits JOB to the
    server of LAVA_SERVER (an identity) and waits up to LAVA_TIMEOUT
    seconds (default 1800)."""
    identity = os.environ.get("LAVA_SERVER")
    if not argv or not identity:
        sys.stderr.write(main.__doc__.replace("\n    ", "\n") + "\n")
        return 2
    return run(argv[0], argv[1:], identity, int(os.environ.get("LAVA_TIMEOUT") or 1800))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
