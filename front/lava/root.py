"""How the board farm's dispatcher, which insists on root, gets it here:
as root itself; else in a user namespace of its own, which gives it
nothing more; else through sudo without a password.  Where none of these
works, one line says what is missing and how to allow it.  unshare and
sudo are found on PATH."""
import os
import subprocess

from .. import child


def first_failure(argv):
    """Why the command fails here (its first line), or None when it works:
    asked as the dispatcher is started, in a session of its own, where sudo
    finds no terminal's cached password."""
    try:
        done = child.run(argv, 30, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    except FileNotFoundError:
        return "%s: not found" % argv[0]
    except (OSError, subprocess.TimeoutExpired) as e:
        return "%s: %s" % (argv[0], getattr(e, "strerror", None) or e)
    if done.returncode == 0:
        return None
    return (done.stderr.strip().splitlines() or ["exit status %d" % done.returncode])[0]


NAMESPACE = ["unshare", "--map-root-user"]
SUDO = ["sudo", "-n"]


def root_way():
    """How the dispatcher gets the root it insists on: ("root" | "namespace"
    | "sudo", None), or (None, the one line that says what is missing and
    how to allow it)."""
    if os.geteuid() == 0:
        return "root", None
    namespace = first_failure(NAMESPACE + ["true"])
    if namespace is None:
        return "namespace", None
    sudo = first_failure(SUDO + ["true"])
    if sudo is None:
        return "sudo", None
    return None, ("the dispatcher needs root, and this user has no user namespace (%s) "
                  "and no sudo -n (%s): allow unprivileged user namespaces (sysctl "
                  "kernel.unprivileged_userns_clone=1, or a container's seccomp or AppArmor "
                  "profile that permits unshare), or give this user sudo without a password, "
                  "or run as root" % (namespace, sudo))


def as_root(way, argv, env):
    """The dispatcher's command line for that way of getting root, and the
    environment it starts in (sudo starts its command in its own)."""
    if way == "namespace":
        return NAMESPACE + argv, env
    if way == "sudo":
        names = ("PATH", "PYTHONPATH", "PYTHONPYCACHEPREFIX", "TMPDIR")
        kept = ["%s=%s" % (k, env[k]) for k in names if k in env]
        return SUDO + ["/usr/bin/env"] + kept + argv, env
    return argv, env
