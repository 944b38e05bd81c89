"""The GoogleTest unit tests, run on the target (emulated where needed),
and on the host also on sanitized builds of the sources."""
import os

import pytest

from conftest import ROOT

SANITIZERS = dict(ASAN_OPTIONS="detect_leaks=1:abort_on_error=0",
                  UBSAN_OPTIONS="print_stacktrace=1")


@pytest.mark.parametrize("suite", ["undula_test", "ordino_test"])
def test_unit_suite(variant, suite):
    proc = variant.run([ROOT / "tests" / variant.out / suite], text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "[  PASSED  ]" in proc.stdout


@pytest.mark.parametrize("suite", ["undula_test", "ordino_test"])
def test_unit_suite_sanitized(variant, suite):
    if variant.name != "host":
        pytest.skip("sanitizers run on the host build")
    proc = variant.run([ROOT / "tests" / variant.out / "sanitize" / suite],
                       text=True, env=dict(os.environ, **SANITIZERS))
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "[  PASSED  ]" in proc.stdout
    assert "runtime error" not in proc.stderr
    assert "Sanitizer" not in proc.stderr
