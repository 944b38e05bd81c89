"""The front end: every command of the project (run, debug, plot,
profile, bench, serve, shell, lava-job, lava-check, test, test-quick,
help), reached as `make COMMAND` or `/usr/bin/python3 -m front COMMAND`.
It reads and checks the settings, has make build the files a command
needs, and runs it at the place ON names."""
import os

# The checkout: the package lives at its top.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
