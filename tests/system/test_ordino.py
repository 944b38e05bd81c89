"""System tests of the delivered ordino program."""
import re
import subprocess

from support.builds import ROOT

HALF = (b"before sort:\n8 6 10 3 1 2 5 4 \nsorting:\n"
        b"after sort:\n1 2 3 4 5 6 8 10 \n")


def test_twelve_lines_exit_zero_nothing_on_stderr(any_build):
    proc = any_build.run([any_build.path("ordino"), "ignored", "--args"],
                       stdin=subprocess.DEVNULL)
    assert proc.returncode == 0
    assert proc.stdout == (b"Starting Bubble Sort...\n" + HALF +
                           b"Starting Selection Sort...\n" + HALF)
    assert proc.stderr == b""


def source_line(text):
    """Line number of the one source line that holds text."""
    lines = (ROOT / "ordino" / "ordino.cpp").read_text().splitlines()
    found = [n for n, line in enumerate(lines, 1) if text in line]
    assert len(found) == 1, text
    return found[0]


def test_comparison_and_exchange_counts(variant, tmp_path):
    # Each line below runs once per comparison or per exchange.
    points = {
        "bubble comparisons": "if (a[j] > a[j + 1])",
        "bubble exchanges": "temp = a[j + 1];",
        "selection comparisons": "if (a[j] < a[min])",
        "selection exchanges": "temp = a[i];",
    }
    script = ""
    for text in points.values():
        script += "break ordino/ordino.cpp:%d\ncommands\nsilent\ncontinue\nend\n" % source_line(text)
    script += "continue\ninfo breakpoints\n"
    proc = variant.debug("ordino", script, tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    hits = re.findall(r"ordino\.cpp:(\d+)\n\s+breakpoint already hit (\d+) time", proc.stdout)
    counts = {int(line): int(n) for line, n in hits}
    got = {name: counts.get(source_line(text), 0) for name, text in points.items()}
    assert got == {"bubble comparisons": 28, "bubble exchanges": 19,
                   "selection comparisons": 28, "selection exchanges": 7}
