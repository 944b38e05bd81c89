"""How a program run at a place ended, said in one line."""
import signal


def describe(place, name, kind, value):
    """The one line that names a program's end other than exit 0."""
    if kind == "exit":
        return "%s: %s exited with status %d" % (place, name, value)
    if kind == "signal":
        try:
            signame = signal.Signals(value).name
        except ValueError:
            signame = "signal %d" % value
        return "%s: %s was killed by signal %d (%s)" % (place, name, value, signame)
    if kind == "unknown":
        return "%s: %s ended, its status unknown" % (place, name)
    return "%s: %s could not be started" % (place, name)


def ending(returncode):
    """A subprocess's return code as (kind, value)."""
    if returncode < 0:
        return "signal", -returncode
    return "exit", returncode
