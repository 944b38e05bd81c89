"""The GoogleTest unit tests, run on the target (emulated where needed)."""
import pytest

from conftest import ROOT, OUT, run


@pytest.mark.parametrize("suite", ["undula_test", "ordino_test"])
def test_unit_suite(suite):
    proc = run([ROOT / "tests" / OUT / suite], text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "[  PASSED  ]" in proc.stdout
