"""make bench ON=board and ON=ssh: whole runs of undula timed by the
board's own clock (ssh's round trips are not in the figures), and what the
board is: its CPU as /proc/cpuinfo names it, its kernel.  The program is
copied into the private folder the ssh place makes there and goes with
it."""
import sys

# Cores by the CPU part number /proc/cpuinfo gives (implementer 0x41, ARM).
ARM_PARTS = {"0xc05": "Cortex-A5", "0xc07": "Cortex-A7", "0xc08": "Cortex-A8",
             "0xc09": "Cortex-A9", "0xc0d": "Cortex-A12", "0xc0e": "Cortex-A17",
             "0xc0f": "Cortex-A15", "0xd03": "Cortex-A53", "0xd04": "Cortex-A35",
             "0xd05": "Cortex-A55", "0xd07": "Cortex-A57", "0xd08": "Cortex-A72",
             "0xd09": "Cortex-A73", "0xd0b": "Cortex-A76"}

DESCRIBE = r'''
grep -E '^(model name|Processor|CPU implementer|CPU part|Hardware)[[:space:]]*:' /proc/cpuinfo
echo "cores: $(grep -c '^processor' /proc/cpuinfo)"
echo "kernel: $(uname -srm)"
'''
# Each run between two readings of the clock: date's nanoseconds where its
# date has them, else the kernel's uptime (hundredths of a second).
TIMED = r'''
p=$1
n=$2
now() {
	t=$(date +%s.%N 2>/dev/null)
	case $t in ""|*[!0-9.]*) read -r t _ < /proc/uptime ;; esac
	echo "$t"
}
case $(date +%N 2>/dev/null) in ""|*[!0-9]*) echo "clock uptime" ;; *) echo "clock date" ;; esac
i=0
while [ "$i" -lt "$n" ]; do
	s=$(now)
	"$p" < /dev/null > /dev/null 2>&1
	st=$?
	e=$(now)
	[ "$st" -eq 0 ] || { echo "status $st"; exit 0; }
	echo "run $s $e"
	i=$((i + 1))
done
'''


def description(said):
    """One line for the board: its CPU, its cores, its kernel."""
    facts = {}
    for line in said:
        key, _, value = line.partition(":")
        facts.setdefault(key.strip(), value.strip())
    model = facts.get("model name") or facts.get("Processor") or "a CPU /proc/cpuinfo names not"
    part = facts.get("CPU part")
    if part and facts.get("CPU implementer") == "0x41":
        model += " (%s)" % ARM_PARTS.get(part, "ARM part " + part)
    cores = facts.get("cores", "?")
    hardware = ", " + facts["Hardware"] if facts.get("Hardware") else ""
    return "%s, %s core%s%s; %s" % (model, cores, "" if cores == "1" else "s", hardware,
                                    facts.get("kernel", "kernel unknown"))


def times_of(said, host):
    """The seconds of each run, from the board's lines."""
    times = []
    for line in said:
        words = line.split()
        if words[:1] == ["status"]:
            raise SystemExit("%s: undula ended with status %s on the board" % (host, words[1]))
        if words[:1] == ["run"]:
            times.append(float(words[2]) - float(words[1]))
    return times


def timed(ctx, place, prog, runs):
    """The seconds of each of runs runs of prog there."""
    with place.reached(ctx, [prog]) as board:
        board.prepare([prog])
        board_line = description(board.call("reading what the board is", DESCRIBE))
        path = board.copy(prog, "undula")
        said = board.call("timing undula", TIMED, path, str(runs))
    times = times_of(said, place.name)
    if len(times) != runs:
        raise SystemExit("%s: the board reported %d of %d runs" % (place.name, len(times), runs))
    clock = "its clock's steps 0.01 s" if "clock uptime" in said else "its own clock"
    print("board: " + board_line)
    print("undula on the board, %d runs (one-second sleep included; %s):" % (runs, clock))
    sys.stdout.flush()
    return times
