"""The board served over ssh, as a user's board, for the tests of a worker."""
import os
import re
import subprocess

from support.builds import ROOT


def settings_of(line):
    found = re.fullmatch(r"SSH_CONFIG=(/\S+/ssh_config) SSH_HOST=board\n", line)
    assert found, line
    return {"SSH_CONFIG": found.group(1), "SSH_HOST": "board"}


def serve(target, folder):
    """make serve ON=board, its TMPDIR and console log in folder."""
    env = dict(os.environ, TMPDIR=str(folder), BOARD_LOG=str(folder / "console.log"))
    return subprocess.Popen(["make", "-s", "--no-print-directory", "serve", "ON=board",
                             "TARGET=" + target], cwd=ROOT, env=env, text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=open(folder / "serve.err", "w"))


class Served:
    """One board served for the tests of a worker, as a user's board."""

    def __init__(self, target, folder):
        self.target = target
        self.folder = folder
        self.proc = serve(target, folder)
        self.settings = settings_of(self.proc.stdout.readline())
        self.config = self.settings["SSH_CONFIG"]
        self.env = dict(os.environ, **self.settings)
        # The tests' own commands there share one connection: each new one
        # costs the emulated board a key exchange.
        self.shared = ["-o", "ControlPath=" + str(folder / "tests.mux")]
        subprocess.run(["ssh", "-F", self.config, *self.shared, "-M", "-N", "-f", "board"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=True)

    def ssh(self, command):
        return subprocess.run(["ssh", "-F", self.config, *self.shared, "-o", "ControlMaster=no",
                               "board", command], capture_output=True, text=True, timeout=60)

    def leftovers(self):
        """The run folders left on the board, and any gdbserver or fixture
        still running there."""
        # One connection for both: each costs the board a key exchange.
        said = self.ssh("ls /tmp && echo --- && ps -o args").stdout
        listed, _, ps = said.partition("---\n")
        folders = listed.split()
        ps = ps.splitlines()[1:]
        running = [p for p in ps if re.search(r"gdbserver -|hangs", p)]
        return [f for f in folders if f.startswith("ssh-run.")], running

    def close(self):
        subprocess.run(["ssh", "-F", self.config, *self.shared, "-O", "exit", "board"],
                       capture_output=True, timeout=60)
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
