"""The suite's fixtures and hooks; what the tests share is in support/."""
import os
import shutil
import tempfile
from pathlib import Path

import pytest

from front import UNPARSED, proc
from support.builds import (BUILDS, REFERENCE, ROOM, ROOT, build_id, get_variant, get_variants,
                            known_variants)

# The suite's checks around the whole session, the order its work starts
# in, and what it says at its end.
pytest_plugins = ["support.untouched", "support.timing", "support.order"]


@pytest.fixture(scope="session", params=BUILDS, ids=build_id)
def any_build(request):
    """Every build under test, Release ones too."""
    return get_variant(*request.param.split(":"))


@pytest.fixture(scope="session", params=[b for b in BUILDS if b.endswith(":Debug")],
                ids=build_id)
def variant(request):
    """Every Debug build under test: what only a debug build shows."""
    return get_variant(*request.param.split(":"))


@pytest.fixture(scope="session")
def reference_build():
    """The reference build, for the tests that are about it alone."""
    if REFERENCE + ":Debug" not in BUILDS:
        pytest.skip("the reference build is not under test")
    return get_variant(REFERENCE)


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    """Each pytest-xdist worker gets the builds' facts the controlling
    process read, side by side, rather than reading them again one by one."""
    node.workerinput["build_facts"] = {b: v.settings for b, v in zip(BUILDS, get_variants(BUILDS))}


def pytest_configure(config):
    known_variants(getattr(config, "workerinput", {}).get("build_facts", {}))


# Tests that share an expensive fixture of one build run in one worker, so
# that the fixture is made once.
SHARED_FIXTURES = ("live_buffers", "environment_results")


# Folders whose tests boot a board, run the dispatcher or build copies and
# packages: make test-quick leaves them out.
SLOW = (ROOT / "tests" / "boot", ROOT / "tests" / "system" / "packages")


# Before pytest-xdist's own hook, which reads the groups.
@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(items):
    for item in items:
        if any(item.path.is_relative_to(folder) for folder in SLOW):
            item.add_marker(pytest.mark.slow)
        shared = [f for f in SHARED_FIXTURES if f in item.fixturenames]
        if shared and hasattr(item, "callspec"):
            build = item.callspec.params.get("any_build", "")
            item.add_marker(pytest.mark.xdist_group(shared[0] + "-" + build))


@pytest.fixture
def private(tmp_path):
    """TMPDIR of the test's own, to see what a session leaves behind: below
    the test's folder, or in /tmp where the front end would not use that
    (the suite's TMPDIR too long, or one it leaves for /tmp)."""
    folder = tmp_path / "tmp"
    if len(os.fsencode(str(folder))) + ROOM <= proc.SOCKET_PATH_MAX and \
            not UNPARSED.search(str(folder)):
        folder.mkdir()
        yield folder
        return
    folder = Path(tempfile.mkdtemp(prefix="t.", dir="/tmp"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)
