"""How a board farm's job ended, alike for a run here and one on a lab's
server: one exit status per kind of end, the files kept beside the job
(NAME-log.yaml, the dispatcher's log; NAME-junit.xml, its cases), and why
a case failed, read from the log.

The statuses, which CI tells apart:
  0  every case passed
  1  a case failed: the programs printed or ended otherwise than they
     should (or the job has no case for one)
  3  the lab did not give the cases a fair run: the job was incomplete,
     canceled or timed out, the server unreachable or refusing, the
     device type unavailable, a file it fetches missing
make turns any of these but 0 into its own 2, its last line naming the
front end's (make: *** [...] Error 3).
"""
import re
import sys
import xml.etree.ElementTree as ET

from .. import proc

# yaml and the job's module (which needs it) are imported where used:
# places/lava.py takes log_of from here before a run installs python3-yaml.

PASSED, CASE_FAILED, LAB_FAILED = 0, 1, 3
# The lines of a failed case shown, of those not seen and of those printed.
SHOWN = 3
# What XML 1.0 cannot hold, which a board's console may print.
NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f\ud800-\udfff\ufffe\uffff]")


def log_of(path):
    """The job's log, beside the job NAME.yaml: NAME-log.yaml."""
    return path[:-len(".yaml")] + "-log.yaml"


def junit_of(path):
    """The job's cases as JUnit XML, beside the job: NAME-junit.xml."""
    return path[:-len(".yaml")] + "-junit.xml"


def records(log):
    """The dispatcher's log: one YAML mapping a line."""
    with open(log, "rb") as f:
        for line in f:
            yield from parsed(line)


def parsed(line):
    import yaml
    try:
        record = yaml.load(line, Loader=getattr(yaml, "CSafeLoader", yaml.SafeLoader))
    except yaml.YAMLError:
        return
    if isinstance(record, list) and record:
        record = record[0]
    if isinstance(record, dict):
        yield record


def job_case(job, name):
    """The job's interactive case of that name, or None."""
    try:
        for action in job["actions"]:
            for case in (action.get("test") or {}).get("interactive") or []:
                if case["name"] == name:
                    return case
    except (KeyError, TypeError, AttributeError):
        pass
    return None


def case_lines(job, name):
    """The lines the job's case of that name waits for, as patterns, its
    marker lines left out; [] when the job has no such case."""
    from . import job as lava_job
    try:
        message = job_case(job, name)["script"][0]["successes"][0]["message"]
    except (KeyError, IndexError, TypeError):
        return []
    return [line for line in message.split(lava_job.EOL)
            if line and not line.startswith(lava_job.literal(lava_job.MARK))]


def printed(log, name):
    """What the board's console showed of the program: its lines between its
    start marker and the next marker (None when it never started), and that
    marker."""
    from . import job as lava_job
    lines, after = None, None
    for record in records(log):
        msg = record.get("msg")
        if record.get("lvl") != "target" or not isinstance(msg, str):
            continue
        if lines is None:
            if msg == lava_job.MARK + "start " + name:
                lines = []
        elif msg.startswith(lava_job.MARK):
            after = msg
            break
        else:
            lines.append(msg)
    return lines, after


def seen(pattern, lines):
    try:
        return any(re.fullmatch(pattern, line) for line in lines)
    except re.error:
        return pattern in lines


def pattern_text(pattern):
    """A line's pattern as text (the generator only escapes)."""
    return re.sub(r"\\(.)", r"\1", pattern)


def why_failed(job, log, name):
    """Lines that say why a case failed: the first of its lines the console
    never showed, and what the program printed instead."""
    from . import job as lava_job
    patterns = case_lines(job, name)
    lines, after = printed(log, name)
    if lines is None:
        return ["%s never started" % name]
    unseen = [pattern_text(p) for p in patterns if not seen(p, lines)]
    extra = [line for line in lines if not any(seen(p, [line]) for p in patterns)]
    said = ["expected, not seen: " + line for line in unseen[:SHOWN]]
    said += ["printed instead:    " + line for line in extra[:SHOWN]]
    if not extra and unseen:
        said.append("printed instead:    nothing else")
    if after is None:
        said.append("then the console ended")
    elif after != lava_job.MARK + "end %s exit 0" % name:
        said.append("then: " + after)
    return said


def report(cases, programs, job, log):
    """Prints each case (a program's case the job lacks is missing, one the
    job ended before is not run) and the count; a failed case says why on
    stderr, from the log.  Returns the cases and their reasons."""
    cases = list(cases) + [(name, "missing" if job_case(job, name) is None else "not run")
                           for name in programs if name not in dict(cases)]
    reasons = {}
    for name, outcome in cases:
        print("%s: %s" % (name, outcome), flush=True)
        if outcome == "missing":
            reasons[name] = ["the job has no case for %s" % name]
        elif outcome == "not run":
            reasons[name] = ["the job ended before its case ran"]
        elif outcome != "pass":
            reasons[name] = why_failed(job or {}, log, name)
        sys.stderr.write("".join("    %s\n" % line for line in reasons.get(name, [])))
        sys.stderr.flush()
    passed = sum(1 for _, outcome in cases if outcome == "pass")
    print("%d passed, %d failed" % (passed, len(cases) - passed), flush=True)
    return cases, reasons


def status(cases, lab_fault):
    """The exit status of a job whose cases ended so, lab_fault None when
    the lab gave them a fair run."""
    if lab_fault:
        return LAB_FAILED
    passed = [name for name, outcome in cases if outcome == "pass"]
    return PASSED if passed and len(passed) == len(cases) else CASE_FAILED


def write_junit(path, suite, cases, reasons, lab_fault=None):
    """The cases as JUnit XML, each a testcase with its failure text; a
    lab's fault is an error of the job's own testcase."""
    root = ET.Element("testsuites")
    failures = sum(1 for _, outcome in cases if outcome != "pass")
    top = ET.SubElement(root, "testsuite", name=xml_text(suite),
                        tests=str(len(cases) + bool(lab_fault)), failures=str(failures),
                        errors=str(int(bool(lab_fault))))
    for name, outcome in cases:
        case = ET.SubElement(top, "testcase", classname="lava", name=xml_text(name))
        if outcome != "pass":
            failure = ET.SubElement(case, "failure", message=xml_text("%s: %s" % (name, outcome)))
            failure.text = xml_text("\n".join(reasons.get(name, [])))
    if lab_fault:
        case = ET.SubElement(top, "testcase", classname="lava", name="job")
        ET.SubElement(case, "error", message=xml_text(lab_fault))
    data = ET.tostring(root, encoding="utf-8", xml_declaration=True) + b"\n"
    proc.write_whole(path, lambda f: f.write(data), "wb")


def one_line(text):
    """A message as one line: a dispatcher's error may end with a newline."""
    return " ".join(str(text).split())


def xml_text(text):
    return NOT_XML.sub(lambda m: "\\x%02x" % ord(m.group()), str(text))
