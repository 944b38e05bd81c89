"""The GoogleTest unit tests, run on the target (emulated where needed)."""
import pytest

from conftest import ROOT


@pytest.mark.parametrize("suite", ["undula_test", "ordino_test"])
def test_unit_suite(variant, suite):
    proc = variant.run([ROOT / "tests" / variant.out / suite], text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "[  PASSED  ]" in proc.stdout
