"""The editor sessions' test tools' install step: one folder of the
user's cache for each lock, and npm trusting the certificates apt does.
npm ci itself is a stand-in that records what the real npm would trust
with the environment it was given; nothing is fetched."""
import json
import os
import shutil
import subprocess

import pytest

from support.builds import ROOT

SYSTEM_CAFILE = "/etc/ssl/certs/ca-certificates.crt"

# npm: ci records the certificate file npm would read, and makes the
# folder; anything else is npm's own.
NPM = """#!/bin/sh
if [ "$1" = ci ]; then
	echo "ci $(/usr/bin/npm config get cafile)" >> "$NPM_LOG"
	exec mkdir node_modules
fi
exec /usr/bin/npm "$@"
"""


class Checkout:
    """The install step and the lock it reads, in a folder of the test's
    own, with npm's configuration of its own (none, unless written)."""

    def __init__(self, root):
        self.root = root
        shutil.copytree(ROOT / "tests" / "ide", root / "tests" / "ide")
        (root / "tests" / "support").mkdir()
        shutil.copy(ROOT / "tests" / "support" / "npm_tools.py", root / "tests" / "support")
        (root / "front").symlink_to(ROOT / "front")
        # make says where the user's cache is.
        for name in ("Makefile", "configs", "targets"):
            (root / name).symlink_to(ROOT / name)
        (root / "bin").mkdir()
        (root / "bin" / "npm").write_text(NPM)
        (root / "bin" / "npm").chmod(0o755)
        self.user_config = root / "npmrc"
        self.user_config.write_text("")
        (root / "globalrc").write_text("")
        self.log = root / "npm.log"
        self.cache = root / "cache" / "undula-board" / "ide"

    def install(self):
        """The npm ci calls so far."""
        env = {k: v for k, v in os.environ.items() if not k.lower().startswith("npm_config")}
        env.update(PATH="%s:%s" % (self.root / "bin", os.environ["PATH"]),
                   XDG_CACHE_HOME=str(self.root / "cache"), NPM_LOG=str(self.log),
                   npm_config_userconfig=str(self.user_config),
                   npm_config_globalconfig=str(self.root / "globalrc"))
        done = subprocess.run(["/usr/bin/python3", "tests/support/npm_tools.py"],
                              cwd=self.root, env=env, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        return self.log.read_text().splitlines() if self.log.exists() else []

    def pin(self, name, changes):
        path = self.root / "tests" / "ide" / name
        text = json.loads(path.read_text())
        changes(text)
        path.write_text(json.dumps(text, indent=2) + "\n")

    def folders(self):
        # The installs, each a folder (a check's notes beside them are files).
        return sorted(p.name for p in self.cache.iterdir() if p.is_dir() and p.name != "npm")


def new_version(lock):
    # A dependency the lock pins at another version.
    name = next(k for k in lock["packages"] if k.startswith("node_modules/"))
    lock["packages"][name]["version"] = "99.0.0"


def new_script(package):
    package.setdefault("scripts", {})["other"] = "true"


def test_a_lock_installs_once_and_a_changed_one_anew(tmp_path):
    checkout = Checkout(tmp_path)
    assert len(checkout.install()) == 1
    first = checkout.folders()
    # Found in the cache: npm is not asked again.
    assert len(checkout.install()) == 1
    for name, changes in [("package-lock.json", new_version), ("package.json", new_script)]:
        checkout.pin(name, changes)
        calls = len(checkout.install())
        assert calls == len(checkout.folders()), checkout.folders()
    assert len(checkout.folders()) == 3 and first[0] in checkout.folders()


@pytest.mark.parametrize("config,trusted", [
    # None named: the system's store, as apt reads it.
    ("", SYSTEM_CAFILE),
    ("cafile=/srv/proxy-ca.pem\n", "/srv/proxy-ca.pem"),
    # Certificates of the user's own given inline: npm reads those alone.
    ("ca=MIIB\n", "null"),
])
def test_npm_trusts_the_systems_certificates_unless_the_user_names_others(config, trusted,
                                                                          tmp_path):
    checkout = Checkout(tmp_path)
    checkout.user_config.write_text(config)
    assert checkout.install() == ["ci " + trusted]
