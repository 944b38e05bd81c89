"""The GoogleTest unit tests, run on the target (emulated where needed),
and on the host also on sanitized builds of the sources."""
import os

import pytest

from support.builds import ROOT

SANITIZERS = dict(ASAN_OPTIONS="detect_leaks=1:abort_on_error=0",
                  UBSAN_OPTIONS="print_stacktrace=1")


@pytest.mark.parametrize("sanitized", [False, True], ids=["plain", "sanitized"])
@pytest.mark.parametrize("suite", ["undula_test", "ordino_test"])
def test_googletest_suite(any_build, suite, sanitized):
    folder = ROOT / "tests" / any_build.out
    env = os.environ
    if sanitized:
        if any_build.name != "host":
            pytest.skip("sanitizers run on the host build")
        folder, env = folder / "sanitize", dict(os.environ, **SANITIZERS)
    proc = any_build.run([folder / suite], text=True, env=env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "[  PASSED  ]" in proc.stdout
    assert "runtime error" not in proc.stderr
    assert "Sanitizer" not in proc.stderr
