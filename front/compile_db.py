"""python3 -m front.compile_db OUTPUT DIRECTORY [SOURCE COMMAND]...: a
compilation database (compile_commands.json) for clangd and other
editors, one entry for each source and the command line, as the shell
would split it, that the build compiles it with."""
import json
import shlex
import sys


def entries(directory, pairs):
    return [{"directory": directory, "file": source, "arguments": shlex.split(command)}
            for source, command in zip(pairs[::2], pairs[1::2])]


def main(argv):
    output, directory, pairs = argv[0], argv[1], argv[2:]
    if len(pairs) % 2:
        raise SystemExit("compile_db: a source without its command")
    with open(output, "w") as f:
        json.dump(entries(directory, pairs), f, indent=2)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
